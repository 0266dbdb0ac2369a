// The edges of a Server's close: a handler that destroys its own Server, a
// handler that does not return, and a start the library refused.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "peer_process.h"

namespace blockwire::cpp_test {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// How the host's code on one of the Server's threads makes its Server go.
enum class Ending { kHandlerResets, kHandlerMoveAssigns, kOnMessageResets };

std::string Name(const ::testing::TestParamInfo<Ending>& p) {
  switch (p.param) {
    case Ending::kHandlerResets:
      return "HandlerResets";
    case Ending::kHandlerMoveAssigns:
      return "HandlerMoveAssigns";
    case Ending::kOnMessageResets:
      return "OnMessageResets";
  }
  return "Unknown";
}

// For the test names ctest shows.
void PrintTo(Ending e, std::ostream* os) { *os << Name(::testing::TestParamInfo<Ending>(e, 0)); }

class CppClosedFromInside : public PeerSides, public ::testing::WithParamInterface<Ending> {};

TEST_P(CppClosedFromInside, ServerGoesAndTheProcessGoesOn) {
  WriteServerIni(here_.path(), {"BlockTimeout=3000"});
  Enter(here_.path());
  // Taken around every use of the Servers: the handler's thread reaches
  // them through the test's variables.
  std::mutex life;
  std::optional<Server> s, spare;
  std::atomic<bool> gone{false};
  bool running_after = true;  // under life
  // Held by the host's code only: it goes when the Server's threads have let
  // go of that code, the one left behind included.
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = token;
  auto end_it = [&] {
    std::lock_guard<std::mutex> g(life);
    if (GetParam() == Ending::kHandlerMoveAssigns)
      *s = std::move(*spare);  // the empty one
    else
      s.reset();
    running_after = s && s->running();
    gone = true;
  };
  {
    std::lock_guard<std::mutex> g(life);
    if (GetParam() == Ending::kOnMessageResets) {
      s.emplace(
          [&, token](Message m) {
            if (m.type == 'Q' && S(m.data) == "die") return end_it();
            std::lock_guard<std::mutex> g(life);
            s->reply(m, m.data.data(), m.data.size());
          },
          manual);
    } else {
      spare.emplace(
          [&, token](const Message& m) {
            if (m.type == 'Q' && S(m.data) == "die") end_it();
            return m.data;
          },
          2);
      s.emplace(std::move(*spare));
    }
  }
  token.reset();

  WriteClientIni(there_.path(), {"BlockTimeout=3000"});
  {
    Peer client(there_.path(), "client", {"me", "die", "after"});
    ASSERT_TRUE(testing::WaitUntil([&] { return gone.load(); }, kLimit)) << client.Output();
    // The request that ended the Server and the one after it fail, within
    // the client's block time-out; its goodbye finds nobody either.
    EXPECT_EQ(client.Wait(kLimit), 1) << client.Output();
    const std::string out = client.Output();
    EXPECT_NE(out.find("registered"), std::string::npos) << out;
    EXPECT_NE(out.find("request 0 failed"), std::string::npos) << out;
    EXPECT_NE(out.find("request 1 failed"), std::string::npos) << out;
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return watch.expired(); }, kLimit));

  std::lock_guard<std::mutex> g(life);
  EXPECT_FALSE(running_after);
  // The library's server closed with it: a new one starts on the same ports
  // and serves.
  s.emplace([](const Message& m) { return m.data; }, 1);
  EXPECT_TRUE(s->running());
  Peer again(there_.path(), "client", {"again", "hello"});
  EXPECT_EQ(again.Wait(kLimit), 0) << again.Output();
  EXPECT_EQ(Reply(0), "hello");
}

INSTANTIATE_TEST_SUITE_P(Ways, CppClosedFromInside,
                         ::testing::Values(Ending::kHandlerResets, Ending::kHandlerMoveAssigns,
                                           Ending::kOnMessageResets),
                         Name);

// Handler mode and manual mode: the host's code that never returns by itself.
class CppCloseOutlived : public PeerSides, public ::testing::WithParamInterface<bool> {};

TEST_P(CppCloseOutlived, DestructorReturnsAndTellsOfTheHandler) {
  const bool manual_mode = GetParam();
  WriteServerIni(here_.path());
  Enter(here_.path());
  std::mutex life;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;  // under m
  std::atomic<bool> blocked{false}, returned{false};
  std::atomic<int> told_of_request{0};
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = token;
  auto block = [&] {
    blocked = true;
    std::unique_lock<std::mutex> g(m);
    cv.wait_for(g, kLimit, [&] { return release; });
    returned = true;
  };
  std::optional<Server> s;
  {
    std::lock_guard<std::mutex> g(life);
    if (manual_mode) {
      s.emplace(
          [&, token](Message msg) {
            if (msg.type == 'Q') return block();
            std::lock_guard<std::mutex> g(life);
            s->reply(msg, "welcome");
          },
          manual);
    } else {
      s.emplace(
          [&, token](const Message& msg) {
            if (msg.type == 'Q') block();
            return msg.data;
          },
          4,
          [&](const Message& msg, const bytes&, const std::error_code&) {
            if (msg.type == 'Q') ++told_of_request;
          });
    }
    s->set_close_wait(milliseconds(200));
  }
  token.reset();
  WriteClientIni(there_.path(), {"BlockTimeout=3000"});
  Peer client(there_.path(), "client", {"me", "stuck"});
  ASSERT_TRUE(testing::WaitUntil([&] { return blocked.load(); }, kLimit)) << client.Output();

  ::testing::internal::CaptureStderr();
  // On a thread of the test's: a destructor that waits for the handler
  // fails the test instead of hanging it.
  std::atomic<bool> destroyed{false};
  std::thread closer([&] {
    std::lock_guard<std::mutex> g(life);
    s.reset();
    destroyed = true;
  });
  const bool returned_first = testing::WaitUntil([&] { return destroyed.load(); }, seconds(20));
  // While the host's code still runs. In handler mode the library's server
  // has closed, and a new Server starts at once. In manual mode on_message
  // holds the library's delivery thread, which the library's close waits
  // for: a start waits up to the close wait for that close, then gives up.
  std::string early_start = "not tried";
  if (returned_first) {
    try {
      Server early([](const Message& msg) { return msg.data; }, 1);
      early_start = early.running() ? "running" : "not running";
    } catch (const failure& f) {
      EXPECT_EQ(f.code(), errc::failed);
      early_start = f.what();
    }
  }
  const bool handler_still_blocked = !returned;
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  closer.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(returned_first) << "the destructor waited for the blocked handler";
  EXPECT_TRUE(handler_still_blocked);
  if (manual_mode) {
    EXPECT_NE(early_start.find("on_message still runs; the library's server closes once it "
                               "returns"),
              std::string::npos)
        << early_start;
  } else {
    EXPECT_EQ(early_start, "running");
  }
  const std::string line = std::string("blockwire::Server: ") +
                           (manual_mode ? "on_message" : "handler") + " outlived the close (peer ";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_NE(err.find("type Q): still running after 200 ms; its thread is left to end by itself"),
            std::string::npos)
      << err;

  // The thread left behind ends once released, lets go of the host's code
  // (in manual mode once the library's server closed behind it), and calls
  // none of it any more: no answered hook for its answer.
  EXPECT_TRUE(testing::WaitUntil([&] { return watch.expired(); }, kLimit));
  EXPECT_TRUE(returned);
  EXPECT_EQ(told_of_request.load(), 0);
  // The process's side is free again.
  Server next([](const Message& msg) { return msg.data; }, 1);
  EXPECT_TRUE(next.running());
}

INSTANTIATE_TEST_SUITE_P(Modes, CppCloseOutlived, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Manual" : "Handler";
                         });

class CppStartRefused : public PeerSides {
 protected:
  // What a Server's failed start says; "started" when it did start.
  static std::string StartFailure() {
    try {
      Server s([](const Message& m) { return m.data; }, 1);
      return "started";
    } catch (const failure& f) {
      EXPECT_EQ(f.code(), errc::failed);
      return f.what();
    }
  }
};

TEST_F(CppStartRefused, SaysWhatRefusedIt) {
  auto server = StartPeerServer();
  // Also a server's Net.ini: the library would try, and fail on the
  // client's bound ports, with lines in LogS.txt.
  WriteClientIni(here_.path());
  Enter(here_.path());
  const std::string log = here_.path() + "/LogS.txt";
  {
    Client c("me");
    const std::string what = StartFailure();
    EXPECT_NE(what.find("a Client of this process is registered"), std::string::npos) << what;
    EXPECT_EQ(what.find("see LogS.txt"), std::string::npos) << what;
    EXPECT_FALSE(std::filesystem::exists(log));
  }
  {
    // A client of the C API, which the C++ layer does not know of.
    TNetResult rec{nullptr, 0, BLOCKWIRE_E_FAILED};
    TNetResult* p = &rec;
    WaitInitNetClient(reinterpret_cast<const uint8_t*>("me"), 2, &p);
    ASSERT_GE(rec.Status, 0);
    ASSERT_GT(rec.Size, 0u);
    EXPECT_EQ(rec.Data[0], '1');
    FreeMem_DK(rec.Data);
    const std::string what = StartFailure();
    EXPECT_NE(what.find("another side runs in this process"), std::string::npos) << what;
    EXPECT_EQ(what.find("see LogS.txt"), std::string::npos) << what;
    EXPECT_FALSE(std::filesystem::exists(log));
    EXPECT_EQ(WaitCloseNetClient(), 1);
  }
  // A start the library tried: its log tells why.
  std::filesystem::remove(here_.path() + "/Net.ini");
  const std::string what = StartFailure();
  EXPECT_NE(what.find("see LogS.txt"), std::string::npos) << what;
  EXPECT_TRUE(std::filesystem::exists(log));
  StopPeerServer(*server);
}

}  // namespace
}  // namespace blockwire::cpp_test

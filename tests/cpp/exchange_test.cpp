// A Server and a Client of blockwire.hpp talking over loopback: one of them
// in this process, the other in cpp_peer (a process holds one side).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "peer_process.h"

namespace blockwire::cpp_test {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

class CppExchange : public PeerSides {};

bytes Typed(char type, const bytes& data) {
  bytes b(data.size() + 1);
  b[0] = static_cast<std::byte>(type);
  std::copy(data.begin(), data.end(), b.begin() + 1);
  return b;
}

TEST_F(CppExchange, HandlerServerEchoesSmallAndLargeRequests) {
  auto server = StartPeerServer();
  WriteClientIni(here_.path());
  Enter(here_.path());
  Client c("me");
  EXPECT_TRUE(c.registered());
  EXPECT_EQ(S(c.registration_reply()), "Rme");

  // Sizes around one datagram's payload and many packets' worth.
  for (const size_t n :
       {size_t{0}, size_t{1}, size_t{1000}, size_t{1024}, size_t{5000}, size_t{300000}}) {
    SCOPED_TRACE(n);
    const bytes req = Pattern(n, static_cast<unsigned>(n));
    EXPECT_EQ(c.request(req.data(), req.size()), Typed('Q', req));
  }
  std::error_code ec;
  EXPECT_EQ(S(c.request("hello", ec)), "Qhello");
  EXPECT_FALSE(ec);

  // Threads that ask at once each get their own answer.
  std::vector<std::thread> askers;
  std::vector<bytes> got(4);
  for (unsigned t = 0; t < got.size(); ++t)
    askers.emplace_back(
        [&, t] { got[t] = c.request(Pattern(20000 + t, t + 7).data(), 20000 + t); });
  for (auto& t : askers) t.join();
  for (unsigned t = 0; t < got.size(); ++t)
    EXPECT_EQ(got[t], Typed('Q', Pattern(20000 + t, t + 7)));

  // A handler that throws answers with no bytes, and the server goes on.
  EXPECT_EQ(c.request("throw"), bytes{});
  EXPECT_EQ(S(c.request("after")), "Qafter");
  c.close();
  EXPECT_FALSE(c.registered());
  StopPeerServer(*server);
  EXPECT_NE(server->Output().find("handler threw, answered with no bytes (peer"), std::string::npos)
      << server->Output();
}

TEST_F(CppExchange, ClientMovesClosesOnceAndRegistersAgain) {
  auto server = StartPeerServer();
  WriteClientIni(here_.path());
  Enter(here_.path());
  Client a("first");
  Client b(std::move(a));
  EXPECT_FALSE(a.registered());
  EXPECT_EQ(S(b.registration_reply()), "Rfirst");
  // The moved-from client asks nothing, whatever the process's side does.
  std::error_code ec;
  EXPECT_TRUE(a.request("x", ec).empty());
  EXPECT_EQ(ec, errc::failed);
  EXPECT_THROW(a.request("x"), failure);
  EXPECT_EQ(S(b.request("via b")), "Qvia b");
  a = std::move(b);
  EXPECT_EQ(S(a.request("via a")), "Qvia a");
  // A second client of this process is refused, the first goes on.
  EXPECT_THROW(Client("second"), failure);
  EXPECT_EQ(S(a.request("still")), "Qstill");
  a.close();
  a.close();
  EXPECT_THROW(a.request("x"), failure);
  // Once closed, the process may register again.
  Client again("again");
  EXPECT_EQ(S(again.registration_reply()), "Ragain");
  EXPECT_EQ(S(again.request("y")), "Qy");
  again.close();
  StopPeerServer(*server);
}

TEST_F(CppExchange, ClientOutlivesItsServer) {
  // Short block time-outs on both sides: the requests and the goodbye to a
  // dead server fail in seconds.
  auto server = StartPeerServer({"BlockTimeout=3000"});
  WriteClientIni(here_.path(), {"BlockTimeout=3000"});
  Enter(here_.path());
  std::optional<Client> c;
  c.emplace("me");
  EXPECT_EQ(S(c->request("hi")), "Qhi");
  server->Kill();
  const auto start = steady_clock::now();
  std::error_code ec;
  EXPECT_TRUE(c->request("anyone?", ec).empty());
  EXPECT_TRUE(ec == errc::unacknowledged || ec == errc::unanswered) << ec.message();
  try {
    c->request("anyone?");
    ADD_FAILURE() << "answered by a dead server";
  } catch (const failure& f) {
    EXPECT_TRUE(f.code() == errc::unacknowledged || f.code() == errc::unanswered) << f.what();
  }
  c->close(ec);
  EXPECT_EQ(ec, errc::failed) << "nobody confirmed the unregistration";
  EXPECT_FALSE(c->registered());
  c.reset();  // a closed client's destructor does nothing more
  EXPECT_LT(steady_clock::now() - start, seconds(40));
}

TEST_F(CppExchange, StatsFollowTheClientsExchanges) {
  auto server = StartPeerServer();
  WriteClientIni(here_.path());
  Enter(here_.path());
  EXPECT_EQ(stats().first_port, 0u) << "nothing runs yet";
  Client c("me");
  const auto registered = stats();
  EXPECT_EQ(registered.first_port, ClientPort());
  EXPECT_EQ(registered.last_port, ClientPort() + 1u);
  EXPECT_EQ(registered.port_count, 2u);
  EXPECT_GE(registered.peers, 1u);
  EXPECT_GE(registered.datagrams_sent, 1u);
  EXPECT_GE(registered.datagrams_received, 1u);

  const bytes req = Pattern(30000, 5);
  EXPECT_EQ(c.request(req.data(), req.size()), Typed('Q', req));
  const auto after = stats();
  // Both ways at least the data itself, in datagrams of at most 1024 bytes;
  // bursts of five packets are confirmed by receipts both ways.
  EXPECT_GE(after.bytes_sent - registered.bytes_sent, req.size());
  EXPECT_GE(after.bytes_received - registered.bytes_received, req.size() + 1);
  EXPECT_GE(after.datagrams_sent - registered.datagrams_sent, req.size() / 1024);
  EXPECT_GE(after.datagrams_received - registered.datagrams_received, req.size() / 1024);
  EXPECT_GT(after.receipts_sent, registered.receipts_sent);
  EXPECT_GT(after.receipts_received, registered.receipts_received);
  EXPECT_EQ(after.dropped_malformed + after.dropped_sender + after.dropped_unknown_peer +
                after.dropped_bad_index + after.dropped_over_bound,
            0u);
  EXPECT_EQ(after.sends_timed_out + after.assemblies_timed_out, 0u);

  c.close();
  const auto closed = stats();
  EXPECT_EQ(closed.first_port, 0u);
  EXPECT_EQ(closed.port_count, 0u);
  // The counters are the process's since the library was loaded.
  EXPECT_GE(closed.datagrams_sent, after.datagrams_sent);
  EXPECT_EQ(closed.assembly_queue, 0u);
  StopPeerServer(*server);
}

TEST_F(CppExchange, CloseWaitsForTheHandlerInProgress) {
  WriteServerIni(here_.path());
  Enter(here_.path());
  std::atomic<bool> entered{false}, finished{false};
  Server s([&](const Message& m) {
    if (m.type == 'Q') {
      entered = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      finished = true;
    }
    return m.data;
  });
  WriteClientIni(there_.path(), {"BlockTimeout=3000"});
  Peer client(there_.path(), "client", {"me", "slow"});
  ASSERT_TRUE(testing::WaitUntil([&] { return entered.load(); }, kLimit)) << client.Output();
  // The handler still sleeps: the close joins its thread, and the handler
  // may use what the test owns until then.
  s.close();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(s.running());
}

TEST_F(CppExchange, AnsweredHookSeesEachAnswersOutcome) {
  WriteServerIni(here_.path());
  Enter(here_.path());
  struct Outcome {
    char type;
    std::string data, answer;
    std::error_code ec;
  };
  std::mutex m;
  std::vector<Outcome> seen;
  std::optional<Server> s;
  ::testing::internal::CaptureStderr();
  s.emplace(
      [&](const Message& msg) -> bytes {
        // An answer of its own first: the library refuses the handler's.
        if (S(msg.data) == "twice") s->reply(msg, "first");
        return B(msg.type == 'R' ? "hi " + S(msg.data) : S(msg.data) + "!");
      },
      2,
      [&](const Message& msg, const bytes& answer, const std::error_code& ec) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back({msg.type, S(msg.data), S(answer), ec});
      });
  WriteClientIni(there_.path());
  Peer client(there_.path(), "client", {"me", "abc", "twice"});
  const int code = client.Wait(kLimit);
  s->close();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(code, 0) << client.Output();
  EXPECT_EQ(S(ReadBytes(there_.path() + "/reg.bin")), "hi me");
  EXPECT_EQ(Reply(0), "abc!");
  EXPECT_EQ(Reply(1), "first");

  // By what was asked: two workers may report in either order.
  std::lock_guard<std::mutex> g(m);
  ASSERT_EQ(seen.size(), 3u);
  std::sort(seen.begin(), seen.end(),
            [](const Outcome& a, const Outcome& b) { return a.data < b.data; });
  EXPECT_EQ(seen[0].data, "abc");
  EXPECT_EQ(seen[0].answer, "abc!");
  EXPECT_FALSE(seen[0].ec);
  EXPECT_EQ(seen[1].type, 'R');
  EXPECT_EQ(seen[1].answer, "hi me");
  EXPECT_FALSE(seen[1].ec);
  EXPECT_EQ(seen[2].data, "twice");
  EXPECT_EQ(seen[2].answer, "twice!");
  EXPECT_EQ(seen[2].ec, errc::failed);
  // The hook was told of the refusal: no line on stderr for it.
  EXPECT_EQ(err.find("answer not taken"), std::string::npos) << err;
}

// The host's side of a manual server: messages as on_message got them and
// the answers of another thread.
struct ManualHost {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Message> waiting;
  std::vector<Message> seen;
  std::set<std::thread::id> on_message_threads;
  std::thread::id answering_thread;
  std::error_code close_from_inside;
  std::vector<std::error_code> refused;
  bool done = false;
};

TEST_F(CppExchange, ManualServerAnswersInsideOnMessageAndFromAnotherThread) {
  WriteServerIni(here_.path());
  Enter(here_.path());
  ManualHost h;
  std::optional<Server> s;
  ::testing::internal::CaptureStderr();
  s.emplace(
      [&](Message m) {
        std::unique_lock<std::mutex> g(h.m);
        h.on_message_threads.insert(std::this_thread::get_id());
        h.seen.push_back(m);
        if (m.type == 'R') {
          // on_message runs on the library's delivery thread with nothing of
          // the library held: it may answer at once, but it may not close
          // its own Server (the library's close would wait for it).
          s->close(h.close_from_inside);
          s->reply(m, "welcome " + S(m.data));
          return;
        }
        if (S(m.data) == "inside") return s->reply(m, "answered inside");
        if (S(m.data) == "throw") {
          // What it throws stops at the Server, which goes on with the next.
          s->reply(m, "answered, then thrown");
          throw std::runtime_error("asked to throw");
        }
        h.waiting.push_back(std::move(m));
        h.cv.notify_one();
      },
      manual);
  std::thread answering([&] {
    std::unique_lock<std::mutex> g(h.m);
    h.answering_thread = std::this_thread::get_id();
    for (;;) {
      h.cv.wait(g, [&] { return h.done || !h.waiting.empty(); });
      if (h.waiting.empty()) return;
      Message m = std::move(h.waiting.front());
      h.waiting.pop_front();
      g.unlock();
      bytes r = m.data;
      std::reverse(r.begin(), r.end());
      std::error_code ec;
      s->reply(m, r.data(), r.size(), ec);
      g.lock();
      if (ec) h.refused.push_back(ec);
    }
  });

  WriteClientIni(there_.path());
  Peer client(there_.path(), "client",
              {"me", "abc", "inside", "pattern:70000:3", "throw", "", "after"});
  const int code = client.Wait(kLimit);
  {
    std::lock_guard<std::mutex> g(h.m);
    h.done = true;
  }
  h.cv.notify_one();
  answering.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(code, 0) << client.Output();
  EXPECT_EQ(S(ReadBytes(there_.path() + "/reg.bin")), "welcome me");
  EXPECT_EQ(Reply(0), "cba");
  EXPECT_EQ(Reply(1), "answered inside");
  bytes big = Pattern(70000, 3);
  std::reverse(big.begin(), big.end());
  EXPECT_EQ(Reply(2), S(big));
  EXPECT_EQ(Reply(3), "answered, then thrown");
  EXPECT_EQ(Reply(4), "");
  EXPECT_EQ(Reply(5), "retfa");
  EXPECT_NE(err.find("blockwire::Server: on_message threw (peer"), std::string::npos) << err;
  EXPECT_NE(err.find("type Q): asked to throw"), std::string::npos) << err;

  EXPECT_TRUE(h.refused.empty());
  EXPECT_EQ(h.close_from_inside, errc::failed);
  // One thread for every message, in the order they came: neither the
  // test's nor the host's answering thread.
  ASSERT_EQ(h.on_message_threads.size(), 1u);
  EXPECT_EQ(h.on_message_threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(h.on_message_threads.count(h.answering_thread), 0u);
  ASSERT_EQ(h.seen.size(), 7u);
  EXPECT_EQ(h.seen[0].type, 'R');
  EXPECT_EQ(S(h.seen[0].data), "me");
  const char* const asked[] = {"abc", "inside", nullptr, "throw", "", "after"};
  std::set<uint32_t> blocks;
  for (size_t i = 1; i < h.seen.size(); ++i) {
    EXPECT_EQ(h.seen[i].type, 'Q');
    // The requests come under the id the registration's answer gave.
    EXPECT_EQ(h.seen[i].peer_id, h.seen[1].peer_id);
    blocks.insert(h.seen[i].block_no);
    if (asked[i - 1]) {
      EXPECT_EQ(S(h.seen[i].data), asked[i - 1]) << i;
    }
  }
  EXPECT_NE(h.seen[1].peer_id, h.seen[0].peer_id);
  EXPECT_EQ(blocks.size(), 6u);
  EXPECT_EQ(S(h.seen[3].data), S(Pattern(70000, 3)));

  s->close();
  // Answers after the close fail and say so.
  std::error_code ec;
  EXPECT_FALSE(s->reply(h.seen[1], "late", ec));
  EXPECT_EQ(ec, errc::failed);
  EXPECT_THROW(s->reply(h.seen[1], "late"), failure);
}

}  // namespace
}  // namespace blockwire::cpp_test

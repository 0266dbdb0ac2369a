// A server whose host takes its messages on threads of its own
// (blockwire_server_start, blockwire_server_take) instead of a callback:
// every message reaches exactly one taker, unregistrations are still
// answered by the library, a take waits its time and no longer, and a close
// sends the waiting takers away.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#if defined(__linux__)
#include "process_threads.h"
#endif

#include "api_pair.h"
#include "platform/platform.h"
#include "wait_until.h"

namespace blockwire::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The answer to a request: its bytes backwards, and one more.
std::vector<uint8_t> AnswerTo(const uint8_t* d, uint32_t n) {
  std::vector<uint8_t> a(d, d + n);
  std::reverse(a.begin(), a.end());
  a.push_back(0x5A);
  return a;
}

class TakingServer : public ApiPair {
 protected:
  // Threads that take and answer until the server closes; each message's
  // (peer, block, type) is recorded, so that a message taken twice shows.
  void StartTakers(int n) {
    for (int i = 0; i < n; ++i)
      takers_.emplace_back([this] {
        for (int rounds = 0; rounds < 100000; ++rounds) {
          blockwire_message m{};
          const int32_t r = TakeMessage(server_, &m, 5000);
          if (r < 0) return;
          if (r == 0) continue;
          {
            std::lock_guard<std::mutex> g(m_);
            taken_.push_back({m.peer_id, m.block_no, m.type});
          }
          const std::vector<uint8_t> answer =
              m.type == 'R' ? BytesOf("ok") : AnswerTo(m.data, m.size);
          EXPECT_EQ(SendFromServer(server_, answer.data(), static_cast<uint32_t>(answer.size()),
                                   m.peer_id, m.block_no, m.type),
                    1);
          FreeMem(m.data);
        }
      });
  }
  void TearDown() override {
    WaitCloseNetClient(client_);
    CloseNetServer(server_);
    for (std::thread& t : takers_) t.join();
    // A test may count the loops' calls; none runs any more.
    platform::ops() = platform::DefaultOps();
  }
  // The client registers; a taker answers "ok".
  void Register() {
    TNetResult reg{nullptr, 0, 0};
    TNetResult* preg = &reg;
    const uint8_t hello[] = {'h', 'i'};
    WaitInitNetClient(client_, hello, 2, &preg);
    ASSERT_GE(reg.Status, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reg.Data), reg.Size), "1ok");
    FreeMem(reg.Data);
  }

  struct Taken {
    uint32_t peer, block, type;
    bool operator<(const Taken& o) const {
      return std::tie(peer, block, type) < std::tie(o.peer, o.block, o.type);
    }
  };
  std::mutex m_;
  std::vector<Taken> taken_;
  std::vector<std::thread> takers_;
};

TEST_F(TakingServer, EveryMessageReachesOneTakerAndIsAnswered) {
  ASSERT_EQ(StartTakingServer(server_), 1);
  StartTakers(4);
  ASSERT_NO_FATAL_FAILURE(Register());

  const size_t sizes[] = {1, 2, 64, 1007, 1008, 5000, 70000};
  for (int k = 0; k < 40; ++k) {
    const size_t size = sizes[k % 7];
    SCOPED_TRACE(size);
    const std::vector<uint8_t> req = Pattern(size, static_cast<uint32_t>(k));
    TNetResult r = Request(req);
    ASSERT_GE(r.Status, 0);
    EXPECT_EQ(std::vector<uint8_t>(r.Data, r.Data + r.Size), AnswerTo(req.data(), req.size()));
    FreeMem(r.Data);
  }
  // The goodbye is the library's to answer, as under a callback.
  EXPECT_EQ(WaitCloseNetClient(client_), 1);
  EXPECT_EQ(CloseNetServer(server_), 1);
  for (std::thread& t : takers_) t.join();
  takers_.clear();
  std::set<Taken> once(taken_.begin(), taken_.end());
  EXPECT_EQ(taken_.size(), 41u);
  EXPECT_EQ(once.size(), taken_.size());
  EXPECT_EQ(
      std::count_if(taken_.begin(), taken_.end(), [](const Taken& t) { return t.type == 'R'; }), 1);
}

TEST_F(TakingServer, ATakeWaitsItsTimeAndACloseSendsTheWaitingTakersAway) {
  ASSERT_EQ(StartTakingServer(server_), 1);
  blockwire_message m{reinterpret_cast<uint8_t*>(&m), 7, 7, 7, 7};
  auto t0 = Clock::now();
  EXPECT_EQ(TakeMessage(server_, &m, 60), 0);
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(55));
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_EQ(m.data, nullptr);
  EXPECT_EQ(m.size, 0u);

  std::atomic<int> left{0};
  std::vector<std::thread> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.emplace_back([&] {
      blockwire_message w{};
      EXPECT_EQ(TakeMessage(server_, &w, 30000), -1);
      ++left;
    });
  ASSERT_TRUE(WaitUntil([&] { return server_.node.delivery.takers_inside() == 3; }));
  t0 = Clock::now();
  EXPECT_EQ(CloseNetServer(server_), 1);
  for (std::thread& t : waiting) t.join();
  EXPECT_EQ(left.load(), 3);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(TakeMessage(server_, &m, 10), -1);
}

TEST_F(TakingServer, ATakeWithoutATakingServerFails) {
  blockwire_message m{};
  EXPECT_EQ(TakeMessage(server_, &m, 10), -1);  // no server
  EXPECT_EQ(TakeMessage(server_, nullptr, 10), -1);
  ASSERT_EQ(InitNetServer(server_, &InboxCallback), 1);
  EXPECT_EQ(TakeMessage(server_, &m, 10), -1);  // its messages go to the callback
  EXPECT_EQ(StartTakingServer(server_), -1);    // a second side
  EXPECT_EQ(CloseNetServer(server_), 1);
  // Either start may follow the other's close.
  ASSERT_EQ(StartTakingServer(server_), 1);
  EXPECT_EQ(TakeMessage(server_, &m, 0), 0);
  EXPECT_EQ(TakeMessage(server_, nullptr, 0), -1);
  EXPECT_EQ(CloseNetServer(server_), 1);
  ASSERT_EQ(InitNetServer(server_, &InboxCallback), 1);
  EXPECT_EQ(TakeMessage(server_, &m, 0), -1);
}

// The loops' waits, counted through the ops table: those that only look
// (time-out 0) and those that may sleep.
std::atomic<int> g_looks{0}, g_sleeps{0};
int CountingPollWait(platform::Poller* p, uint32_t timeout_ms, uint16_t* ready,
                     uint32_t* ready_count, bool* woken) {
  ++(timeout_ms == 0 ? g_looks : g_sleeps);
  return platform::DefaultOps().poll_wait(p, timeout_ms, ready, ready_count, woken);
}

// With BusyPollUs the side's loops look for the next datagram without
// sleeping after traffic, and only then: exchanges go as without it, and
// once they end each loop goes back to a wait that sleeps (a loop that kept
// looking would never make one).
TEST_F(TakingServer, ABusyPollingSideAnswersAndSleepsOnceTrafficEnds) {
  for (const std::string& dir : {sdir_.path(), cdir_.path()})
    WriteIni(dir, ReadFileText(dir + "/Net.ini") + "BusyPollUs=2000\r\n");
  g_looks = g_sleeps = 0;
  platform::ops().poll_wait = CountingPollWait;  // TearDown puts the real one back
  ASSERT_EQ(StartTakingServer(server_), 1);
  ASSERT_EQ(server_.node.ctx.loop.busy_poll_us, 2000u);
  StartTakers(2);
  ASSERT_NO_FATAL_FAILURE(Register());
  for (int k = 0; k < 200; ++k) {
    const std::vector<uint8_t> req = Pattern(64 + k, static_cast<uint32_t>(k));
    TNetResult r = Request(req);
    ASSERT_GE(r.Status, 0) << k;
    EXPECT_EQ(std::vector<uint8_t>(r.Data, r.Data + r.Size), AnswerTo(req.data(), req.size()));
    FreeMem(r.Data);
  }
  EXPECT_GT(g_looks.load(), 0) << "no loop looked without sleeping after traffic";
  // Both loops (the server's and the client's) sleep again once traffic ends.
  const int sleeps = g_sleeps.load();
  EXPECT_TRUE(WaitUntil([&] { return g_sleeps.load() >= sleeps + 2; }))
      << "a loop kept looking once the traffic had ended";
}

#if defined(__linux__)
TEST_F(TakingServer, RunsOneThreadOfItsOwn) {
  // A sanitizer starts a thread of its own with the process's second one.
  std::thread([] {}).join();
  const size_t before = ThreadsOfThisProcess();
  ASSERT_EQ(StartTakingServer(server_), 1);
  EXPECT_EQ(ThreadsOfThisProcess(), before + 1);
  EXPECT_EQ(CloseNetServer(server_), 1);
  EXPECT_EQ(ThreadsOfThisProcess(), before);
}
#endif

}  // namespace
}  // namespace blockwire::testing

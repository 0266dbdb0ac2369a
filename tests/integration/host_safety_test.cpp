// What a host application may do to the library and must survive: close the
// server while its own threads answer, call the client from several threads,
// start twice or without a callback, retry an answer that could not be
// queued, keep its callback busy. Each through the exported functions' logic
// (api_pair.h), on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "held_elsewhere.h"
#include "wait_until.h"
#include "api_pair.h"
#include "raw_wire.h"

namespace blockwire::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> Reversed(std::vector<uint8_t> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

// Answers every request in the inbox with its bytes reversed until told to
// stop (registrations with "ok").
class Answerer {
 public:
  explicit Answerer(ApiSide& server, std::chrono::milliseconds delay = 0ms)
      : thread_([this, &server, delay] {
          while (!stop_.load()) {
            std::optional<Delivered::Msg> m = g_inbox.Take(50ms);
            if (!m) continue;
            std::this_thread::sleep_for(delay);
            const std::vector<uint8_t> a = m->type == 'R' ? BytesOf("ok") : Reversed(m->data);
            SendFromServer(server, a.data(), static_cast<uint32_t>(a.size()), m->peer, m->block,
                           m->type);
          }
        }) {}
  ~Answerer() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ApiPair, CloseWhileHostThreadsAnswerWaitsForThemAndRefusesTheRest) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(InitNetServer(server_, &InboxCallback), 1);
    std::atomic<bool> closed{false}, stop{false};
    std::atomic<int> after_close_ok{0}, calls{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 3; ++t)
      hosts.emplace_back([&, t] {
        const uint8_t a[] = {1, 2, 3};
        for (int i = 0; i < 200000 && !stop.load(); ++i) {
          const bool was_closed = closed.load();
          const int32_t r = SendFromServer(server_, a, 3, static_cast<uint32_t>(t + 1),
                                           static_cast<uint32_t>(i), i % 2 ? 'Q' : 'R');
          ++calls;
          if (was_closed && r != BLOCKWIRE_E_FAILED) ++after_close_ok;
        }
      });
    // Let them be inside when the close comes.
    const auto until = Clock::now() + 2s;
    while (calls.load() < 50 && Clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(CloseNetServer(server_), 1);
    closed.store(true);
    std::this_thread::sleep_for(20ms);
    stop.store(true);
    for (auto& h : hosts) h.join();
    EXPECT_EQ(after_close_ok.load(), 0);
    const uint8_t a[] = {1};
    EXPECT_EQ(SendFromServer(server_, a, 1, 1, 1, 'Q'), BLOCKWIRE_E_FAILED);
  }
}

// The callback of a registration blocks until released; meanwhile a close
// begins on another thread. The close returns only after the callback did,
// and a close asked for from inside the callback fails at once instead of
// waiting for itself.
std::atomic<int> g_held_state{0};  // 1 inside, 2 may leave, 3 left
std::atomic<int32_t> g_close_inside{1};
ApiSide* g_side = nullptr;

int32_t BLOCKWIRE_CALL HoldingCallback(const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t) {
  g_close_inside.store(CloseNetServer(*g_side));
  g_held_state.store(1);
  const auto until = Clock::now() + 10s;
  while (g_held_state.load() != 2 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  g_held_state.store(3);
  return 0;
}

TEST_F(ApiPair, CloseWaitsForARunningCallbackThatCannotCloseFromInside) {
  g_held_state.store(0);
  g_close_inside.store(1);
  g_side = &server_;
  // The registration is acknowledged and then never answered.
  client_.node.ctx.timings.block_timeout_ms = 1500;
  ASSERT_EQ(InitNetServer(server_, &HoldingCallback), 1);
  std::thread client([&] {
    TNetResult reg{nullptr, 0, 0};
    TNetResult* preg = &reg;
    const uint8_t hello[] = {'h', 'i'};
    WaitInitNetClient(client_, hello, 2, &preg);
    FreeMem(reg.Data);
  });
  const auto until = Clock::now() + 10s;
  while (g_held_state.load() != 1 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(g_held_state.load(), 1);
  EXPECT_EQ(g_close_inside.load(), BLOCKWIRE_E_FAILED);
  std::atomic<bool> close_done{false};
  std::thread closer([&] {
    EXPECT_EQ(CloseNetServer(server_), 1);
    close_done.store(true);
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(close_done.load()) << "the close did not wait for the callback";
  g_held_state.store(2);
  closer.join();
  EXPECT_EQ(g_held_state.load(), 3);
  client.join();  // its registration fails once the server is gone
  g_side = nullptr;
}

TEST_F(ApiPair, ClientCallsFromSeveralThreadsEachGetTheirOwnAnswer) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  Answerer answerer(server_, 20ms);
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::vector<uint8_t> req =
            Pattern(50 + 1500 * t + i, static_cast<uint32_t>(t * 10 + i));
        TNetResult r = Request(req);
        if (r.Status < 0)
          ++failed;
        else if (std::vector<uint8_t>(r.Data, r.Data + r.Size) != Reversed(req))
          ++wrong;
        FreeMem(r.Data);
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0) << "answers reached the wrong callers";
}

TEST_F(ApiPair, CloseWhileAnotherThreadWaitsLetsItHaveItsAnswer) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  Answerer answerer(server_, 500ms);
  const std::vector<uint8_t> req = Pattern(3000, 9);
  TNetResult got{nullptr, 0, 0};
  std::thread waiter([&] { got = Request(req); });
  std::this_thread::sleep_for(100ms);  // the request is out, its answer not yet
  EXPECT_EQ(WaitCloseNetClient(client_), 1);
  waiter.join();
  ASSERT_GE(got.Status, 0);
  EXPECT_EQ(std::vector<uint8_t>(got.Data, got.Data + got.Size), Reversed(req));
  FreeMem(got.Data);
  // Closed: a request now does nothing and fails.
  TNetResult after = Request(req);
  EXPECT_EQ(after.Status, 0) << "the record is left untouched";
}

TEST_F(ApiPair, SecondStartFailsAndLeavesTheRunningServerServing) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  EXPECT_EQ(InitNetServer(server_, &InboxCallback), BLOCKWIRE_E_FAILED);
  Answerer answerer(server_);
  const std::vector<uint8_t> req = BytesOf("still there?");
  TNetResult r = Request(req);
  ASSERT_GE(r.Status, 0);
  EXPECT_EQ(std::vector<uint8_t>(r.Data, r.Data + r.Size), Reversed(req));
  FreeMem(r.Data);
}

TEST_F(ApiPair, StartWithoutACallbackFailsAndStartsNothing) {
  EXPECT_EQ(InitNetServer(server_, nullptr), BLOCKWIRE_E_FAILED);
  EXPECT_EQ(server_.node.ctx.stage(), kStageDown);
  EXPECT_EQ(server_.table.SendToClient.load(), nullptr);
  for (uint16_t i = 0; i < 3; ++i) EXPECT_TRUE(RawUdpSocket().Bind(ports_.port(i))) << i;
  EXPECT_EQ(CloseNetServer(server_), BLOCKWIRE_E_FAILED);
}

// An answer given while another thread holds the side, past the old lock
// wait, is not refused: it waits its turn and goes; a second one finds its
// request answered.
TEST_F(ApiPair, AnAnswerWhileTheSideIsBusyWaitsAndIsTakenOnce) {
  server_.node.ctx.timings.lock_wait_ms = 100;
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  TNetResult got{nullptr, 0, 0};
  const std::vector<uint8_t> req = BytesOf("question");
  std::thread client([&] { got = Request(req); });
  std::optional<Delivered::Msg> m = g_inbox.Take();
  ASSERT_TRUE(m);
  const std::vector<uint8_t> answer = BytesOf("answer");
  std::atomic<int32_t> answered{0};
  std::thread host;
  {
    HeldElsewhere busy(server_.node.ctx.engine);
    host = std::thread([&] {
      answered = SendFromServer(server_, answer.data(), 6, m->peer, m->block, 'Q');
    });
    // Blocked on the side's lock itself, not polling for it with a time
    // limit (which would give up after lock_wait_ms and refuse): no wall
    // time needs to pass to tell.
    ASSERT_TRUE(WaitUntil(
        [&] { return server_.node.ctx.engine.waiting() == 1 || answered.load() != 0; }, 10s,
        1ms));
    EXPECT_EQ(answered.load(), 0) << "the answer did not wait for the side";
    EXPECT_EQ(server_.node.ctx.engine.waiting(), 1) << "the answer waits on the side's lock";
  }
  host.join();
  EXPECT_EQ(answered.load(), 1);
  client.join();
  ASSERT_GE(got.Status, 0);
  EXPECT_EQ(std::vector<uint8_t>(got.Data, got.Data + got.Size), answer);
  FreeMem(got.Data);
  EXPECT_EQ(SendFromServer(server_, answer.data(), 6, m->peer, m->block, 'Q'), BLOCKWIRE_E_FAILED);
}

// While the host's callback holds the receive queue, the receive thread
// still reads and acknowledges at once: its sweep of provisional peers tries
// the queue and comes back later instead of waiting for it.
std::atomic<bool> g_hold_release{false};
int32_t BLOCKWIRE_CALL SlowCallback(const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t) {
  const auto until = Clock::now() + 10s;
  while (!g_hold_release.load() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  return 0;
}

TEST_F(ApiPair, ASlowCallbackDoesNotStallTheReceiveThread) {
  g_hold_release.store(false);
  // A long lock wait, so that a receive thread that waited for the queue
  // would show.
  server_.node.ctx.timings.lock_wait_ms = 3000;
  ASSERT_EQ(InitNetServer(server_, &SlowCallback), 1);
  RawSocket raw(kLoopbackV4, ports_.port(12));
  ASSERT_TRUE(raw.ok());
  const Bytes reg = Registration("127.0.0.1", ports_.port(12));
  const auto size = static_cast<uint32_t>(reg.size());
  // The first registration occupies the callback.
  ASSERT_TRUE(raw.SendTo(server_port(), Datagram(kKindRequest, 0, 1, 0, size, reg)));
  ASSERT_TRUE(AwaitCompleteReceipt(raw, 1));
  std::chrono::milliseconds worst{0};
  for (uint16_t block = 2; block < 14; ++block) {
    const auto t0 = Clock::now();
    ASSERT_TRUE(raw.SendTo(server_port(), Datagram(kKindRequest, 0, block, 0, size, reg)));
    ASSERT_TRUE(AwaitCompleteReceipt(raw, block, 10s)) << block;
    worst =
        std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0));
    std::this_thread::sleep_for(200ms);
  }
  g_hold_release.store(true);
  EXPECT_LT(worst, 1500ms) << "a receipt waited for the host's callback";
}

TEST_F(ApiPair, UnregistrationTheServerNeverConfirmedFails) {
  client_.node.ctx.timings.block_timeout_ms = 1500;
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ASSERT_EQ(CloseNetServer(server_), 1);
  EXPECT_EQ(WaitCloseNetClient(client_), BLOCKWIRE_E_FAILED);
  // Shut down all the same.
  EXPECT_EQ(client_.node.ctx.stage(), kStageDown);
  EXPECT_TRUE(RawUdpSocket().Bind(ports_.port(8)));
}

}  // namespace
}  // namespace blockwire::testing

// Host threads that take deliveries themselves (DeliveryThread::Take), on a
// Node held at stage 3 and moved to running by hand: each entry goes to one
// taker, a wake-up that finds two entries is passed on to a second taker, a
// taker that cannot take an entry leaves it for the next, and EndTakes sends
// the waiting takers away.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "held_node.h"
#include "transport/delivery_thread.h"
#include "wait_until.h"

namespace blockwire::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A taker that records what it was handed; `refuse` makes it leave the
// entry (as when its copy finds no memory).
struct TestTaker : DeliveryThread::Taker {
  std::vector<std::pair<uint16_t, uint16_t>> got;
  bool refuse = false;
};

bool Handed(void* ctx, const uint8_t*, uint32_t, uint16_t peer, uint16_t block) {
  auto& t = *static_cast<TestTaker*>(static_cast<DeliveryThread::Taker*>(ctx));
  if (t.refuse) {
    t.again = true;
    return false;
  }
  t.got.push_back({peer, block});
  t.handed = true;
  return false;  // the entry waits for its answer
}

bool NeverCalled(void*, const uint8_t*, uint32_t, uint16_t, uint16_t) {
  ADD_FAILURE() << "the delivery thread's handler ran for a taker";
  return false;
}

class TakersTest : public HeldNodeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHeld(Timings{}, true));
    ASSERT_EQ(node_->delivery.Start(true), 1);
    node_->delivery.SetHandler(&NeverCalled, nullptr);
    node_->ctx.set_stage(kStageRunning);
  }
  int Request(uint16_t block) {
    auto* p = static_cast<uint8_t*>(std::malloc(4));
    std::memcpy(p, "Qreq", 4);
    return node_->recv.TryQueue(p, 4, kPeer, block, true);
  }
  // Until n takers wait on the receive event (bounded).
  bool Waiting(int n) {
    return WaitUntil([&] { return node_->recv.received()->blocked() >= n; });
  }
};

TEST_F(TakersTest, TwoEntriesOfOneWakeUpReachTwoWaitingTakers) {
  TestTaker a, b;
  int ra = 99, rb = 99;
  Clock::duration ta{}, tb{};
  auto take = [&](TestTaker& t, int& r, Clock::duration& took) {
    const auto t0 = Clock::now();
    r = node_->delivery.Take(&Handed, t, 8000);
    took = Clock::now() - t0;
  };
  std::thread first([&] { take(a, ra, ta); });
  std::thread second([&] { take(b, rb, tb); });
  ASSERT_TRUE(Waiting(2));
  // Both arrive in one turn of the loop, which sets the event once.
  node_->recv.HoldSignals();
  ASSERT_EQ(Request(10), 1);
  ASSERT_EQ(Request(11), 1);
  node_->recv.ReleaseSignals();
  first.join();
  second.join();
  EXPECT_EQ(ra, 1);
  EXPECT_EQ(rb, 1);
  EXPECT_LT(ta, std::chrono::seconds(4));
  EXPECT_LT(tb, std::chrono::seconds(4));
  ASSERT_EQ(a.got.size() + b.got.size(), 2u);
  std::set<std::pair<uint16_t, uint16_t>> both(a.got.begin(), a.got.end());
  both.insert(b.got.begin(), b.got.end());
  EXPECT_EQ(both, (std::set<std::pair<uint16_t, uint16_t>>{{kPeer, 10}, {kPeer, 11}}));
  // Delivered once: nothing is left to take.
  TestTaker c;
  EXPECT_EQ(node_->delivery.Take(&Handed, c, 0), 0);
  EXPECT_TRUE(c.got.empty());
}

TEST_F(TakersTest, AnEntryATakerCouldNotTakeGoesToTheNext) {
  ASSERT_EQ(Request(20), 1);
  TestTaker refusing;
  refusing.refuse = true;
  EXPECT_EQ(node_->delivery.Take(&Handed, refusing, 0), -1);
  TestTaker next;
  EXPECT_EQ(node_->delivery.Take(&Handed, next, 0), 1);
  EXPECT_EQ(next.got, (std::vector<std::pair<uint16_t, uint16_t>>{{kPeer, 20}}));
}

TEST_F(TakersTest, EndTakesSendsTheWaitingTakersAwayAndRefusesNewOnes) {
  std::vector<int> results(3, 99);
  std::vector<std::thread> takers;
  std::vector<TestTaker> t(3);
  for (int i = 0; i < 3; ++i)
    takers.emplace_back([&, i] { results[i] = node_->delivery.Take(&Handed, t[i], 30000); });
  ASSERT_TRUE(Waiting(3));
  const auto t0 = Clock::now();
  node_->delivery.EndTakes();
  EXPECT_EQ(node_->delivery.takers_inside(), 0);
  for (std::thread& th : takers) th.join();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(results, (std::vector<int>{-1, -1, -1}));
  ASSERT_EQ(Request(30), 1);
  TestTaker late;
  EXPECT_EQ(node_->delivery.Take(&Handed, late, 0), -1);
  EXPECT_TRUE(late.got.empty());
}

}  // namespace
}  // namespace blockwire::testing

// The I/O loop's calls as both platform layers keep them: a Poller's wait on
// many sockets and its wake, batched receive and send. Run on Linux (epoll,
// eventfd, recvmmsg/sendmmsg) and under wine (WSAPoll, a loopback wake
// socket, loops of recvfrom/sendto). Loopback only; every wait is bounded,
// and nothing is asserted on timing beyond "the wait ended".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "io_loop_fixture.h"
#include "platform/platform.h"
#include "platform_fixture.h"
#include "test_ports.h"

namespace blockwire {
namespace {

using namespace blockwire::testing;
using namespace std::chrono_literals;

using V = std::vector<uint16_t>;

// ---------------------------------------------------------------------------
// The wait

TEST_F(IoLoopTest, WaitTimesOutWhenNothingComes) {
  for (uint32_t t : {0u, 30u}) {
    const PollResult w = Poll(t);
    EXPECT_EQ(w.r, 0) << t;
    EXPECT_EQ(w.ready, V{}) << t;
    EXPECT_FALSE(w.woken) << t;
  }
}

TEST_F(IoLoopTest, DatagramMakesOnlyItsSocketReadyUntilItIsRead) {
  ASSERT_TRUE(SendTo(1, {7}));
  PollResult w = Poll(5000);
  EXPECT_EQ(w.r, 0);
  EXPECT_EQ(w.ready, V{1});
  EXPECT_FALSE(w.woken);
  // Level-triggered: a wait consumes nothing.
  EXPECT_EQ(Poll(5000).ready, V{1});
  ASSERT_EQ(ReadAll(1, 1).size(), 1u);
  w = Poll(30);
  EXPECT_EQ(w.r, 0);
  EXPECT_EQ(w.ready, V{});
}

TEST_F(IoLoopTest, SeveralReadySocketsComeAscendingEachOnce) {
  ASSERT_TRUE(SendTo(2, {2}));
  ASSERT_TRUE(SendTo(0, {0}));
  ASSERT_TRUE(SendTo(2, {2, 2}));
  EXPECT_EQ(Poll(5000).ready, (V{0, 2}));
  ASSERT_EQ(ReadAll(0, 1).size(), 1u);
  EXPECT_EQ(Poll(5000).ready, V{2});
}

// A loop that reads a bounded batch finds the rest at its next wait.
TEST_F(IoLoopTest, DatagramsLeftAfterABoundedBatchAreReportedAgain) {
  for (uint8_t k = 1; k <= 3; ++k) ASSERT_TRUE(SendTo(1, std::vector<uint8_t>(k, k)));
  size_t total = 0;
  for (int turn = 0; turn < 10 && total < 3; ++turn) {
    const PollResult w = Poll(5000);
    ASSERT_EQ(w.ready, V{1}) << "after " << total;
    uint8_t buf[16];
    pf::RecvSlot slot;
    slot.buf = buf;
    slot.cap = sizeof buf;
    const int n = pf::ops().recv_batch(sock(1), &slot, 1);
    ASSERT_EQ(n, 1);
    ++total;
    EXPECT_EQ(slot.len, total);
  }
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(Poll(30).ready, V{});
}

TEST_F(IoLoopTest, EmptyDatagramMakesItsSocketReady) {
  ASSERT_TRUE(SendTo(0, {}));
  EXPECT_EQ(Poll(5000).ready, V{0});
}

// ---------------------------------------------------------------------------
// The wake

TEST_F(IoLoopTest, WakeFromAnotherThreadEndsAWaitAndIsReportedOnce) {
  PollResult w;
  std::atomic<bool> started{false};
  // A lost wake ends the wait after 10 s, and the test fails.
  std::thread waiter([&] {
    started = true;
    w = Poll(10000);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pf::ops().poll_wake(poller_), 0);
  waiter.join();
  EXPECT_EQ(w.r, 0);
  EXPECT_TRUE(w.woken);
  EXPECT_EQ(w.ready, V{});

  const PollResult again = Poll(50);
  EXPECT_EQ(again.r, 0);
  EXPECT_FALSE(again.woken) << "a wake is reported once";
  EXPECT_EQ(again.ready, V{});
}

TEST_F(IoLoopTest, WakeEndsAWaitWithoutLimit) {
  PollResult w;
  // Should the wake be lost, a datagram ends the wait, and the test fails.
  std::thread waiter([&] { w = Poll(pf::kWaitForever); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pf::ops().poll_wake(poller_), 0);
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  // poll_wait writes w only when it returns; the thread's end is the signal.
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    waiter.join();
    joined = true;
  });
  while (!joined && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  if (!joined) {
    ADD_FAILURE() << "the wake did not end a wait without limit";
    SendTo(0, {1});
  }
  joiner.join();
  EXPECT_EQ(w.r, 0);
  EXPECT_TRUE(w.woken);
}

TEST_F(IoLoopTest, WakeBeforeTheWaitIsKeptForIt) {
  ASSERT_EQ(pf::ops().poll_wake(poller_), 0);
  const PollResult w = Poll(5000);
  EXPECT_EQ(w.r, 0);
  EXPECT_TRUE(w.woken);
  EXPECT_FALSE(Poll(30).woken);
}

TEST_F(IoLoopTest, ManyWakesCoalesceIntoOne) {
  std::vector<std::thread> wakers;
  std::atomic<int> failed{0};
  for (int t = 0; t < 4; ++t)
    wakers.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        if (pf::ops().poll_wake(poller_) != 0) ++failed;
    });
  for (auto& t : wakers) t.join();
  EXPECT_EQ(failed.load(), 0);
  const PollResult w = Poll(5000);
  EXPECT_EQ(w.r, 0);
  EXPECT_TRUE(w.woken);
  const PollResult again = Poll(50);
  EXPECT_FALSE(again.woken);
  EXPECT_EQ(again.ready, V{});
}

TEST_F(IoLoopTest, WakeAndDatagramAreReportedByOneWait) {
  ASSERT_TRUE(SendTo(2, {2}));
  ASSERT_EQ(pf::ops().poll_wake(poller_), 0);
  const PollResult w = Poll(5000);
  EXPECT_EQ(w.r, 0);
  EXPECT_TRUE(w.woken);
  EXPECT_EQ(w.ready, V{2});
  const PollResult again = Poll(5000);
  EXPECT_FALSE(again.woken);
  EXPECT_EQ(again.ready, V{2});
}

// Wakes from another thread while the loop waits and reads, over and over:
// every round of wakes is seen by a wait (none lost), and no wait reports a
// wake that no call made.
TEST_F(IoLoopTest, WakesRacingTheLoopAreNeverLost) {
  std::atomic<int> rounds_woken{0};
  std::atomic<bool> stop{false};
  std::atomic<int> wakes_made{0};
  std::thread waker([&] {
    while (!stop) {
      const int seen = rounds_woken.load();
      if (pf::ops().poll_wake(poller_) != 0) break;
      ++wakes_made;
      // The next round begins once the loop has seen this one.
      const auto deadline = std::chrono::steady_clock::now() + kBound;
      while (!stop && rounds_woken.load() == seen && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    }
  });
  int woken = 0;
  for (int i = 0; i < 300; ++i) {
    const PollResult w = Poll(5000);
    ASSERT_EQ(w.r, 0);
    ASSERT_TRUE(w.woken) << "round " << i << ": the wait ended without the wake";
    ++woken;
    ++rounds_woken;
  }
  stop = true;
  pf::ops().poll_wake(poller_);
  waker.join();
  EXPECT_EQ(woken, 300);
  EXPECT_LE(woken, wakes_made.load());
}

using Pollers = SocketsTest;

TEST_F(Pollers, WithoutSocketsOneWaitsForItsWake) {
  pf::Poller* p = pf::ops().create_poller(nullptr, 0);
  ASSERT_NE(p, nullptr) << pf::LastSocketError();
  EXPECT_EQ(PollOnce(p, 20, 1).r, 0);
  EXPECT_FALSE(PollOnce(p, 20, 1).woken);
  EXPECT_EQ(pf::ops().poll_wake(p), 0);
  const PollResult w = PollOnce(p, 5000, 1);
  EXPECT_EQ(w.r, 0);
  EXPECT_TRUE(w.woken);
  EXPECT_EQ(w.ready, V{});
  EXPECT_EQ(pf::ops().close_poller(p), 0);
}

TEST_F(Pollers, SixtyFourSocketsAreWatched) {
  PortBlock ports(64);
  std::vector<pf::SocketHandle> socks;
  for (uint16_t i = 0; i < 64; ++i) {
    socks.push_back(pf::ops().udp_socket());
    ASSERT_NE(socks.back(), pf::kInvalidSocket);
    ASSERT_EQ(pf::ops().bind(socks.back(), LoopbackTo(ports.port(i))), 0) << i;
  }
  pf::Poller* p = pf::ops().create_poller(socks.data(), 64);
  ASSERT_NE(p, nullptr) << pf::LastSocketError();
  EXPECT_EQ(PollOnce(p, 20).ready, V{});
  for (uint16_t i : {63, 0, 37}) {
    const uint8_t b = static_cast<uint8_t>(i);
    ASSERT_EQ(pf::ops().send_to(socks[5], &b, 1, LoopbackTo(ports.port(i))), 1);
    ASSERT_TRUE(Arrived(socks[i]));
  }
  EXPECT_EQ(PollOnce(p, 5000).ready, (V{0, 37, 63}));
  EXPECT_EQ(pf::ops().close_poller(p), 0);
  for (pf::SocketHandle s : socks) pf::ops().close_socket(s);
}

TEST_F(Pollers, BadArgumentsFailWithEinvalAndOthersWithTheSystemsError) {
  pf::SocketHandle a = pf::ops().udp_socket();
  ASSERT_NE(a, pf::kInvalidSocket);
  ASSERT_EQ(pf::ops().bind(a, LoopbackTo(0)), 0);
  std::vector<pf::SocketHandle> many(65, a);
  pf::SetLastSocketError(0);
  EXPECT_EQ(pf::ops().create_poller(many.data(), 65), nullptr);
  EXPECT_EQ(pf::LastSocketError(), pf::kWsaEinval);
  pf::SetLastSocketError(0);
  EXPECT_EQ(pf::ops().create_poller(many.data(), 2), nullptr) << "the same socket twice";
  EXPECT_EQ(pf::LastSocketError(), pf::kWsaEinval);
  const pf::SocketHandle bad[] = {a, pf::kInvalidSocket};
  pf::SetLastSocketError(0);
  EXPECT_EQ(pf::ops().create_poller(bad, 2), nullptr);
  EXPECT_EQ(pf::LastSocketError(), pf::kWsaEnotsock);
  // The socket is none the worse.
  pf::Poller* p = pf::ops().create_poller(&a, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(pf::ops().close_poller(p), 0);
  EXPECT_EQ(pf::ops().close_socket(a), 0);
}

// ---------------------------------------------------------------------------
// Failure injection through the ops table

int g_calls = 0;
pf::Poller* CreatePollerFailingThird(const pf::SocketHandle* s, uint32_t count) {
  if (++g_calls == 3) {
    pf::SetLastSocketError(pf::kWsaEnobufs);
    return nullptr;
  }
  return pf::DefaultOps().create_poller(s, count);
}

class IoLoopOpsTest : public IoLoopTest {
 protected:
  void TearDown() override {
    pf::ops() = pf::DefaultOps();
    IoLoopTest::TearDown();
  }
};

TEST_F(IoLoopOpsTest, CreatePollerFailsOnItsThirdUse) {
  g_calls = 0;
  pf::ops().create_poller = CreatePollerFailingThird;
  std::vector<pf::Poller*> made;
  std::vector<int32_t> errors;
  for (int i = 0; i < 4; ++i) {
    pf::SetLastSocketError(0);
    made.push_back(pf::ops().create_poller(socks_.data(), kSockets));
    errors.push_back(pf::LastSocketError());
  }
  pf::ops() = pf::DefaultOps();
  EXPECT_EQ(g_calls, 4);
  EXPECT_EQ(made[2], nullptr);
  EXPECT_EQ(errors, (std::vector<int32_t>{0, 0, pf::kWsaEnobufs, 0}));
  // The others are real Pollers.
  ASSERT_TRUE(SendTo(1, {1}));
  for (int i : {0, 1, 3}) {
    ASSERT_NE(made[i], nullptr) << i;
    EXPECT_EQ(PollOnce(made[i], 5000).ready, V{1}) << i;
    EXPECT_EQ(pf::ops().close_poller(made[i]), 0) << i;
  }
}

// ---------------------------------------------------------------------------
// Batched receive

TEST_F(IoLoopTest, RecvBatchTakesWaitingDatagramsWithSourcesAndLengths) {
  // From two senders: the fixture's and socket 2.
  const std::vector<std::vector<uint8_t>> sent = {
      Pattern(100, 1), {}, Pattern(1, 2), Pattern(1500, 3), Pattern(7, 4)};
  for (size_t k = 0; k < sent.size(); ++k) {
    const pf::SocketHandle from = k == 3 ? sock(2) : sender_;
    ASSERT_EQ(pf::ops().send_to(from, sent[k].data(), static_cast<uint32_t>(sent[k].size()),
                                LoopbackTo(port(0))),
              static_cast<int>(sent[k].size()));
  }
  ASSERT_TRUE(Arrived(sock(0)));
  std::vector<pf::SockAddrIn> from;
  const auto got = ReadAll(0, sent.size(), 16, &from);
  ASSERT_EQ(got.size(), sent.size());
  for (size_t k = 0; k < sent.size(); ++k) {
    EXPECT_EQ(Hex(got[k]), Hex(sent[k])) << k;
    EXPECT_EQ(from[k].family, pf::kAfInet) << k;
    EXPECT_EQ(pf::AddrToText(from[k]), "127.0.0.1") << k;
    EXPECT_EQ(pf::NetToHost16(from[k].port_be), k == 3 ? port(2) : SenderPort()) << k;
    for (uint8_t z : from[k].zero) EXPECT_EQ(z, 0) << k;
  }

  // None waiting: 0 at once, with the would-block error.
  uint8_t buf[64];
  pf::RecvSlot slot;
  slot.buf = buf;
  slot.cap = sizeof buf;
  pf::SetLastSocketError(0);
  EXPECT_EQ(pf::ops().recv_batch(sock(0), &slot, 1), 0);
  EXPECT_EQ(pf::LastSocketError(), pf::kWsaEwouldblock);
  EXPECT_EQ(pf::ops().recv_batch(sock(0), &slot, 0), 0);
}

TEST_F(IoLoopTest, RecvBatchTakesNoMoreThanAskedAndLeavesTheRest) {
  for (uint8_t k = 1; k <= 5; ++k) ASSERT_TRUE(SendTo(1, std::vector<uint8_t>(k, k)));
  const auto first = ReadAll(1, 2, 2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], std::vector<uint8_t>(1, 1));
  EXPECT_EQ(first[1], std::vector<uint8_t>(2, 2));
  EXPECT_EQ(Poll(5000).ready, V{1});
  const auto rest = ReadAll(1, 3, 8);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[2], std::vector<uint8_t>(5, 5));
}

// The sockets the fixture made are blocking where udp_socket makes them so
// (Windows): create_poller made them non-blocking, so an empty read returns.
TEST_F(IoLoopTest, RecvBatchOnAnEmptySocketReturnsAtOnce) {
  const pf::SocketHandle s = sock(2);
  const int n = Bounded<int>(
      [s] {
        uint8_t buf[16];
        pf::RecvSlot slot;
        slot.buf = buf;
        slot.cap = sizeof buf;
        return pf::ops().recv_batch(s, &slot, 1);
      },
      [this] { SendTo(2, {1}); });
  EXPECT_EQ(n, 0);
}

TEST_F(IoLoopTest, OversizedDatagramReportsMoreThanCapStoresOnlyCapAndTheBatchGoesOn) {
  const std::vector<uint8_t> big = Pattern(3000, 9);
  ASSERT_TRUE(SendTo(0, big));
  ASSERT_TRUE(SendTo(0, {'o', 'k'}));
  constexpr uint32_t kCap = 1000, kGuard = 64;
  std::vector<uint8_t> a(kCap + kGuard, 0xA5), b(kCap + kGuard, 0xA5);
  pf::RecvSlot slots[3];
  slots[0].buf = a.data();
  slots[0].cap = kCap;
  slots[1].buf = b.data();
  slots[1].cap = kCap;
  slots[2] = slots[1];
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  // The second may not be queued yet when the first is read.
  int n = pf::ops().recv_batch(sock(0), slots, 2);
  ASSERT_GE(n, 1);
  // Linux says the exact length; Winsock only WSAEMSGSIZE, read as cap + 1.
#ifdef _WIN32
  EXPECT_EQ(slots[0].len, kCap + 1);
#else
  EXPECT_EQ(slots[0].len, 3000u);
#endif
  EXPECT_EQ(Hex(a.data(), kCap), Hex(big.data(), kCap));
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + kCap, a.end()), std::vector<uint8_t>(kGuard, 0xA5))
      << "written beyond cap";
  EXPECT_EQ(pf::NetToHost16(slots[0].from.port_be), SenderPort());
  while (n == 1 && std::chrono::steady_clock::now() < deadline) {
    const int m = pf::ops().recv_batch(sock(0), &slots[2], 1);
    ASSERT_GE(m, 0);
    if (m == 1) {
      slots[1] = slots[2];
      n = 2;
    }
  }
  ASSERT_EQ(n, 2);
  EXPECT_EQ(slots[1].len, 2u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 2), "ok");
  EXPECT_EQ(b[2], 0xA5);
}

TEST_F(IoLoopTest, SocketsTiedToNetEventsAreWatchedToo) {
  // What the pool makes today (select_read on each); on Windows create_poller
  // ends the tie, and on Linux both waits see the datagram.
  PortBlock other;
  SocketSet tied;
  ASSERT_TRUE(tied.Open(other, 2));
  const pf::SocketHandle s[] = {tied.sock(0), tied.sock(1)};
  pf::Poller* p = pf::ops().create_poller(s, 2);
  ASSERT_NE(p, nullptr) << pf::LastSocketError();
  EXPECT_EQ(PollOnce(p, 20, 2).ready, V{});
  ASSERT_TRUE(tied.Send(1, {1, 2, 3}));
  EXPECT_EQ(PollOnce(p, 5000, 2).ready, V{1});
  uint8_t buf[16];
  pf::RecvSlot slot;
  slot.buf = buf;
  slot.cap = sizeof buf;
  EXPECT_EQ(pf::ops().recv_batch(tied.sock(1), &slot, 1), 1);
  EXPECT_EQ(slot.len, 3u);
  EXPECT_EQ(PollOnce(p, 20, 2).ready, V{});
  EXPECT_EQ(pf::ops().close_poller(p), 0);
}

// ---------------------------------------------------------------------------
// Batched send

TEST_F(IoLoopTest, SendBatchDeliversInOrder) {
  std::vector<std::vector<uint8_t>> data;
  std::vector<pf::SendSlot> slots;
  for (uint32_t k = 0; k < 20; ++k) data.push_back(Pattern(1 + k * 37, k));
  data[5].clear();  // an empty one goes too
  for (uint32_t k = 0; k < 20; ++k) {
    pf::SendSlot s;
    s.buf = data[k].data();
    s.len = static_cast<uint32_t>(data[k].size());
    s.to = LoopbackTo(port(k % 2));  // two destinations, interleaved
    slots.push_back(s);
  }
  ASSERT_EQ(pf::ops().send_batch(sender_, slots.data(), 20), 20) << pf::LastSocketError();
  std::vector<pf::SockAddrIn> from0, from1;
  const auto got0 = ReadAll(0, 10, 4, &from0);
  const auto got1 = ReadAll(1, 10, 4, &from1);
  ASSERT_EQ(got0.size(), 10u);
  ASSERT_EQ(got1.size(), 10u);
  for (uint32_t k = 0; k < 10; ++k) {
    EXPECT_EQ(Hex(got0[k]), Hex(data[2 * k])) << k;
    EXPECT_EQ(Hex(got1[k]), Hex(data[2 * k + 1])) << k;
    EXPECT_EQ(pf::NetToHost16(from0[k].port_be), SenderPort());
  }
  EXPECT_EQ(pf::ops().send_batch(sender_, slots.data(), 0), 0);
}

TEST_F(IoLoopTest, SendBatchStopsAtTheFirstFailure) {
  const std::vector<uint8_t> big(70000, 1);
  const std::vector<uint8_t> small = {1, 2, 3};
  pf::SendSlot ok, bad;
  ok.buf = small.data();
  ok.len = 3;
  ok.to = LoopbackTo(port(1));
  bad.buf = big.data();
  bad.len = static_cast<uint32_t>(big.size());
  bad.to = LoopbackTo(port(1));

  const pf::SendSlot first_bad[] = {bad, ok};
  pf::SetLastSocketError(0);
  EXPECT_EQ(pf::ops().send_batch(sender_, first_bad, 2), -1);
  EXPECT_EQ(pf::LastSocketError(), pf::kWsaEmsgsize);

  const pf::SendSlot third_bad[] = {ok, ok, bad, ok};
  pf::SetLastSocketError(0);
  EXPECT_EQ(pf::ops().send_batch(sender_, third_bad, 4), 2);
  EXPECT_EQ(pf::LastSocketError(), pf::kWsaEmsgsize);
  EXPECT_EQ(ReadAll(1, 2).size(), 2u);
  EXPECT_EQ(Poll(30).ready, V{}) << "nothing after the failure went";
}

}  // namespace
}  // namespace blockwire

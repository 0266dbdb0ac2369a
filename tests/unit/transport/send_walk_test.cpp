// The send thread's walk of its queue on a Node on loopback: the packets of
// each pass, when an entry gets one, what happens to reports, and when
// requests and replies are given up. Passes and steps are driven under the
// queue's lock with made-up `now` values where the call takes one
// (SendDueBlock, WalkStep); the thread's own time-outs use shrunk Timings and
// bounded waits, with the tick source moved just below the 32-bit wrap where
// the wrap is the point.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "records.h"
#include "send_fixture.h"
#include "transport/reports.h"
#include "transport/send_queue.h"
#include "wait_until.h"

namespace blockwire::testing {
namespace {

using namespace std::chrono_literals;

// The packets of successive passes of one entry, seen by the sender's tap;
// passes driven under the queue's lock as the thread's walk drives them.
class PassOrderTest : public SendQueueTest {
 protected:
  void SetUp() override {
    SendQueueTest::SetUp();
    n_.send.sender().SetTap([this](const uint8_t* d, uint32_t len) {
      seen_.emplace_back(d, d + len);
      return TapDecision{TapDecision::kDrop};
    });
  }
  // Indices sent by one pass; each datagram checked against the block.
  std::vector<uint32_t> Pass(TBlockRec& e, uint32_t now, PassKind kind, int want_result,
                             const std::vector<uint8_t>& data) {
    seen_.clear();
    EXPECT_EQ(n_.send.SendDueBlock(e, now, kind), want_result);
    std::vector<uint32_t> idx;
    for (const auto& d : seen_) {
      const uint32_t i = GetU32(d.data() + kOffIndex);
      idx.push_back(i);
      EXPECT_EQ(Hex(d), Hex(Expected(KeyPeer(e.Key), e.BlockNo, i, data, e.Kind, e.RefBlockNo)))
          << "packet " << i;
    }
    return idx;
  }
  std::vector<std::vector<uint8_t>> seen_;
};

using Indices = std::vector<uint32_t>;
constexpr PassKind kNow = PassKind::kOnDemand;

TEST_F(PassOrderTest, TwelvePacketReplyGoesRoundInBurstsSkippingConfirmedPackets) {
  Start(3);
  PeerRef p = Peer(3);
  const std::vector<uint8_t> data = Pattern(12 * 1005 - 7, 1);
  ASSERT_EQ(Send(*p, data, 'A', 0x0021, 500), 1);
  ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
    ASSERT_EQ(v.size(), 1u);
    TBlockRec& e = *v[0];
    ASSERT_EQ(e.PacketCount, 12u);
    EXPECT_EQ(Pass(e, 1000, kNow, 0, data), (Indices{0, 1, 2, 3, 4}));
    EXPECT_EQ(e.ActivityTime, 1000u);
    EXPECT_EQ(e.LastSent, 4u);
    EXPECT_EQ(Pass(e, 1100, kNow, 0, data), (Indices{5, 6, 7, 8, 9}));
    EXPECT_EQ(Pass(e, 1200, kNow, 0, data), (Indices{10, 11, 0, 1, 2}));
    EXPECT_EQ(Pass(e, 1300, kNow, 0, data), (Indices{3, 4, 5, 6, 7}));
    EXPECT_EQ(e.ActivityTime, 1000u) << "only the first pass starts the clock";
    EXPECT_EQ(e.PassTime, 1300u);

    // Confirmed meanwhile by a receipt report.
    for (uint32_t i : {8u, 9u, 10u, 0u}) {
      e.Status[i] = 'Y';
      --e.Outstanding;
    }
    EXPECT_EQ(Pass(e, 1400, kNow, 0, data), (Indices{11, 1, 2, 3, 4}));
    EXPECT_EQ(Pass(e, 1500, kNow, 0, data), (Indices{5, 6, 7, 11, 1}));
    for (uint32_t i = 0; i < 12; ++i) {
      if (i != 6 && e.Status[i] == 'N') {
        e.Status[i] = 'Y';
        --e.Outstanding;
      }
    }
    ASSERT_EQ(e.Outstanding, 1u);
    EXPECT_EQ(Pass(e, 1600, kNow, 0, data), (Indices{6}));
    EXPECT_EQ(Pass(e, 1700, kNow, 0, data), (Indices{6}));

    e.Status[6] = 'Y';
    e.Outstanding = 0;
    EXPECT_EQ(Pass(e, 1800, kNow, 0, data), Indices{});
    EXPECT_EQ(e.PassTime, 1700u) << "a confirmed block gets no pass";
  }));
}

// A wake-up gives the entry the pass ChoosePass picks, as the walk does.
TEST_F(PassOrderTest, WithoutNewsAPassWaitsOutTheResendInterval) {
  Start(3);
  PeerRef p = Peer(3);
  const std::vector<uint8_t> data = Pattern(2 * 1005, 2);
  ASSERT_EQ(Send(*p, data, 'A', 1, 500), 1);
  ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
    ASSERT_EQ(v.size(), 1u);
    TBlockRec& e = *v[0];
    auto chosen = [&](uint32_t now) {
      return Pass(e, now, ChoosePass(e, now, n_.send.ResendTimeoutOf(e)), 0, data);
    };
    EXPECT_EQ(chosen(1000), (Indices{0, 1})) << "never passed: due";
    EXPECT_EQ(chosen(1200), Indices{}) << "a burst in flight, no news: it waits";
    EXPECT_EQ(chosen(1500), Indices{});
    EXPECT_EQ(e.PassTime, 1000u);
    EXPECT_EQ(chosen(1501), (Indices{0, 1})) << "the resend interval ran out";
    e.News = true;  // a receipt report came
    EXPECT_EQ(chosen(1502), (Indices{0, 1})) << "news: due at once";
    EXPECT_FALSE(e.News);
    EXPECT_EQ(chosen(1503), Indices{});
  }));
}

TEST_F(PassOrderTest, ReportsGetOnePassOfEveryPacketWhateverTheBurst) {
  Start(3);
  PeerRef p = Peer(3);
  struct Case {
    char kind;
    int result;  // 1: finished, to be removed
    Indices sent;
  };
  const Case cases[] = {
      {'N', 1, {0, 1, 2, 3, 4, 5, 6}},
      {'R', 1, {0, 1, 2, 3, 4, 5, 6}},
      {'A', 0, {0, 1, 2, 3, 4}},
      {'Q', 0, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const uint32_t size = 7 * (c.kind == 'Q' ? 1007 : 1005);
    const std::vector<uint8_t> data = Pattern(size, 3);
    ASSERT_EQ(Send(*p, data, c.kind, 2, 1000), 1);
    ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
      EXPECT_EQ(Pass(*v.back(), 1000, kNow, c.result, data), c.sent);
    }));
  }
}

TEST_F(SendQueueTest, ReportsAreSentOnceAndLeaveTheQueueEvenWhenLost) {
  n_.ctx.timings.send_period_ms = 20;  // a report left behind would go out again
  n_.ctx.log.SetSwitches(false, true, false);
  std::atomic<int> dropped{0};
  n_.send.sender().SetTap([&](const uint8_t* d, uint32_t) {
    if (d[kOffKind] != 'R') return TapDecision{};
    ++dropped;
    return TapDecision{TapDecision::kDrop};
  });
  Start();
  Capture cap(CapturePort(0));
  ASSERT_TRUE(cap.ok());
  PeerRef p = Peer(6);
  ASSERT_EQ(Send(*p, {'O'}, 'N', 0x21, 0), 1);
  ASSERT_EQ(Send(*p, {0, 0}, 'R', 0x23, 0), 1);
  auto d = cap.Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind(), 'N');
  EXPECT_EQ(d->key(), MakeBlockKey(6, 0));
  EXPECT_TRUE(WaitUntil([&] { return QueueSize() == 0; }));
  EXPECT_TRUE(cap.Quiet(300ms));
  EXPECT_EQ(dropped.load(), 1);
  const std::string log = Log();
  for (uint32_t key : {MakeBlockKey(6, 0), MakeBlockKey(6, 2)}) {
    EXPECT_EQ(Occurrences(log, LogLineOf("ДвОО ", key)), 1u) << key;
    EXPECT_EQ(Occurrences(log, LogLineOf("УизОО ", key)), 1u) << key;
  }
}

struct StageCase {
  uint16_t stage;
  bool active;
};

void PrintTo(const StageCase& c, std::ostream* os) { *os << "stage " << c.stage; }

class SendStageTest : public SendQueueTest, public ::testing::WithParamInterface<StageCase> {};

TEST_P(SendStageTest, QueueIsSentAndExpiredOnlyFromStageFourToNine) {
  n_.ctx.timings.send_period_ms = 20;
  n_.ctx.timings.block_timeout_ms = 100;
  Start(GetParam().stage);
  Capture cap(CapturePort(0));
  ASSERT_TRUE(cap.ok());
  PeerRef p = Peer(2);
  ASSERT_EQ(Send(*p, {1}, 'Q', 0, 50), 1);
  ASSERT_EQ(Send(*p, {'O'}, 'N', 7, 0), 1);
  if (!GetParam().active) {
    // Wake-ups and many time-outs, for longer than the block time-out.
    EXPECT_TRUE(cap.Quiet(400ms));
    ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
      ASSERT_EQ(v.size(), 2u);
      for (TBlockRec* e : v) {
        EXPECT_EQ(e->PassTime, 0u);
        EXPECT_EQ(e->ActivityTime, 0u);
      }
    }));
    EXPECT_TRUE(received_.calls().empty());
    // No wake-up: the next time-out walk finds the request never passed and
    // sends it rather than giving it up.
    n_.ctx.set_stage(kStageTraffic);
  }
  bool request = false, report = false;
  for (int k = 0; k < 50 && !(request && report); ++k) {
    auto d = cap.Next();
    if (!d) break;
    request |= d->kind() == 'Q';
    report |= d->kind() == 'N';
  }
  EXPECT_TRUE(request);
  EXPECT_TRUE(report);
}

INSTANTIATE_TEST_SUITE_P(Stages, SendStageTest,
                         ::testing::Values(StageCase{3, false}, StageCase{4, true},
                                           StageCase{9, true}, StageCase{10, false}),
                         [](const ::testing::TestParamInfo<StageCase>& i) {
                           return "Stage" + std::to_string(i.param.stage);
                         });

// A wake-up for one block sends nothing of the others: with n replies
// waiting for their receipts, each new block used to send all n again.
TEST_F(SendQueueTest, QueueingABlockSendsThatBlockAndNoOther) {
  Start();  // default Timings and long resend intervals: no resend time comes
  Capture cap(CapturePort(0));
  ASSERT_TRUE(cap.ok());
  PeerRef p = Peer(3);
  const uint32_t x = MakeBlockKey(3, 0), y = MakeBlockKey(3, 2), z = MakeBlockKey(3, 4);
  auto keys = [&](size_t n) {
    std::multiset<uint32_t> k;
    for (const Datagram& d : cap.Take(n)) k.insert(d.key());
    return k;
  };
  ASSERT_EQ(Send(*p, {1}, 'A', 1), 1);
  EXPECT_EQ(keys(1), (std::multiset<uint32_t>{x}));
  ASSERT_EQ(Send(*p, {2}, 'Q'), 1);
  EXPECT_EQ(keys(1), (std::multiset<uint32_t>{y}));
  ASSERT_EQ(Send(*p, {3}, 'A', 2), 1);
  EXPECT_EQ(keys(1), (std::multiset<uint32_t>{z}));
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(n_.send.Wake());
  EXPECT_TRUE(cap.Quiet());
  // A report about x is news for x alone.
  ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
    ASSERT_EQ(v.size(), 3u);
    v[0]->News = true;
  }));
  ASSERT_TRUE(n_.send.Wake());
  EXPECT_EQ(keys(1), (std::multiset<uint32_t>{x}));
  EXPECT_TRUE(cap.Quiet());
}

// The thread sleeps until the earliest resend time, not for its period: a
// lost one-packet reply goes again after its interval.
TEST_F(SendQueueTest, UnconfirmedBlockGoesAgainAfterItsIntervalNotThePeriod) {
  n_.ctx.timings.send_period_ms = 600000;
  Start();
  Capture cap(CapturePort(0));
  ASSERT_TRUE(cap.ok());
  PeerRef p = Peer(3);
  ASSERT_EQ(Send(*p, {1}, 'A', 1, 30), 1);
  for (int k = 0; k < 3; ++k) {
    auto d = cap.Next(5s);
    ASSERT_TRUE(d) << "send " << k;
    EXPECT_EQ(d->key(), MakeBlockKey(3, 0));
  }
}

// A block whose first pass went out from the caller wakes the thread only
// when the thread would not wake by the block's resend time by itself. Either
// way each block goes again at its own interval: B, due before the thread's
// planned wake for A, before A; C, due after it, still (the thread's walk
// for A finds it and sleeps until C is due).
TEST_F(SendQueueTest, BlocksQueuedWhileTheThreadSleepsGoAgainAtTheirOwnIntervals) {
  n_.ctx.timings.send_period_ms = 600000;
  Start();
  Capture cap(CapturePort(0));
  ASSERT_TRUE(cap.ok());
  PeerRef p = Peer(3);
  ASSERT_EQ(Send(*p, {1}, 'A', 1, 400), 1);
  auto first = cap.Next(5s);
  ASSERT_TRUE(first);
  const uint32_t a = first->key();
  std::this_thread::sleep_for(50ms);  // the thread now sleeps until A is due
  ASSERT_EQ(Send(*p, {2}, 'A', 1, 100), 1);
  ASSERT_EQ(Send(*p, {3}, 'A', 1, 700), 1);
  // The first passes of B and C, then the resends until C's.
  auto firsts = cap.Take(2);
  ASSERT_EQ(firsts.size(), 2u);
  const uint32_t b = firsts[0].key(), c = firsts[1].key();
  ASSERT_NE(b, a);
  ASSERT_NE(c, b);
  std::vector<uint32_t> order;
  for (int k = 0; k < 40 && (order.empty() || order.back() != c); ++k) {
    auto d = cap.Next(5s);
    if (!d) break;
    order.push_back(d->key());
  }
  ASSERT_FALSE(order.empty());
  ASSERT_EQ(order.back(), c) << "no resend of C: " << ::testing::PrintToString(order);
  ASSERT_GE(order.size(), 3u) << ::testing::PrintToString(order);
  EXPECT_EQ(order[0], b) << "B's resend is due long before A's";
  EXPECT_NE(std::find(order.begin(), order.end(), a), order.end()) << "A goes again before C";
}

// Expiry is checked on every walk: a thread that is woken all the time (a
// busy server) still gives up a reply to a peer that went away, and re-sends
// it only at its interval meanwhile.
TEST_F(SendQueueTest, BusyThreadStillGivesUpAndResendsOnlyAtTheInterval) {
  n_.ctx.timings.block_timeout_ms = 400;
  n_.ctx.log.SetSwitches(false, true, false);
  std::atomic<int> reply_sends{0};
  n_.send.sender().SetTap([&](const uint8_t* d, uint32_t) {
    if (d[kOffKind] == 'A') ++reply_sends;
    return TapDecision{TapDecision::kDrop};
  });
  Start();
  PeerRef gone = Peer(3), busy = Peer(4);
  ASSERT_EQ(Send(*gone, {1}, 'A', 1, 100), 1);
  const auto start = std::chrono::steady_clock::now();
  bool removed = false;
  // Reports to another peer wake the thread every few milliseconds.
  for (int k = 0; k < 2000 && !removed; ++k) {
    ASSERT_EQ(Send(*busy, {'O'}, 'N', 7, 0), 1);
    std::this_thread::sleep_for(2ms);
    removed = Occurrences(Log(), LogLineOf("УизОО ", MakeBlockKey(3, 0))) == 1;
  }
  EXPECT_TRUE(removed) << "still queued after "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count()
                       << " ms";
  // One first pass, then one per 100 ms of the 400 ms (a walk late by a
  // few ms may add one).
  EXPECT_GE(reply_sends.load(), 2);
  EXPECT_LE(reply_sends.load(), 6);
}

TEST_F(SendQueueTest, WalkStepGivesUpOnlyRequestsAndRepliesAndTellsTheClient) {
  // Shared with the tap: the thread's end sends the reports left queued
  // after this test's scope.
  auto counted = std::make_shared<int>(0);
  int& passes = *counted;
  n_.send.sender().SetTap([counted](const uint8_t*, uint32_t) {
    ++*counted;  // single-packet blocks: one datagram per pass
    return TapDecision{TapDecision::kDrop};
  });
  n_.ctx.log.SetSwitches(false, false, true);
  Start(3);  // the thread leaves the queue alone; steps are driven here
  PeerRef p = Peer(5);
  constexpr uint32_t T = 120000;
  struct Case {
    const char* name;
    char kind;
    bool confirmed;
    uint32_t activity;  // also the time of the last pass
    uint32_t now;
    int result;
    int32_t code;  // of the failure entry; 0 for none
    int passes;
  };
  const Case cases[] = {
      {"unconfirmed request", 'Q', false, 1000, 1000 + T + 1, 1, -10, 0},
      {"confirmed request without reply", 'Q', true, 1000, 1000 + T + 1, 1, -11, 0},
      {"reply: silently", 'A', false, 1000, 1000 + T + 1, 1, 0, 0},
      {"request at the time-out: re-sent", 'Q', false, 1000, 1000 + T, 0, 0, 1},
      {"confirmed request at the time-out", 'Q', true, 1000, 1000 + T, 0, 0, 0},
      {"request never passed", 'Q', false, 0, 0xFFFFFFF0, 0, 0, 1},
      {"request across the wrap", 'Q', false, 0xFFFFFF00, 0xFFFFFF00 + T + 1, 1, -10, 0},
      {"request just before the wrap", 'Q', false, 0xFFFFFF00, 0xFFFFFF10, 0, 0, 0},
      {"old receipt report: sent and done", 'N', false, 1, 1 + T + 1, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    received_.Clear();
    log_->Clear();
    passes = 0;
    ASSERT_EQ(Send(*p, {1}, c.kind, 0, 1000), 1);
    uint32_t key = 0;
    ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
      TBlockRec& e = *v.back();
      key = e.Key;
      e.ActivityTime = c.activity;
      e.PassTime = c.activity;
      e.Passed = c.activity != 0;
      if (c.confirmed) {
        e.Status[0] = 'Y';
        e.Outstanding = 0;
      }
      uint32_t due_in = 0xFFFFFFFF;
      EXPECT_EQ(n_.send.WalkStep(e, c.now, due_in), c.result);
    }));
    EXPECT_EQ(passes, c.passes);
    std::vector<FakeReceived::Call> want;
    if (c.code) want.push_back({false, 0, c.code, key});
    EXPECT_EQ(received_.calls(), want);
    const bool expired = c.result == 1 && c.passes == 0;
    EXPECT_EQ(Occurrences(Log(), LogLineOf("Превышен таймаут при отправке блока Id", key)),
              expired ? 1u : 0u);
    // A pass for an entry that never had one is on demand, a later one
    // is a resend.
    EXPECT_EQ(Occurrences(Log(), LogLineOf(c.activity ? "По истеч. вр. отпр. из ОО "
                                                      : "По треб. отпр. из ОО ",
                                           key)),
              static_cast<size_t>(c.passes));
  }
}

// The walk plans its next wake-up for an entry's give-up as well as for its
// resend: an acknowledged request (nothing to resend) and one whose resend
// interval outlasts its time-out are given up when the time-out ends, not a
// send period or a resend interval later.
TEST_F(SendQueueTest, WalkWakesForAnEntrysGiveUpTime) {
  Start(3);
  PeerRef p = Peer(5);
  constexpr uint32_t T = 120000;
  struct Case {
    const char* name;
    bool confirmed;
    uint32_t resend_ms;
    uint32_t now;  // the entry's last sign of life was at 1000
    uint32_t due_in;
  };
  const Case cases[] = {
      {"acknowledged request", true, 1000, 1000 + T - 300, 301},
      {"acknowledged request, far from its time-out", true, 1000, 1000, T + 1},
      {"resend due after the time-out", false, 1000, 1000 + T - 50, 51},
      {"resend due before the time-out", false, 1000, 1000 + 200, 802},
      {"at the time-out", true, 1000, 1000 + T, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Send(*p, {1}, 'Q', 0, c.resend_ms), 1);
    ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
      TBlockRec& e = *v.back();
      e.ActivityTime = 1000;
      // Passed a resend interval's part ago: no resend is due yet.
      e.PassTime = c.now - std::min<uint32_t>(c.now - 1000, 199);
      e.Passed = true;
      if (c.confirmed) {
        e.Status[0] = 'Y';
        e.Outstanding = 0;
      }
      uint32_t due_in = kNeverDue;
      EXPECT_EQ(n_.send.WalkStep(e, c.now, due_in), 0);
      EXPECT_EQ(due_in, c.due_in);
    }));
  }
}

// What a server sends to a sender it has never heard from (it may be a
// forged address) is bounded: the resends of a reply to it double from the
// reply's interval and end after four, whatever the time-out; once the peer
// reports on a block, or on a client's side, the interval holds.
TEST_F(SendQueueTest, ResendsToAnUnheardSenderBackOffAndEnd) {
  auto sent_at = std::make_shared<std::vector<uint32_t>>();
  auto clock = std::make_shared<uint32_t>(0);
  n_.send.sender().SetTap([sent_at, clock](const uint8_t*, uint32_t) {
    sent_at->push_back(*clock);  // one datagram per pass: a one-packet reply
    return TapDecision{TapDecision::kDrop};
  });
  Start(3);
  struct Case {
    const char* name;
    bool server;
    char mark;
    bool heard;
    bool bounded;
  };
  const Case cases[] = {
      {"server, provisional, never heard", true, 'N', false, true},
      {"server, provisional, heard", true, 'N', true, false},
      {"server, registered", true, 'Y', false, false},
      {"client", false, 'N', false, false},
  };
  uint16_t id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    n_.ctx.net_mode.store(c.server ? 'S' : 'C');
    PeerRef p = Peer(id++);
    p->RegMark.store(c.mark);
    p->Heard.store(c.heard);
    ASSERT_EQ(Send(*p, {1, 2, 3}, 'A', 0, 500), 1);
    sent_at->clear();
    bool gone = false;
    ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
      TBlockRec& e = *v.back();
      // The walk comes every 10 ms from tick 1000, and gives the first pass.
      for (uint32_t now = 1000; now <= 131000 && !gone; now += 10) {
        *clock = now;
        uint32_t due_in = kNeverDue;
        gone = n_.send.WalkStep(e, now, due_in) == 1;
      }
    }));
    EXPECT_TRUE(gone);
    if (c.bounded) {
      // The first pass and four resends, after 500, 1000, 2000 and 4000 ms;
      // the end comes 8000 ms on.
      EXPECT_EQ(*sent_at, (std::vector<uint32_t>{1000, 1510, 2520, 4530, 8540}));
    } else {
      // A resend every interval until the block time-out.
      EXPECT_GT(sent_at->size(), 200u);
    }
  }
  n_.ctx.net_mode.store('C');
}

// The waiting client has no time-out of its own, so a failure entry that
// the receive queue refuses must not be lost with the request.
TEST_F(SendQueueTest, ExpiredRequestStaysUntilItsFailureEntryIsTaken) {
  Start(3);
  PeerRef p = Peer(5);
  ASSERT_EQ(Send(*p, {1}, 'Q', 0, 1000), 1);
  received_.Refuse(1);
  const uint32_t now = 1000 + 120000 + 1;
  ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
    TBlockRec& e = *v.back();
    e.ActivityTime = 1000;
    e.PassTime = 1000;
    e.Passed = true;
    uint32_t due_in = 0;
    EXPECT_EQ(n_.send.WalkStep(e, now, due_in), 0) << "kept while its entry was refused";
    EXPECT_EQ(n_.send.WalkStep(e, now + 5000, due_in), 1) << "removed once the entry is taken";
  }));
  ASSERT_EQ(received_.calls().size(), 2u);
  EXPECT_EQ(received_.calls()[1].id1, -10);
}

// Tick 0 comes once per wrap of the tick count, and a request whose first
// pass falls on it starts its clock there like any other: given up one block
// time-out later, its waiting client told. q1 is still unconfirmed; q2 was
// confirmed whole in the same tick and waits for its reply. Their resend
// time is long, so that no later pass could restart a clock.
TEST_F(SendQueueTest, RequestsFirstPassedAtTickZeroAreGivenUpAfterTheBlockTimeOut) {
  constexpr uint32_t kTimeout = 300;
  n_.ctx.timings.block_timeout_ms = kTimeout;
  n_.ctx.timings.send_period_ms = 50;
  n_.ctx.log.SetSwitches(false, false, true);
  Start(3);  // the thread leaves the queue alone until the clock is set
  Capture cap(CapturePort(0));
  ASSERT_TRUE(cap.ok());
  PeerRef p = Peer(5);
  const uint32_t q1 = MakeBlockKey(5, 0), q2 = MakeBlockKey(5, 2);
  ASSERT_EQ(Send(*p, {1}, 'Q'), 1);
  ASSERT_EQ(Send(*p, {2}, 'Q'), 1);
  ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
    ASSERT_EQ(v.size(), 2u);
    for (TBlockRec* e : v) {
      uint32_t due_in = kNeverDue;
      EXPECT_EQ(n_.send.WalkStep(*e, 0, due_in), 0);
      EXPECT_TRUE(e->Passed);
    }
    std::vector<uint32_t> confirmed;
    const uint8_t whole = 'O';
    EXPECT_EQ(ApplyReceipt(*v[1], &whole, 1, 0, confirmed), ReportOutcome::kAllDelivered);
    ReleaseBlockData(v[1]);
  }));
  std::set<uint32_t> sent;
  for (const Datagram& d : cap.Take(2)) sent.insert(d.key());
  EXPECT_EQ(sent, (std::set<uint32_t>{q1, q2})) << "the first passes at tick 0";

  // From just after tick 0 on, the thread walks the queue by itself.
  n_.ctx.ticks.AimAt(1);
  const auto t0 = std::chrono::steady_clock::now();
  n_.ctx.set_stage(kStageTraffic);
  EXPECT_TRUE(WaitUntil([&] { return received_.calls().size() >= 2 && QueueSize() == 0; }, 5s))
      << "still queued at tick " << n_.ctx.Now();
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The tick may run a timer step behind.
  EXPECT_GE(waited, std::chrono::milliseconds(kTimeout - 50)) << "given up before the time-out";
  std::vector<FakeReceived::Call> calls = received_.calls();
  std::sort(calls.begin(), calls.end(), [](auto& a, auto& b) { return a.id2 < b.id2; });
  EXPECT_EQ(calls, (std::vector<FakeReceived::Call>{{false, 0, kAbandonedUnacked, q1},
                                                    {false, 0, kAbandonedUnanswered, q2}}));
  for (uint32_t key : {q1, q2})
    EXPECT_EQ(Occurrences(Log(), LogLineOf("Превышен таймаут при отправке блока Id", key)), 1u)
        << key;
  EXPECT_TRUE(cap.Quiet()) << "a pass after tick 0";
}

struct ClockCase {
  const char* name;
  bool near_wrap;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class SendExpiryTest : public SendQueueTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(SendExpiryTest, UnansweredBlocksExpireWhileNeverPassedOnesWait) {
  n_.ctx.timings.block_timeout_ms = 300;
  n_.ctx.timings.send_period_ms = 50;
  // Passes fall just before the wrap and expiries after it.
  if (GetParam().near_wrap) n_.ctx.ticks.AimAt(0xFFFFFFFF - 150);
  n_.ctx.log.SetSwitches(false, false, true);
  Start(3);
  Capture cap(CapturePort(0));
  ASSERT_TRUE(cap.ok());
  PeerRef p = Peer(5);
  const uint32_t q1 = MakeBlockKey(5, 0), q2 = MakeBlockKey(5, 2), a3 = MakeBlockKey(5, 4),
                 q4 = MakeBlockKey(5, 6);
  ASSERT_EQ(Send(*p, {1}, 'Q', 0, 100), 1);
  ASSERT_EQ(Send(*p, {2}, 'Q', 0, 100), 1);
  ASSERT_EQ(Send(*p, {3}, 'A', 9, 100), 1);
  ASSERT_EQ(Send(*p, {4}, 'Q', 0, 100), 1);
  uint32_t q2_activity = 0;
  ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
    ASSERT_EQ(v.size(), 4u);
    // q2: fully confirmed just now, waiting for its reply without its data.
    TBlockRec& e2 = *v[1];
    e2.Status[0] = 'Y';
    e2.Outstanding = 0;
    ReleaseBlockData(&e2);
    q2_activity = n_.ctx.Now();
    e2.ActivityTime = e2.PassTime = q2_activity;
    e2.Passed = true;
    // q4: confirmed before it ever had a pass.
    TBlockRec& e4 = *v[3];
    e4.Status[0] = 'Y';
    e4.Outstanding = 0;
    ReleaseBlockData(&e4);
  }));
  if (GetParam().near_wrap) {
    ASSERT_GT(q2_activity, 0xFFFF0000u);
  }
  n_.ctx.set_stage(kStageTraffic);

  EXPECT_TRUE(WaitUntil([&] { return received_.calls().size() >= 2 && QueueSize() == 1; }));
  if (GetParam().near_wrap) {
    EXPECT_LT(n_.ctx.Now(), 0x80000000u) << "expired after the wrap";
  }
  std::vector<FakeReceived::Call> calls = received_.calls();
  std::sort(calls.begin(), calls.end(), [](auto& a, auto& b) { return a.id2 < b.id2; });
  EXPECT_EQ(calls, (std::vector<FakeReceived::Call>{{false, 0, -10, q1}, {false, 0, -11, q2}}));

  // q4 stays however long it waits: three more time-outs' worth.
  std::this_thread::sleep_for(900ms);
  ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->Key, q4);
  }));
  EXPECT_EQ(received_.calls().size(), 2u);

  const std::string log = Log();
  for (uint32_t key : {q1, q2, a3})
    EXPECT_EQ(Occurrences(log, LogLineOf("Превышен таймаут при отправке блока Id", key)), 1u)
        << key;
  EXPECT_EQ(Occurrences(log, LogLineOf("Превышен таймаут при отправке блока Id", q4)), 0u);
  std::set<uint32_t> sent;
  for (const Datagram& d : cap.Drain()) sent.insert(d.key());
  EXPECT_EQ(sent, (std::set<uint32_t>{q1, a3})) << "only the unconfirmed blocks went out";
}

INSTANTIATE_TEST_SUITE_P(Clock, SendExpiryTest,
                         ::testing::Values(ClockCase{"Plain", false}, ClockCase{"NearWrap", true}),
                         [](const ::testing::TestParamInfo<ClockCase>& i) {
                           return std::string(i.param.name);
                         });

// A side's send queue driven as its loop drives it (Node::OnTime's walk
// plan), on a pinned clock, with no socket or thread: every datagram is
// seen by the sender's tap and dropped, failure entries go to a stand-in
// receive queue.
class Driven {
 public:
  Driven(const Timings& t, const PacingSettings& pacing, bool server) {
    n.ctx.timings = t;
    n.ctx.pacing = pacing;
    n.ctx.net_mode.store(server ? 'S' : 'C');
    n.ctx.log.OpenSink(log);
    n.ctx.log.SetSwitches(true, true, true);
    n.send.SetReceivedSink(&received);
    n.send.sender().SetTap([this](const uint8_t* d, uint32_t len) {
      sent.emplace_back(d, d + len);
      return TapDecision{TapDecision::kDrop};
    });
  }
  ~Driven() {
    n.ctx.set_stage(kStageStopReceive);
    n.send.Stop();
    n.ctx.set_stage(kStageDown);
  }
  bool Start(uint32_t now) {
    n.ctx.ticks.Pin(now);
    n.ctx.set_stage(kStagePoolOpen);  // as an open pool leaves it
    if (n.send.Start() != 1) return false;
    n.ctx.set_stage(kStageTraffic);
    return true;
  }
  PeerRef AddPeer(uint16_t id, char mark) {
    PeerRef p = n.peers.NewPeer("127.0.0.1", 40000, id);
    if (!p) return p;
    p->RegMark.store(mark);
    EXPECT_EQ(n.peers.AddPeer(p), 1);
    return p;
  }
  int Send(TNetPeer& p, char kind, uint32_t packets, uint32_t resend) {
    const uint32_t size = (packets - 1) * MaxPayload(kind) + 1;
    const std::vector<uint8_t> data = Pattern(size, packets);
    return n.send.SendBlock(data.data(), size, p, 0, kind, resend, kBurst);
  }
  // The loop's turn at `now`, as Node::OnTime takes it; the milliseconds
  // until the next one.
  uint32_t Turn(uint32_t now) {
    n.ctx.ticks.Pin(now);
    SendQueue& q = n.send;
    q.Walking();
    const uint32_t period = n.ctx.timings.send_period_ms;
    if (q.TakeWalkRequest() || !planned_ || static_cast<int32_t>(now - next_walk_) >= 0 ||
        next_walk_ - now > period) {
      next_walk_ = now + q.Walk();
      planned_ = true;
    }
    uint32_t due = static_cast<int32_t>(next_walk_ - now) > 0 ? next_walk_ - now : 0;
    if (q.TakeWalkRequest()) {
      next_walk_ = now;
      due = 0;
    }
    q.PlanWalk(now + due);
    return due;
  }
  // The queue's entries, in order, as key and kind.
  std::vector<std::pair<uint32_t, char>> Entries() {
    std::vector<std::pair<uint32_t, char>> out;
    EXPECT_TRUE(WithItems(n.send.list(), [&](std::vector<TBlockRec*>& v) {
      for (const TBlockRec* e : v) out.emplace_back(e->Key, e->Kind);
    }));
    return out;
  }

  Node n;
  std::shared_ptr<MemoryLogSink> log = std::make_shared<MemoryLogSink>();
  FakeReceived received;
  std::vector<std::vector<uint8_t>> sent;

 private:
  bool planned_ = false;
  uint32_t next_walk_ = 0;
};

// With thousands of requests in flight a walk looks at those whose resend
// time has come and no other, and plans its wake-up for the next one; a
// receipt report that brings an entry's next burst moves that entry's
// resend time, across the wrap of the tick.
TEST(SendSchedule, AWalkLooksOnlyAtTheEntriesThatAreDue) {
  Timings t;
  t.send_period_ms = 5000;
  t.block_timeout_ms = 10000;
  Driven d(t, PacingSettings{}, false);
  const uint32_t t0 = 0xFFFFFFFFu - 600;  // the resends fall after the wrap
  ASSERT_TRUE(d.Start(t0));
  PeerRef p = d.AddPeer(3, 'Y');
  ASSERT_TRUE(p);
  constexpr uint32_t kBlocks = 3000;
  for (uint32_t k = 0; k < kBlocks; ++k) ASSERT_EQ(d.Send(*p, 'Q', 7, 1000), 1);
  EXPECT_EQ(d.sent.size(), kBlocks * kBurst) << "each block's first burst went at once";
  SendQueue& q = d.n.send;

  EXPECT_EQ(d.Turn(t0 + 10), 991u) << "planned for the first resend";
  EXPECT_EQ(q.walk_visits(), 0u) << "no entry is due";
  // The next burst of one block, at t0 + 500: its resend is due 1000 ms on.
  const uint32_t x = MakeBlockKey(3, 2 * 17);
  d.n.ctx.ticks.Pin(t0 + 500);
  EXPECT_EQ(d.n.reports.OnReceiptReport(Runs({{'T', 4}}).data(), 5, 3, KeyBlock(x)), 1);
  EXPECT_EQ(d.sent.size(), kBlocks * kBurst + 2);
  auto walk_at = [&](uint32_t now) {
    d.n.ctx.ticks.Pin(now);
    return q.Walk();
  };
  EXPECT_EQ(walk_at(t0 + 900), 101u);
  EXPECT_EQ(q.walk_visits(), 0u);

  d.sent.clear();
  EXPECT_EQ(walk_at(t0 + 1001), 500u) << "the next: the block that had its news";
  EXPECT_EQ(q.walk_visits(), kBlocks - 1) << "every block but that one";
  EXPECT_EQ(d.sent.size(), (kBlocks - 1) * kBurst);
  d.sent.clear();
  EXPECT_EQ(walk_at(t0 + 1501), 501u) << "the others' second resends";
  EXPECT_EQ(q.walk_visits(), kBlocks) << "that one alone";
  ASSERT_EQ(d.sent.size(), 2u) << "the two packets it still misses";
  EXPECT_EQ(GetU32(d.sent[0].data() + kOffBlockNo), x);
  EXPECT_EQ(GetU32(d.sent[0].data() + kOffIndex), 5u);
  EXPECT_EQ(GetU32(d.sent[1].data() + kOffIndex), 6u);
}

// A resend interval and a time-out longer than half the tick's range
// (further than the heap's order reaches) plan no early wake-up.
TEST(SendSchedule, TimesBeyondHalfTheTickRangeWaitAsLongAsThePeriod) {
  Timings t;
  t.send_period_ms = 5000;
  t.block_timeout_ms = 0xC0000000u;
  Driven d(t, PacingSettings{}, false);
  ASSERT_TRUE(d.Start(1000));
  PeerRef p = d.AddPeer(3, 'Y');
  ASSERT_TRUE(p);
  ASSERT_EQ(d.Send(*p, 'Q', 1, 0xC0000000u), 1);
  for (uint32_t now : {1010u, 6010u, 11010u}) {
    d.n.ctx.ticks.Pin(now);
    EXPECT_EQ(d.n.send.Walk(), 5000u) << now;
  }
  EXPECT_EQ(d.n.send.walk_visits(), 0u);
}

// Where two logs part: the lines around the first difference.
std::string FirstDifference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return "";
  const size_t from = a.rfind('\n', i > 400 ? i - 400 : 0);
  const size_t at = from == std::string::npos ? 0 : from;
  return "\nfirst:\n" + a.substr(at, 800) + "\nsecond:\n" + b.substr(at, 800);
}

// The schedule changes what a walk looks at and nothing else. Two sides
// get the same random traffic (blocks of every kind, receipt and progress
// reports, packets that refer to a block, answers, dropped replies, stage
// changes, refused failure entries, an unregistration, the clock set back)
// on the same clock, one walking by its schedule, the other looking at
// every entry at every walk: they send the same datagrams, write the same
// log, count the same and plan the same wake-ups, while the first looks at
// far fewer entries.
struct TrafficCase {
  const char* name;
  bool server;
  uint16_t window;
  bool fast_resend;
  uint32_t gaps;  // the longest pause between two events, ms
};

void PrintTo(const TrafficCase& c, std::ostream* os) { *os << c.name; }

class ScheduleAgreesTest : public ::testing::TestWithParam<TrafficCase> {};

TEST_P(ScheduleAgreesTest, WithAWalkOfEveryEntry) {
  const TrafficCase& c = GetParam();
  Timings t;
  t.send_period_ms = 700;
  t.block_timeout_ms = 3000;
  PacingSettings pacing;
  pacing.send_window = c.window;
  pacing.fast_resend = c.fast_resend;
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Driven a(t, pacing, c.server), b(t, pacing, c.server);
    b.n.send.WalkEveryEntry(true);
    Driven* both[] = {&a, &b};
    uint32_t now = 0xFFFFFFFFu - 20000;  // the run crosses the wrap
    ASSERT_TRUE(a.Start(now) && b.Start(now));
    // A registered peer, one never heard from and one that will report; on
    // a server the last two have no id of their own yet.
    const char marks[] = {'Y', c.server ? 'N' : 'Y', c.server ? 'N' : 'Y'};
    std::vector<PeerRef> peers[2];
    for (int k = 0; k < 2; ++k)
      for (uint16_t id = 1; id <= 3; ++id) {
        peers[k].push_back(both[k]->AddPeer(id, marks[id - 1]));
        ASSERT_TRUE(peers[k].back());
      }
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    uint32_t due = 0;
    int gated_until = -1;  // the step at which a stopped walk resumes
    for (int step = 0; step < 4000; ++step) {
      const uint32_t gap = pick(c.gaps);
      if (due <= gap) {
        now += due;
      } else {
        now += gap;
        for (Driven* s : both) s->n.ctx.ticks.Pin(now);
        const auto entries = a.Entries();
        const uint32_t key = entries.empty() ? 0 : entries[pick(entries.size())].first;
        const uint16_t peer = KeyPeer(key), block = KeyBlock(key);
        const uint32_t op = pick(100), to = pick(3), i = pick(9), how = pick(3);
        const char kinds[] = {'Q', 'A', 'N', 'R'};
        const uint32_t resends[] = {40, 150, 400, 1000};
        const char send_kind = kinds[pick(4)];
        const uint32_t packets = 1 + pick(13), resend = resends[pick(4)];
        // Runs up to a packet, from one, or the whole block.
        const std::vector<uint8_t> run =
            how == 0 ? std::vector<uint8_t>{'O'}
                     : Runs({{static_cast<uint32_t>(how == 1 ? 'T' : 'F'), i}});
        if (op >= 77 && op < 80 && gated_until < 0)
          gated_until = step + 1 + static_cast<int>(pick(30));

        for (int k = 0; k < 2; ++k) {
          Driven& s = *both[k];
          ReportIntake& r = s.n.reports;
          if (op < 30) {
            ASSERT_EQ(s.Send(*peers[k][to], send_kind, packets, resend), 1);
          } else if (op < 60 && key) {
            r.OnReceiptReport(run.data(), static_cast<uint32_t>(run.size()), peer, block);
          } else if (op < 66 && key) {
            const uint8_t progress[2] = {0, 0};
            r.OnProgressReport(progress, 2, peer, block);
          } else if (op < 72 && key) {
            r.TouchSentBlock(peer, block);
          } else if (op < 75 && key) {
            r.TakeRequestForReply(peer, block);
          } else if (op < 77) {
            s.n.send.DropRepliesTo(static_cast<uint16_t>(1 + to));
          } else if (op >= 80 && op < 83) {
            s.received.Refuse(3);
          } else if (op == 83 && step > 2000) {
            peers[k][1]->RegMark.store('U');  // as its unregistration does
          } else if (op == 84) {
            s.n.ctx.timings.block_timeout_ms = t.block_timeout_ms - 1000 * (step % 2);
          } else if (op == 85 && step % 5 == 0) {
            s.n.ctx.ticks.Pin(now - 5000);  // the clock set back
          }
          // The walk stops for a while (the side leaves the stages that
          // send) and resumes.
          s.n.ctx.set_stage(gated_until >= 0 ? kStageReceiveQueues : kStageTraffic);
        }
        if (op == 85 && step % 5 == 0) now -= 5000;
      }
      if (gated_until >= 0 && step >= gated_until) {
        gated_until = -1;
        for (Driven* s : both) s->n.ctx.set_stage(kStageTraffic);
      }
      due = a.Turn(now);
      ASSERT_EQ(b.Turn(now), due) << "step " << step;
      ASSERT_EQ(a.sent.size(), b.sent.size())
          << "step " << step << FirstDifference(a.log->Bytes(), b.log->Bytes());
      ASSERT_EQ(a.received.calls(), b.received.calls()) << "step " << step;
    }
    EXPECT_EQ(a.sent, b.sent);
    EXPECT_EQ(a.log->Bytes(), b.log->Bytes());
    EXPECT_EQ(a.Entries(), b.Entries());
    for (auto counter : {&Stats::packets_resent, &Stats::sends_timed_out, &Stats::receipts_sent,
                         &Stats::progress_sent})
      EXPECT_EQ(Read(a.n.ctx.stats.*counter), Read(b.n.ctx.stats.*counter));
    EXPECT_GT(Read(a.n.ctx.stats.sends_timed_out), 0u) << "the run gives blocks up";
    EXPECT_GT(Read(a.n.ctx.stats.packets_resent), 0u) << "the run re-sends";
    std::set<uint32_t> told;
    size_t retold = 0;
    for (const FakeReceived::Call& call : a.received.calls())
      retold += !told.insert(call.id2).second;
    EXPECT_GT(retold, 0u) << "the run has failure entries refused and tried again";
    const uint64_t scheduled = a.n.send.walk_visits(), every = b.n.send.walk_visits();
    if (c.fast_resend) {
      // Every entry still waiting for a confirmation is looked at.
      EXPECT_LE(scheduled, every);
    } else {
      EXPECT_LT(scheduled * 2, every) << scheduled << " of " << every;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, ScheduleAgreesTest,
                         // Under FastResend reports come back within tens of milliseconds, so
                         // that the measured time-out is shorter than the resend intervals.
                         ::testing::Values(TrafficCase{"Client", false, kBurst, false, 300},
                                           TrafficCase{"Server", true, kBurst, false, 300},
                                           TrafficCase{"Window", false, 16, false, 300},
                                           TrafficCase{"ServerFastResend", true, 16, true, 40}),
                         [](const ::testing::TestParamInfo<TrafficCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace blockwire::testing

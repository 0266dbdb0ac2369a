// The send thread's decisions as plain functions over a record and a `now`
// tick: which pass an entry gets, when its resend falls due, whether it
// expired and what its client is told then, and which packets a pass sends.
// No queue, socket or thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "records.h"
#include "transport/pacing.h"
#include "transport/send_queue.h"

namespace blockwire::testing {
namespace {

// The expected values follow the unsigned difference now - pass_time, which stays right when the
// tick counter wraps. From 0xFFFFFE00 to 488 is 512 + 488 = 1000 ticks, still within the interval
// of 1000; at 489 it is 1001 and the resend falls due.
TEST(SendDecisions, ChoosePassAndTheResendTimeAroundTheWrap) {
  constexpr PassKind kNone = PassKind::kNone, kNow = PassKind::kOnDemand,
                     kResend = PassKind::kResend;
  struct Case {
    const char* name;
    // Tells a first pass from a later one, since a pass time of 0 is also a real tick: with the
    // flag false the entry goes at once, with it true tick 0 counts as the start of the interval.
    bool passed;
    bool news;
    uint32_t pass_time;
    // Zero outranks both the elapsed interval and news: with no packet missing there is no pass
    // and no due time.
    uint32_t outstanding;
    uint32_t now;
    PassKind pass;
    uint32_t due_in;  // ResendDueIn before the pass
  };
  const Case cases[] = {
      {"never passed", false, false, 0, 1, 5, kNow, 0},
      {"never passed, though its pass time reads 0 after a wrap", false, false, 0, 1, 0, kNow, 0},
      {"passed at tick 0", true, false, 0, 1, 500, kNone, 501},
      {"passed at tick 0, one past the interval", true, false, 0, 1, 1001, kResend, 0},
      {"a burst in flight, no news", true, false, 5000, 1, 5001, kNone, 1000},
      {"within the interval", true, false, 5000, 1, 6000, kNone, 1},
      {"one past the interval", true, false, 5000, 1, 6001, kResend, 0},
      {"news within the interval", true, true, 5000, 1, 5001, kNow, 0},
      {"nothing outstanding", true, false, 0, 0, 9000, kNone, kNeverDue},
      {"news with nothing outstanding", true, true, 5000, 0, 5001, kNone, kNeverDue},
      {"just before the wrap", true, false, 0xFFFFFF00, 1, 0xFFFFFF10, kNone, 985},
      {"across the wrap, within", true, false, 0xFFFFFE00, 1, 488, kNone, 1},
      {"across the wrap, past", true, false, 0xFFFFFE00, 1, 489, kResend, 0},
  };
  for (const Case& c : cases) {
    TBlockRec e;
    e.Kind = 'A';
    // The interval must be exceeded, not just reached, so the wait left is 1000 + 1 - elapsed: 16
    // ticks after the pass gives 985.
    e.ResendInterval = 1000;
    e.Passed = c.passed;
    e.News = c.news;
    e.PassTime = c.pass_time;
    e.Outstanding = c.outstanding;
    // The two results must agree: the wait is 0 in just those cases that get a pass. A thread that
    // sleeps for the wait then wakes on the first tick that resends, as 5001 + 1000 = 6001 does
    // for a pass at 5000.
    EXPECT_EQ(ChoosePass(e, c.now, e.ResendInterval), c.pass) << c.name;
    EXPECT_EQ(ResendDueIn(e, c.now, e.ResendInterval), c.due_in) << c.name;
  }
}

// Expiry needs more than kTimeout ticks since the last activity, again as an unsigned difference.
// Activity at 0xFFFFFFFF - 100 is 101 ticks before the wrap, so now = kTimeout - 101 is exactly at
// the limit and one tick more is past it.
TEST(SendDecisions, ExpiredAroundTheWrap) {
  constexpr uint32_t kTimeout = 120000;
  struct Case {
    const char* name;
    char kind;
    // An entry still waiting for its first pass does not expire, even with 0xFFFFFFFF ticks since
    // its activity time.
    bool passed;
    uint32_t activity;
    uint32_t now;
    bool expired;
  };
  const Case cases[] = {
      {"never passed", 'Q', false, 0, 0xFFFFFFFF, false},
      {"at the time-out", 'Q', true, 1000, 1000 + kTimeout, false},
      {"past the time-out", 'Q', true, 1000, 1000 + kTimeout + 1, true},
      {"reply past the time-out", 'A', true, 1000, 1000 + kTimeout + 1, true},
      {"receipt report is never given up", 'N', true, 1000, 1000 + kTimeout + 1, false},
      {"progress report is never given up", 'R', true, 1000, 1000 + kTimeout + 1, false},
      {"just before the wrap", 'Q', true, 0xFFFFFF00, 0xFFFFFF10, false},
      {"across the wrap, at the time-out", 'Q', true, 0xFFFFFFFF - 100, kTimeout - 101, false},
      {"across the wrap, past it", 'Q', true, 0xFFFFFFFF - 100, kTimeout - 100, true},
      {"now before the activity", 'A', true, 0xFFFF0000, 5, false},
      // Tick 0 comes once per wrap and is a time like any other.
      {"active at tick 0, at the time-out", 'Q', true, 0, kTimeout, false},
      {"active at tick 0, past the time-out", 'Q', true, 0, kTimeout + 1, true},
  };
  for (const Case& c : cases) {
    TBlockRec e;
    e.Kind = c.kind;
    e.Passed = c.passed;
    e.ActivityTime = c.activity;
    // Held at one missing packet, so kind, first pass and age alone decide the outcome.
    e.Outstanding = 1;
    EXPECT_EQ(Expired(e, c.now, kTimeout), c.expired) << c.name;
  }
}

// What the waiting client of an expired entry is told.
TEST(SendDecisions, ExpiryFailureSaysWhetherTheRequestWasConfirmed) {
  struct Case {
    const char* name;
    char kind;
    // One missing packet counts the same as none confirmed: YNY and NNN both give
    // kAbandonedUnacked.
    std::string status;
    bool released;  // confirmed whole: data and letters freed while it waits
    int32_t code;
  };
  const Case cases[] = {
      {"request with packets missing", kKindRequest, "YNY", false, kAbandonedUnacked},
      {"request with none confirmed", kKindRequest, "NNN", false, kAbandonedUnacked},
      {"request fully confirmed", kKindRequest, "YYY", false, kAbandonedUnanswered},
      {"request waiting for its reply", kKindRequest, "YYY", true, kAbandonedUnanswered},
      // No client waits on these.
      {"reply with packets missing", kKindReply, "YNY", false, 0},
      {"reply fully confirmed", kKindReply, "YYY", false, 0},
      {"receipt report", kKindReceipt, "NNN", false, 0},
      {"progress report", kKindProgress, "NNN", false, 0},
  };
  PeerRef peer = LonePeer();
  for (const Case& c : cases) {
    Record e = MakeRecord(*peer, c.kind, 3);
    ASSERT_TRUE(e);
    SetStatus(*e, c.status);
    // Comes after SetStatus because it frees the letters. The code must still be
    // kAbandonedUnanswered, so the answer cannot depend on reading them.
    if (c.released) ReleaseBlockData(e.get());
    EXPECT_EQ(ExpiryFailure(*e), c.code) << c.name;
  }
}

// The walk starts one past last_sent, wraps at the packet count and covers at most one round. With
// 12 packets and last_sent 9 it takes 10, 11, 0, 1, 2. A last_sent equal to the count must start
// at 0, where (12 + 1) % 12 would wrongly skip to 1.
TEST(SendDecisions, APassGoesRoundFromAfterTheLastSentAndStopsAfterABurst) {
  struct Case {
    const char* name;
    char kind;
    std::string status;
    uint32_t last_sent;  // the packet count when none went yet
    std::vector<uint32_t> sent;
  };
  const Case cases[] = {
      {"first pass: one burst", kKindReply, "NNNNNNNNNNNN", 12, {0, 1, 2, 3, 4}},
      {"round past the last packet", kKindReply, "NNNNNNNNNNNN", 9, {10, 11, 0, 1, 2}},
      {"after the last packet", kKindRequest, "NNNNNNNNNNNN", 11, {0, 1, 2, 3, 4}},
      {"confirmed ones skipped", kKindRequest, "YYNNYNNNNNNN", 12, {2, 3, 5, 6, 7}},
      {"fewer missing than a burst: each once", kKindReply, "YYYYYYNYYYYY", 9, {6}},
      {"all confirmed", kKindReply, "YYYYYYYYYYYY", 3, {}},
      {"a report goes whole whatever the burst", kKindReceipt, "NNNNNNN", 7, {0, 1, 2, 3, 4, 5, 6}},
  };
  PeerRef peer = LonePeer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record e = MakeRecord(*peer, c.kind, static_cast<uint32_t>(c.status.size()));
    ASSERT_TRUE(e);
    // The expected lists are written for bursts of five; another default would make them
    // meaningless, so the test stops here.
    ASSERT_EQ(e->Burst, 5);
    SetStatus(*e, c.status);
    e->LastSent = c.last_sent;
    std::vector<uint32_t> sent;
    // The callback leaves the status letters alone, so a lone missing packet stays missing during
    // the walk. It must still be handed over once, and the returned count must match the calls
    // made.
    EXPECT_EQ(ForEachPassPacket(*e, [&](uint32_t i) { sent.push_back(i); }), c.sent.size());
    EXPECT_EQ(sent, c.sent);
  }
}

}  // namespace
}  // namespace blockwire::testing

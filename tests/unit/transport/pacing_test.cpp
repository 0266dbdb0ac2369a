// Pacing decisions without sockets or threads: the resend time-out of an
// entry, the round-trip estimator, and the window of the optional settings
// driven pass by pass with made-up confirmations and ticks.
#include "transport/pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace blockwire {
namespace {

using Indices = std::vector<uint32_t>;

TEST(ResendTimeout, IntervalUnlessFastResendHasMeasuredThePath) {
  struct Case {
    const char* name;
    bool fast;
    bool measured;
    uint32_t srtt, rttvar;  // ms
    uint16_t timeouts;
    uint32_t want;
  };
  const Case cases[] = {
      {"protocol's pacing", false, true, 10, 2, 0, 500},
      {"fast, nothing measured yet", true, false, 0, 0, 0, 500},
      {"fast: srtt + 4 rttvar", true, true, 10, 2, 0, 18},
      {"at least 2 ms on a path under a tick", true, true, 0, 0, 0, 2},
      {"doubled after one time-out", true, true, 10, 2, 1, 36},
      {"doubled twice", true, true, 10, 2, 2, 72},
      {"never above the interval", true, true, 10, 2, 6, 500},
      {"a slow path is capped too", true, true, 900, 100, 0, 500},
  };
  for (const Case& c : cases) {
    TNetPeer peer;
    peer.Path.Measured = c.measured;
    peer.Path.Srtt8 = c.srtt * 8;
    peer.Path.Rttvar4 = c.rttvar * 4;
    TBlockRec e;
    e.Kind = 'A';
    e.ResendInterval = 500;
    e.Peer = &peer;
    e.Timeouts = c.timeouts;
    PacingSettings s;
    s.fast_resend = c.fast;
    s.send_window = c.fast ? 64 : 5;
    EXPECT_EQ(ResendTimeout(e, s), c.want) << c.name;
  }
}

TEST(RttEstimator, FirstSampleSetsThenGainsOfAnEighthAndAQuarter) {
  TPathEstimate p;
  AddRttSample(p, 40);
  EXPECT_TRUE(p.Measured);
  EXPECT_EQ(p.Srtt8, 40u * 8);
  EXPECT_EQ(p.Rttvar4, 20u * 4);  // half the first sample
  AddRttSample(p, 48);            // err 8: srtt 41, rttvar 20 + (8 - 20) / 4 = 17
  EXPECT_EQ(p.Srtt8, 41u * 8);
  EXPECT_EQ(p.Rttvar4, 17u * 4);
  for (int k = 0; k < 200; ++k) AddRttSample(p, 10);
  EXPECT_LE(p.Srtt8, 11u * 8) << "settles on a steady path";
  EXPECT_LE(p.Rttvar4, 4u);
}

// Drives one entry's window: `status` are its letters as the report side
// keeps them.
class Window {
 public:
  Window(uint32_t packets, uint16_t window, TPathEstimate path = {})
      : pace_(packets, window, path), status_(packets, 'N'), path_(path) {}

  Indices Pass(uint32_t now, bool resend = false, bool fast = true) {
    Indices sent;
    pace_.Pass(status_.data(), now, resend, fast, [&](uint32_t i) { sent.push_back(i); });
    return sent;
  }
  // The receiver confirmed these (a report).
  void Confirm(const Indices& is, uint32_t now) {
    Indices fresh;
    for (uint32_t i : is) {
      if (status_[i] == 'N') fresh.push_back(i);
      status_[i] = 'Y';
    }
    pace_.OnConfirmed(fresh, now, path_);
  }
  // The opening every window test starts from: two round trips of `dt`
  // each from tick 0, after which packets 0..14 are confirmed and cwnd is 20.
  void OpenToTwenty(uint32_t dt) {
    Pass(0);
    Confirm(Range(0, 5), dt);
    Pass(dt);
    Confirm(Range(5, 15), 2 * dt);
  }
  static Indices Range(uint32_t from, uint32_t to) {
    Indices r;
    for (uint32_t i = from; i < to; ++i) r.push_back(i);
    return r;
  }

  SendPacing pace_;
  std::vector<uint8_t> status_;
  TPathEstimate path_;
};

TEST(SendWindow, SlowStartDoublesPerRoundTripUpToTheSetting) {
  Window w(200, 32);
  EXPECT_EQ(w.Pass(0), Window::Range(0, 5)) << "one burst first";
  EXPECT_EQ(w.Pass(1), Indices{}) << "full window: nothing until a report";
  w.Confirm(Window::Range(0, 5), 10);
  EXPECT_EQ(w.pace_.cwnd(), 10u);
  EXPECT_EQ(w.Pass(10), Window::Range(5, 15));
  w.Confirm(Window::Range(5, 15), 20);
  EXPECT_EQ(w.Pass(20), Window::Range(15, 35));
  w.Confirm(Window::Range(15, 35), 30);
  EXPECT_EQ(w.pace_.cwnd(), 32u) << "capped by SendWindow";
  EXPECT_EQ(w.Pass(30).size(), 32u);
  EXPECT_TRUE(w.path_.Measured);
  EXPECT_EQ(w.path_.Srtt8 / 8, 10u) << "each report came 10 ms after its packets";
}

Indices Without(Indices v, const Indices& gone) {
  for (uint32_t g : gone) v.erase(std::remove(v.begin(), v.end(), g), v.end());
  return v;
}

TEST(SendWindow, AGapHalvesOnceAndFastResendSendsItBeforeNewPackets) {
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast resend" : "window only");
    Window w(100, 64);
    w.OpenToTwenty(5);  // no loss yet: fast resend or not makes no difference
    EXPECT_EQ(w.Pass(10, false, fast), Window::Range(15, 35));  // cwnd 20
    // 17 and 18 lost. The first report confirms packets of the same burst
    // only: overtaken on the way is not yet lost.
    w.Confirm({15, 16, 19, 20, 21}, 20);
    EXPECT_EQ(w.pace_.state(17), SendPacing::kInFlight);
    EXPECT_EQ(w.pace_.cwnd(), 25u);
    EXPECT_EQ(w.Pass(20, false, fast), Window::Range(35, 45)) << "the room the report made";
    // A later report confirms a packet sent after them: now they are lost.
    Indices later = Window::Range(22, 36);
    w.Confirm(later, 30);
    EXPECT_EQ(w.pace_.state(17), SendPacing::kLost);
    EXPECT_EQ(w.pace_.state(18), SendPacing::kLost);
    EXPECT_EQ(w.pace_.cwnd(), 12u) << "halved once for the two losses of one round trip";
    EXPECT_EQ(w.pace_.in_flight(), 9u) << "36..44, sent with 35, are not taken as lost";
    const Indices next = w.Pass(30, false, fast);
    if (fast) {
      EXPECT_EQ(next, (Indices{17, 18, 45}));
    } else {
      EXPECT_EQ(next, (Indices{45, 46, 47})) << "lost ones wait for the new ones";
    }
  }
}

TEST(SendWindow, LossesOfOneRoundTripCutOnceAndAvoidanceGrowsByOnePerWindow) {
  Window w(400, 64);
  w.OpenToTwenty(2);
  // A queue on the path: from here on the round trips are 4 ms and more.
  w.path_.MinRtt = 1;
  w.Pass(4);                       // 15..34, cwnd 20
  w.Confirm({15, 17, 18, 19}, 6);  // same burst: nothing lost yet, cwnd 24
  EXPECT_EQ(w.Pass(6), Window::Range(35, 43));
  w.Confirm(Without(Window::Range(17, 36), {20}), 10);  // 16 and 20 lost: one cut
  EXPECT_EQ(w.pace_.state(16), SendPacing::kLost);
  EXPECT_EQ(w.pace_.state(20), SendPacing::kLost);
  EXPECT_EQ(w.pace_.cwnd(), 12u);
  EXPECT_EQ(w.Pass(8), (Indices{16, 20, 43, 44, 45}));
  // 36 turns out lost as well, but it went before the cut: no second one.
  w.Confirm({37, 43}, 12);
  EXPECT_EQ(w.pace_.state(36), SendPacing::kLost);
  EXPECT_EQ(w.pace_.cwnd(), 12u);
  w.Confirm({16, 20, 38, 39, 40, 41, 42, 44, 45}, 13);
  ASSERT_EQ(w.pace_.in_flight(), 0u);
  // In avoidance now: cwnd confirmations make one packet more.
  const uint32_t before = w.pace_.cwnd();
  for (int round = 0; round < 3; ++round) {
    const Indices sent = w.Pass(20 + 10 * round);
    w.Confirm(sent, 25 + 10 * round);
  }
  EXPECT_GE(w.pace_.cwnd(), before + 2);
  EXPECT_LE(w.pace_.cwnd(), before + 3);
}

// A path that loses a packet now and then without any queue to show for it
// (its round trips stay at the least one) keeps its window: the loss is the
// path's own. Losses by the dozen in one round trip still halve it.
TEST(SendWindow, ALossWithoutAQueueKeepsTheWindowAndLossesByTheDozenHalveIt) {
  Window w(4000, 1024);
  w.OpenToTwenty(4);  // round trips of 4 ms: the least one, no queue
  ASSERT_FALSE(Queueing(w.path_));
  w.Pass(8);                             // 15..34
  w.Confirm(Window::Range(15, 20), 12);  // cwnd 25
  EXPECT_EQ(w.Pass(12), Window::Range(35, 45));
  Indices back = Without(Window::Range(21, 45), {});
  w.Confirm(back, 16);  // 20, sent 4 ms before 44, is lost
  EXPECT_EQ(w.pace_.state(20), SendPacing::kLost);
  EXPECT_FALSE(Queueing(w.path_));
  EXPECT_GT(w.pace_.cwnd(), 25u) << "a loss without a queue cut the window";
  // A round trip that loses one packet in three of those it sent.
  const Indices first = w.Pass(16);
  ASSERT_GE(first.size(), 30u);
  Indices kept;
  for (size_t k = 0; k < first.size(); ++k)
    if (k % 3 != 1) kept.push_back(first[k]);
  w.Confirm(kept, 20);
  const uint32_t before = w.pace_.cwnd();
  w.Confirm(w.Pass(20), 24);  // later sends come back: the gaps are losses
  EXPECT_EQ(w.pace_.state(first[1]), SendPacing::kLost);
  EXPECT_LE(w.pace_.cwnd(), before / 2 + 1) << "heavy loss did not cut the window";
  // With a queue (round trips well above the least one) one loss is enough.
  Window q(400, 64);
  q.OpenToTwenty(2);
  q.path_.MinRtt = 1;
  q.Pass(4);
  q.Confirm(Window::Range(15, 20), 6);
  q.Pass(6);
  q.Confirm(Without(Window::Range(21, 40), {}), 10);
  ASSERT_TRUE(Queueing(q.path_));
  EXPECT_EQ(q.pace_.state(20), SendPacing::kLost);
  EXPECT_LE(q.pace_.cwnd(), 13u);
}

// Request and reply: blocks to a peer follow one another, and each would
// otherwise spend its first round trips growing the window again.
TEST(SendWindow, NextBlockStartsWhereTheLastOneLeftTheWindow) {
  Window first(100, 64);
  first.OpenToTwenty(2);
  ASSERT_EQ(first.path_.Cwnd, 20u);
  Window next(100, 64, first.path_);
  EXPECT_EQ(next.Pass(10).size(), 20u);
  // A setting smaller than what the path had is still the limit.
  Window small(100, 8, first.path_);
  EXPECT_EQ(small.Pass(10).size(), 8u);
  // After a time-out the path is left with one burst.
  next.Pass(500, /*resend=*/true);
  next.pace_.SaveTo(next.path_);
  EXPECT_EQ(next.path_.Cwnd, 5u);
}

TEST(SendWindow, TimeOutTakesTheFlightAsLostAndStartsAgainFromOneBurst) {
  Window w(100, 64);
  w.OpenToTwenty(5);
  w.Pass(10);  // 15..34 in flight, none comes back
  const Indices resent = w.Pass(500, /*resend=*/true, /*fast=*/false);
  EXPECT_EQ(resent, Window::Range(15, 20)) << "lowest first, one burst";
  EXPECT_EQ(w.pace_.cwnd(), 5u);
  EXPECT_EQ(w.pace_.ssthresh(), 10u);
  // Karn: a packet sent twice gives no round trip.
  const uint32_t srtt_before = w.path_.Srtt8;
  w.Confirm({19}, 900);
  EXPECT_EQ(w.path_.Srtt8, srtt_before);
}

TEST(SendWindow, ConfirmedPacketsAreNeverSentAgainAndTheFlightEnds) {
  Window w(12, 64);
  w.Pass(0);
  w.Confirm({0, 1, 2, 3, 4}, 2);
  const Indices second = w.Pass(2);
  EXPECT_EQ(second, Window::Range(5, 12)) << "the window has room for the rest";
  w.Confirm({5, 6, 8, 9, 10, 11}, 4);  // 7 missing, but overtaken within its burst
  EXPECT_EQ(w.Pass(4), Indices{}) << "nothing new to send, nothing known lost";
  EXPECT_EQ(w.Pass(9, true), Indices{7}) << "the resend time-out sends what is missing";
  w.Confirm({7}, 11);
  EXPECT_EQ(w.Pass(11), Indices{});
  EXPECT_EQ(w.Pass(400, true), Indices{}) << "a resend time-out with nothing left sends nothing";
  EXPECT_EQ(w.pace_.in_flight(), 0u);
}

}  // namespace
}  // namespace blockwire

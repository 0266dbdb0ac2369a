// Pacing decisions without sockets or threads: the resend time-out of an
// entry, the round-trip estimator, and the window of the optional settings
// driven pass by pass with made-up confirmations and ticks.
#include "transport/pacing.h"

#include <gtest/gtest.h>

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
  Window(uint32_t packets, uint16_t window) : pace_(packets, window), status_(packets, 'N') {}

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

TEST(SendWindow, AGapHalvesOnceAndFastResendSendsItBeforeNewPackets) {
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast resend" : "window only");
    Window w(100, 64);
    w.Pass(0, false, fast);
    w.Confirm(Window::Range(0, 5), 5);
    w.Pass(5, false, fast);  // 5..14 in flight, cwnd 10
    w.Confirm(Window::Range(5, 15), 10);
    EXPECT_EQ(w.Pass(10, false, fast), Window::Range(15, 35));  // cwnd 20
    // 17 and 18 were lost; a report confirms what went after them.
    Indices got = Window::Range(15, 35);
    got.erase(got.begin() + 2, got.begin() + 4);
    w.Confirm(got, 20);
    EXPECT_EQ(w.pace_.cwnd(), 10u) << "halved once for the two losses of one round trip";
    EXPECT_EQ(w.pace_.state(17), SendPacing::kLost);
    EXPECT_EQ(w.pace_.in_flight(), 0u);
    const Indices next = w.Pass(20, false, fast);
    ASSERT_EQ(next.size(), 10u);
    if (fast) {
      EXPECT_EQ(next[0], 17u);
      EXPECT_EQ(next[1], 18u);
      EXPECT_EQ(next[2], 35u);
    } else {
      EXPECT_EQ(next, Window::Range(35, 45)) << "lost ones wait for the new ones";
    }
  }
}

TEST(SendWindow, LossesOfOneRoundTripCutOnceAndAvoidanceGrowsByOnePerWindow) {
  Window w(400, 64);
  w.Pass(0);
  w.Confirm(Window::Range(0, 5), 1);
  w.Pass(1);
  w.Confirm(Window::Range(5, 15), 2);
  w.Pass(2);  // 15..34
  w.Confirm({15, 17, 18, 19}, 3);  // 16 lost: 20 -> 10
  EXPECT_EQ(w.pace_.cwnd(), 10u);
  w.Confirm({21, 22}, 4);  // 20 lost as well, sent before the cut: no second cut
  EXPECT_EQ(w.pace_.cwnd(), 10u);
  w.Confirm(Window::Range(23, 35), 5);
  // In avoidance now: cwnd confirmations make one packet more.
  const uint32_t before = w.pace_.cwnd();
  uint32_t confirmed = 0;
  for (int round = 0; round < 3; ++round) {
    const Indices sent = w.Pass(10 + round);
    w.Confirm(sent, 11 + round);
    confirmed += static_cast<uint32_t>(sent.size());
  }
  EXPECT_GE(w.pace_.cwnd(), before + 2);
  EXPECT_LE(w.pace_.cwnd(), before + 3) << "after " << confirmed << " confirmations";
}

TEST(SendWindow, TimeOutTakesTheFlightAsLostAndStartsAgainFromOneBurst) {
  Window w(100, 64);
  w.Pass(0);
  w.Confirm(Window::Range(0, 5), 5);
  w.Pass(5);
  w.Confirm(Window::Range(5, 15), 10);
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
  w.Confirm({0, 1, 2, 3, 4}, 1);
  const Indices second = w.Pass(1);
  EXPECT_EQ(second, Window::Range(5, 12)) << "the window has room for the rest";
  w.Confirm({5, 6, 8, 9, 10, 11}, 2);  // 7 lost
  EXPECT_EQ(w.Pass(2), Indices{7});
  w.Confirm({7}, 3);
  EXPECT_EQ(w.Pass(3), Indices{});
  EXPECT_EQ(w.Pass(400, true), Indices{}) << "a resend time-out with nothing left sends nothing";
  EXPECT_EQ(w.pace_.in_flight(), 0u);
}

}  // namespace
}  // namespace blockwire

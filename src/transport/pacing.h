// Pacing: when an entry of the send queue gets a pass, how long it waits
// before its unconfirmed packets go again, and (with the optional window
// settings) which packets a pass sends and how many may be in flight.
//
// Everything here is a plain function of an entry, the news about it and a
// `now` tick; the send walk and the report handler call them with the send
// queue's lock held, which guards every field they touch (the entry, its
// SendPacing and the peer's TPathEstimate).
//
// Default settings keep the protocol's pacing: a pass sends up to Burst
// packets going round from the one after the last sent, and unconfirmed
// packets go again once ResendInterval has passed. What changed from a pass
// on every wake-up is only *when*: an entry gets a pass when it never had
// one, when a report about it arrived since its last pass, or when its
// resend time has come; one with a burst in flight and no news waits.
//
// The window settings (SendWindow above the burst, or FastResend) keep a
// congestion window per entry that starts at one burst (or where the last
// block to the peer left it) and doubles per round trip while the path
// shows no queue (Queueing): a loss then is the path's own and cuts nothing,
// unless a round trip loses more than one packet in kHeavyLossShare. With a
// queue the window grows by one packet per round trip after the first loss
// and halves on a loss (Reno's rule). A packet is taken as lost when a
// report confirms one sent clearly (a quarter of a round trip) after it.
// FastResend also measures
// the round trip to each peer (RFC 6298's estimator) for the resend time, and
// sends lost packets again before new ones.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "support/context.h"
#include "transport/block_rec.h"

namespace blockwire {

enum class PassKind : uint8_t {
  kNone,      // nothing to do now
  kOnDemand,  // first pass, or news (a report) since the last one
  kResend,    // the resend time ran out without news
};

// The choice of a wake-up for one entry. `resend_after` is the entry's
// resend time-out (ResendTimeout below).
PassKind ChoosePass(const TBlockRec& e, uint32_t now, uint32_t resend_after);

// Milliseconds from `now` until the entry is due for a resend; kNeverDue
// when nothing of it is waiting for a confirmation.
constexpr uint32_t kNeverDue = 0xFFFFFFFFu;
uint32_t ResendDueIn(const TBlockRec& e, uint32_t now, uint32_t resend_after);

// The resend time-out of an entry: its ResendInterval, or with FastResend and
// a measured path the peer's smoothed round trip plus four times its
// variation (at least kMinResendMs), doubled for each time-out in a row and
// never above ResendInterval.
constexpr uint32_t kMinResendMs = 2;
uint32_t ResendTimeout(const TBlockRec& e, const PacingSettings& s);

// One round-trip sample into the peer's estimator.
void AddRttSample(TPathEstimate& p, uint32_t sample_ms);
// Whether the latest round trip is well above the least one (by a quarter,
// and at least kQueueSlackMs for the tick's own jitter): a queue builds on
// the path. True until a sample came.
constexpr uint32_t kQueueSlackMs = 2;
bool Queueing(const TPathEstimate& p);
// Losses of one round trip that count as the path being full even without
// a queue to show for it: at least this many, and more than one packet in
// kHeavyLossShare of those the round trip sent.
constexpr uint32_t kHeavyLossAtLeast = 4;
constexpr uint32_t kHeavyLossShare = 8;

// The most a new block starts with, whatever the path's last window was:
// its first burst goes out at once, and a burst much larger than this
// overflows the receiver's socket buffers before its reports can pace it.
constexpr uint32_t kRestartWindow = 256;

// Per-packet send state of a windowed entry.
class SendPacing {
 public:
  enum State : uint8_t { kUnsent, kInFlight, kLost, kDone };

  // Starts from the window the path's last block ended with, if any.
  SendPacing(uint32_t packets, uint16_t window, const TPathEstimate& path);

  // Calls send(i) for each packet this pass may send now, at most the room
  // in the congestion window: lost packets first with fast_resend, then new
  // ones in order, then (without fast_resend) lost ones. A resend pass first
  // takes everything in flight as lost and restarts the window. Returns how
  // many it sent.
  template <class F>
  uint32_t Pass(const uint8_t* status, uint32_t now, bool resend, bool fast_resend, F&& send);

  // A report confirmed these packets (newly confirmed, in any order); `now`
  // is its arrival. Updates flight, the window and, for a packet sent only
  // once, the round-trip estimate.
  void OnConfirmed(const std::vector<uint32_t>& indices, uint32_t now, TPathEstimate& path);

  uint32_t cwnd() const { return cwnd_; }
  uint32_t ssthresh() const { return ssthresh_; }
  uint32_t in_flight() const { return in_flight_; }
  State state(uint32_t i) const { return static_cast<State>(state_[i]); }
  // Leaves the window with the path for the next block.
  void SaveTo(TPathEstimate& path) const {
    path.Cwnd = cwnd_;
    path.Ssthresh = ssthresh_;
  }

 private:
  void Sent(uint32_t i, uint32_t now);
  void TimeOut();
  void CutWindow();

  struct Flight {
    uint32_t index;
    uint32_t seq;
  };
  std::vector<uint8_t> state_;
  std::vector<uint8_t> sends_;     // how often each packet went (saturates)
  std::vector<uint32_t> seq_;      // send order of each packet's latest send
  std::vector<uint32_t> sent_at_;  // tick of each packet's latest send
  std::deque<Flight> flight_;      // sends in order; stale items are skipped
  std::deque<uint32_t> lost_;      // lost packets to send again, oldest first
  uint32_t next_new_ = 0;
  uint32_t next_seq_ = 1;
  uint32_t in_flight_ = 0;
  uint32_t cwnd_;
  uint32_t ssthresh_;
  uint32_t window_;
  uint32_t acked_ = 0;         // confirmations towards the next +1 in avoidance
  uint32_t recovery_seq_ = 0;  // losses of packets sent before this cut no more
  // The current round trip: it ends once a packet sent from here on is
  // confirmed; what it lost and what it delivered so far.
  uint32_t round_end_seq_ = 0;
  uint32_t round_lost_ = 0;
  uint32_t round_confirmed_ = 0;
};

template <class F>
uint32_t SendPacing::Pass(const uint8_t* status, uint32_t now, bool resend, bool fast_resend,
                          F&& send) {
  if (resend) TimeOut();
  uint32_t sent = 0;
  auto room = [&] { return in_flight_ < cwnd_; };
  auto send_lost = [&] {
    while (room() && !lost_.empty()) {
      const uint32_t i = lost_.front();
      lost_.pop_front();
      if (state_[i] != kLost || status[i] == 'Y') continue;
      Sent(i, now);
      send(i);
      ++sent;
    }
  };
  // A time-out repairs before it goes on, whatever the setting.
  if (fast_resend || resend) send_lost();
  const auto n = static_cast<uint32_t>(state_.size());
  while (room() && next_new_ < n) {
    const uint32_t i = next_new_++;
    if (status[i] == 'Y') continue;
    Sent(i, now);
    send(i);
    ++sent;
  }
  send_lost();
  return sent;
}

}  // namespace blockwire

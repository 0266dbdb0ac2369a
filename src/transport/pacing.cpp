#include "transport/pacing.h"

#include <algorithm>

namespace blockwire {

PassKind ChoosePass(const TBlockRec& e, uint32_t now, uint32_t resend_after) {
  if (e.Outstanding == 0) return PassKind::kNone;
  if (!e.Passed || e.News) return PassKind::kOnDemand;
  if (now - e.PassTime > resend_after) return PassKind::kResend;
  return PassKind::kNone;
}

uint32_t ResendDueIn(const TBlockRec& e, uint32_t now, uint32_t resend_after) {
  if (e.Outstanding == 0) return kNeverDue;
  if (ChoosePass(e, now, resend_after) != PassKind::kNone) return 0;
  // Not due yet: due once more than resend_after has passed since PassTime.
  return resend_after - (now - e.PassTime) + 1;
}

uint32_t ResendTimeout(const TBlockRec& e, const PacingSettings& s) {
  const uint32_t cap = e.ResendInterval;
  if (!s.fast_resend || !e.Peer || !e.Peer->Path.Measured) return cap;
  const TPathEstimate& p = e.Peer->Path;
  // Srtt8/8 + 4 * Rttvar4/4, rounded up so that a path under a tick still
  // waits a tick.
  uint64_t rto = (p.Srtt8 + 7) / 8 + p.Rttvar4;
  rto = std::max<uint64_t>(rto, kMinResendMs);
  for (uint16_t k = 0; k < e.Timeouts && rto < cap; ++k) rto *= 2;
  return static_cast<uint32_t>(std::min<uint64_t>(rto, cap));
}

bool Queueing(const TPathEstimate& p) {
  if (!p.MinRtt) return true;
  return p.LastRtt > p.MinRtt + std::max<uint32_t>(p.MinRtt / 4, kQueueSlackMs);
}

void AddRttSample(TPathEstimate& p, uint32_t r) {
  p.LastRtt = r;
  if (!p.MinRtt || r < p.MinRtt) p.MinRtt = std::max<uint32_t>(r, 1);
  // Fixed point as the classic estimator keeps it: Srtt8 = 8 * srtt,
  // Rttvar4 = 4 * rttvar; gains 1/8 and 1/4.
  if (!p.Measured) {
    p.Srtt8 = r * 8;
    p.Rttvar4 = r * 2;
    p.Measured = true;
    return;
  }
  // Floor shifts, so that a steady path pulls both down to it instead of
  // leaving them stuck a few units above, as truncation towards zero would.
  const int64_t err = static_cast<int64_t>(r) * 8 - p.Srtt8;
  const int64_t srtt = static_cast<int64_t>(p.Srtt8) + (err >> 3);
  const int64_t dev = (err < 0 ? -err : err) / 2;  // |r - srtt| in the x4 scale
  const int64_t var = static_cast<int64_t>(p.Rttvar4) + ((dev - p.Rttvar4) >> 2);
  p.Srtt8 = static_cast<uint32_t>(std::max<int64_t>(srtt, 0));
  p.Rttvar4 = static_cast<uint32_t>(std::max<int64_t>(var, 0));
}

SendPacing::SendPacing(uint32_t packets, uint16_t window, const TPathEstimate& path)
    : state_(packets, kUnsent),
      sends_(packets, 0),
      seq_(packets, 0),
      sent_at_(packets, 0),
      cwnd_(std::clamp<uint32_t>(std::min(path.Cwnd, kRestartWindow), kBurst,
                                 std::max<uint32_t>(window, kBurst))),
      ssthresh_(path.Ssthresh ? std::clamp<uint32_t>(path.Ssthresh, kBurst, window) : window),
      window_(window) {}

void SendPacing::Sent(uint32_t i, uint32_t now) {
  if (state_[i] != kInFlight) ++in_flight_;
  state_[i] = kInFlight;
  if (sends_[i] < 255) ++sends_[i];
  seq_[i] = next_seq_++;
  sent_at_[i] = now;
  flight_.push_back(Flight{i, seq_[i]});
}

void SendPacing::CutWindow() {
  ssthresh_ = std::max<uint32_t>(cwnd_ / 2, kBurst);
  cwnd_ = ssthresh_;
  acked_ = 0;
  // One cut per round trip: what was sent before this is of the same loss.
  recovery_seq_ = next_seq_;
}

void SendPacing::TimeOut() {
  // Nothing came back in time: everything in flight counts as lost, and the
  // window starts again from one burst.
  for (const Flight& f : flight_) {
    if (state_[f.index] == kInFlight && seq_[f.index] == f.seq) {
      state_[f.index] = kLost;
      lost_.push_back(f.index);
    }
  }
  flight_.clear();
  in_flight_ = 0;
  ssthresh_ = std::max<uint32_t>(cwnd_ / 2, kBurst);
  cwnd_ = kBurst;
  acked_ = 0;
  recovery_seq_ = next_seq_;
  // Lowest first: the receiver's gaps are filled in order.
  std::sort(lost_.begin(), lost_.end());
}

void SendPacing::OnConfirmed(const std::vector<uint32_t>& indices, uint32_t now,
                             TPathEstimate& path) {
  uint32_t newest_seq = 0;
  uint32_t newest = 0;
  uint32_t confirmed = 0;
  uint32_t lost_now = 0;
  for (uint32_t i : indices) {
    if (i >= state_.size() || state_[i] == kDone) continue;
    if (state_[i] == kInFlight) --in_flight_;
    state_[i] = kDone;
    ++confirmed;
    if (seq_[i] > newest_seq) {
      newest_seq = seq_[i];
      newest = i;
    }
  }
  if (confirmed == 0 || newest_seq == 0) return;
  // Karn: a packet sent more than once cannot tell which send came back.
  if (sends_[newest] == 1) AddRttSample(path, now - sent_at_[newest]);

  // What is still in flight and went out clearly before the newest confirmed
  // packet was lost. "Clearly": at least a quarter of a round trip (and a
  // tick) earlier, since datagrams of one burst are overtaken on the way in
  // all the time (they come in on several sockets, which the receiver reads
  // lowest first), and taking that for loss would halve the window for
  // nothing.
  const uint32_t reorder = std::max<uint32_t>(1, path.Measured ? path.Srtt8 / 32 : 1);
  const uint32_t newest_at = sent_at_[newest];
  bool loss = false;
  while (!flight_.empty()) {
    const Flight f = flight_.front();
    if (state_[f.index] != kInFlight || seq_[f.index] != f.seq) {
      flight_.pop_front();
      continue;
    }
    if (f.seq >= newest_seq || newest_at - sent_at_[f.index] < reorder) break;
    flight_.pop_front();
    state_[f.index] = kLost;
    --in_flight_;
    lost_.push_back(f.index);
    ++lost_now;
    if (f.seq >= recovery_seq_) loss = true;
  }
  // The losses of this round trip against what it delivered.
  round_lost_ += lost_now;
  round_confirmed_ += confirmed;
  const bool heavy = round_lost_ >= kHeavyLossAtLeast &&
                     round_lost_ * kHeavyLossShare > round_lost_ + round_confirmed_;
  if (newest_seq >= round_end_seq_) {
    round_end_seq_ = next_seq_;
    round_lost_ = round_confirmed_ = 0;
  }
  // A loss while the path shows no queue, and of a few packets in a round
  // trip, is the path's own (a radio link, a noisy line), not a sign that
  // it is full: the window stays. With a queue, or when losses come by the
  // dozen, it is halved as Reno does.
  if (loss && (Queueing(path) || heavy)) {
    CutWindow();
    SaveTo(path);
    return;
  }
  if (loss) recovery_seq_ = next_seq_;
  if (!Queueing(path)) {
    // Nothing queues: the path takes more, as fast as in the first rounds.
    cwnd_ = std::min(cwnd_ + confirmed, window_);
  } else if (cwnd_ < ssthresh_) {
    cwnd_ = std::min(cwnd_ + confirmed, std::min(ssthresh_, window_));
  } else {
    acked_ += confirmed;
    while (acked_ >= cwnd_ && cwnd_ < window_) {
      acked_ -= cwnd_;
      ++cwnd_;
    }
    if (cwnd_ >= window_) acked_ = 0;
  }
  SaveTo(path);
}

}  // namespace blockwire

#include "transport/reports.h"

#include <cstring>

#include "transport/datagram.h"

namespace blockwire {

bool ReportIntake::Lock() {
  return LockList(send_.list(), platform::CurrentThreadId(), ctx_.timings.lock_wait_ms) == 0;
}

TMonoNode<TBlockRec>* ReportIntake::Find(uint32_t key, TMonoNode<TBlockRec>** prev) {
  return send_.Find(key, prev);
}

int ReportIntake::OnReceiptReport(const uint8_t* report, uint32_t size, uint16_t peer_id,
                                 uint16_t ref) {
  const uint32_t key = MakeBlockKey(peer_id, ref);
  if (!Lock()) return -1;
  int r = -1;
  TMonoNode<TBlockRec>* prev;
  if (TMonoNode<TBlockRec>* n = Find(key, &prev)) {
    r = ApplyReceiptReport(report, size, n, prev);
  } else if (ctx_.log.event()) {
    LogLine(ctx_.log).Text("ПЗ(неизв) ").UNum(key).UNum(ctx_.Now()).End(" ");
  }
  Unlock();
  return r;
}

ReportOutcome ApplyReceipt(TBlockRec& e, const uint8_t* report, uint32_t size, uint32_t now,
                           std::vector<uint32_t>& confirmed) {
  if (!IsRetained(e.Kind)) return ReportOutcome::kIgnored;
  e.ActivityTime = now;
  if (e.Outstanding == 0) return ReportOutcome::kAllDelivered;
  uint32_t marked;
  if (e.Pace) {
    // The window wants to know which packets, for its flight and its round
    // trips; "O" reads as every packet.
    confirmed.clear();
    marked = MarkReceivedRunsEach(report, size, e.Status, e.PacketCount,
                                  [&](uint32_t i) { confirmed.push_back(i); });
    e.Pace->OnConfirmed(confirmed, now, e.Peer->Path);
  } else if (size == 1 && report[0] == 'O') {
    // Only the packets still missing count: with 8 packets and 5 outstanding, "O" gives marked = 5
    // and Outstanding drops to 0.
    marked = e.Outstanding;
    std::memset(e.Status, 'Y', e.PacketCount);
  } else {
    marked = MarkReceivedRuns(report, size, e.Status, e.PacketCount);
  }
  e.Outstanding -= marked;
  // A report that confirms nothing new does not reset the time-out count, though it has already
  // refreshed ActivityTime.
  if (marked) e.Timeouts = 0;
  if (e.Outstanding == 0) return ReportOutcome::kAllDelivered;
  e.News = true;
  return ReportOutcome::kMore;
}

ReportOutcome ApplyProgress(TBlockRec& e, uint32_t now) {
  if (e.Kind != kKindRequest) return ReportOutcome::kIgnored;
  e.ActivityTime = now;
  e.News = true;
  // The server reports only on a request it holds complete.
  if (e.Outstanding == 0) return ReportOutcome::kAlive;
  // Progress stands in for a lost receipt: packets not yet confirmed are marked as arrived, so
  // they are not resent.
  std::memset(e.Status, 'Y', e.PacketCount);
  e.Outstanding = 0;
  return ReportOutcome::kAllDelivered;
}

Delivered WhenAllDelivered(const TBlockRec& e) {
  if (e.Kind == kKindRequest) return Delivered::kReleaseData;
  // A peer that exists only for this exchange (a sender's provisional
  // record, a client that unregisters) ends with its reply.
  return e.Peer->RegMark.load() != 'Y' ? Delivered::kRemoveEntryAndPeer : Delivered::kRemoveEntry;
}

int ReportIntake::ApplyReceiptReport(const uint8_t* report, uint32_t size,
                                    TMonoNode<TBlockRec>* node, TMonoNode<TBlockRec>* prev) {
  TBlockRec& e = *node->Item;
  if (!IsRetained(e.Kind)) return -1;
  const uint32_t now = ctx_.Now();
  if (ctx_.log.event()) LogLine(ctx_.log).Text("ПЗ ").UNum(e.Key).UNum(now).End(" ");
  if (e.Peer) e.Peer->Heard.store(true, std::memory_order_relaxed);
  switch (ApplyReceipt(e, report, size, now, confirmed_)) {
    case ReportOutcome::kMore:
      return send_.SendNews(e) ? 1 : -1;
    case ReportOutcome::kAllDelivered:
      AllDelivered(node, prev);
      break;
    case ReportOutcome::kIgnored:
    case ReportOutcome::kAlive:
      break;
  }
  return -1;
}

void ReportIntake::AllDelivered(TMonoNode<TBlockRec>* node, TMonoNode<TBlockRec>* prev) {
  TBlockRec* e = node->Item;
  if (ctx_.log.event()) LogLine(ctx_.log).Text("ВсеД ").UNum(e->Key).End(" ");
  switch (WhenAllDelivered(*e)) {
    case Delivered::kRemoveEntryAndPeer:
      peers_.RemovePeer(e->Peer->Id);
      send_.RemoveSentBlock(node, prev);
      break;
    case Delivered::kRemoveEntry:
      send_.RemoveSentBlock(node, prev);
      break;
    case Delivered::kReleaseData:
      ReleaseBlockData(e);
      send_.Reschedule(*e);
      break;
  }
}

void ReportIntake::OnProgressReport(const uint8_t*, uint32_t, uint16_t peer_id, uint16_t ref) {
  const uint32_t key = MakeBlockKey(peer_id, ref);
  if (!Lock()) return;
  TMonoNode<TBlockRec>* prev;
  if (TMonoNode<TBlockRec>* n = Find(key, &prev)) {
    const ReportOutcome r = ApplyProgress(*n->Item, ctx_.Now());
    if (r != ReportOutcome::kIgnored && ctx_.log.event())
      LogLine(ctx_.log).Text("Получ. % вып. работ для блока Id").UNum(key).End(" ");
    if (r == ReportOutcome::kAllDelivered) AllDelivered(n, prev);
    if (r == ReportOutcome::kAlive) send_.Reschedule(*n->Item);
  }
  Unlock();
}

int ReportIntake::TakeRequestForReply(uint16_t peer_id, uint16_t ref) {
  const uint32_t key = MakeBlockKey(peer_id, ref);
  if (!Lock()) return -1;
  TMonoNode<TBlockRec>* prev = nullptr;
  TMonoNode<TBlockRec>* found = send_.FindIf(
      key, &prev, [](const TBlockRec* b) { return b->Kind == kKindRequest; });
  int r = -1;
  if (found) {
    send_.RemoveSentBlock(found, prev);
    r = 1;
  }
  Unlock();
  return r;
}

void ReportIntake::TouchSentBlock(uint16_t peer_id, uint16_t ref) {
  const uint32_t key = MakeBlockKey(peer_id, ref);
  if (!Lock()) return;
  TMonoNode<TBlockRec>* prev;
  if (TMonoNode<TBlockRec>* n = Find(key, &prev)) {
    n->Item->ActivityTime = ctx_.Now();
    send_.Reschedule(*n->Item);
  }
  Unlock();
}

}  // namespace blockwire

#include "transport/reports.h"

#include <cstring>

#include "transport/datagram.h"

namespace blockwire {

bool SendReports::Lock() {
  return LockList(send_.list(), platform::CurrentThreadId(), ctx_.timings.lock_wait_ms) == 0;
}

TMonoNode<TBlockRec>* SendReports::Find(uint32_t key, TMonoNode<TBlockRec>** prev) {
  TMonoNode<TBlockRec>* found = nullptr;
  if (send_.list()->List.FindInList([key](TBlockRec* r) { return r->Key == key; }, &found,
                                    prev) == 1)
    return found;
  return nullptr;
}

int SendReports::OnReceiptReport(const uint8_t* report, uint32_t size, uint16_t peer_id,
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

int SendReports::ApplyReceiptReport(const uint8_t* report, uint32_t size,
                                    TMonoNode<TBlockRec>* node, TMonoNode<TBlockRec>* prev) {
  TBlockRec& e = *node->Item;
  if (!IsRetained(e.Kind)) return -1;
  const uint32_t now = ctx_.Now();
  if (ctx_.log.event()) LogLine(ctx_.log).Text("ПЗ ").UNum(e.Key).UNum(now).End(" ");
  e.ActivityTime = now;
  if (e.Outstanding != 0) {
    uint32_t marked;
    if (e.Pace) {
      // The window wants to know which packets, for its flight and its
      // round trips; "O" reads as every packet.
      confirmed_.clear();
      marked = MarkReceivedRunsEach(report, size, e.Status, e.PacketCount,
                                    [this](uint32_t i) { confirmed_.push_back(i); });
      e.Pace->OnConfirmed(confirmed_, now, e.Peer->Path);
    } else if (size == 1 && report[0] == 'O') {
      marked = e.Outstanding;
      std::memset(e.Status, 'Y', e.PacketCount);
    } else {
      marked = MarkReceivedRuns(report, size, e.Status, e.PacketCount);
    }
    e.Outstanding -= marked;
    if (marked) e.Timeouts = 0;
    if (e.Outstanding != 0) {
      e.News = true;
      return send_.Wake() ? 1 : -1;
    }
  }
  AllDelivered(node, prev);
  return -1;
}

void SendReports::AllDelivered(TMonoNode<TBlockRec>* node, TMonoNode<TBlockRec>* prev) {
  TBlockRec* e = node->Item;
  if (ctx_.log.event()) LogLine(ctx_.log).Text("ВсеД ").UNum(e->Key).End(" ");
  if (e->Kind == kKindReply) {
    // A peer that exists only for this exchange (a sender's provisional
    // record, a client that unregisters) ends with its reply.
    if (e->Peer->RegMark.load() != 'Y') peers_.RemovePeer(e->Peer->Id);
    send_.RemoveSentBlock(node, prev);
  } else if (e->Kind == kKindRequest) {
    ReleaseBlockData(e);
  }
}

void SendReports::OnProgressReport(const uint8_t*, uint32_t, uint16_t peer_id, uint16_t ref) {
  const uint32_t key = MakeBlockKey(peer_id, ref);
  if (!Lock()) return;
  TMonoNode<TBlockRec>* prev;
  TMonoNode<TBlockRec>* n = Find(key, &prev);
  if (n && n->Item->Kind == kKindRequest) {
    TBlockRec& e = *n->Item;
    e.ActivityTime = ctx_.Now();
    e.News = true;
    if (ctx_.log.event())
      LogLine(ctx_.log).Text("Получ. % вып. работ для блока Id").UNum(key).End(" ");
    // The server reports only on a request it holds complete.
    if (e.Outstanding != 0) {
      std::memset(e.Status, 'Y', e.PacketCount);
      e.Outstanding = 0;
      AllDelivered(n, prev);
    }
  }
  Unlock();
}

int SendReports::TakeRequestForReply(uint16_t peer_id, uint16_t ref) {
  const uint32_t key = MakeBlockKey(peer_id, ref);
  if (!Lock()) return -1;
  TMonoNode<TBlockRec>* found = nullptr;
  TMonoNode<TBlockRec>* prev = nullptr;
  int r = -1;
  if (send_.list()->List.FindInList(
          [key](TBlockRec* b) { return b->Key == key && b->Kind == kKindRequest; }, &found,
          &prev) == 1) {
    send_.RemoveSentBlock(found, prev);
    r = 1;
  }
  Unlock();
  return r;
}

void SendReports::TouchSentBlock(uint16_t peer_id, uint16_t ref) {
  const uint32_t key = MakeBlockKey(peer_id, ref);
  if (!Lock()) return;
  TMonoNode<TBlockRec>* prev;
  if (TMonoNode<TBlockRec>* n = Find(key, &prev)) n->Item->ActivityTime = ctx_.Now();
  Unlock();
}

}  // namespace blockwire

#include "transport/assembly.h"

#include <cstring>

namespace blockwire {

StoreResult StorePacketData(TBlockRec& e, char kind, uint32_t index, const uint8_t* payload,
                            uint32_t payload_len, uint32_t now) {
  if (kind != e.Kind) return StoreResult::kRejected;
  e.ActivityTime = now;
  if (index >= e.PacketCount) return StoreResult::kRejected;
  if (payload_len != PacketPayload(e.Size, e.Kind, index)) return StoreResult::kRejected;
  ++e.SinceReport;
  if (e.Status[index] == 'Y') return StoreResult::kRepeat;
  e.Status[index] = 'Y';
  --e.Outstanding;
  std::memcpy(e.Data + static_cast<size_t>(index) * MaxPayload(e.Kind), payload, payload_len);
  return e.Outstanding == 0 ? StoreResult::kCompleted : StoreResult::kStored;
}

bool AssemblyQueue::Create(const std::string& prefix) {
  list_ = NewLockedList<TBlockRec>(prefix + "OutLockBuildThr");
  return list_ != nullptr;
}

TMonoNode<TBlockRec>* AssemblyQueue::Find(uint32_t key, TMonoNode<TBlockRec>** prev) {
  TMonoNode<TBlockRec>* found = nullptr;
  if (list_->List.FindInList([key](TBlockRec* r) { return r->Key == key; }, &found, prev) == 1)
    return found;
  return nullptr;
}

TBlockRec* AssemblyQueue::AddAssembly(const DatagramHeader& h, TNetPeer& peer) {
  const bool stranger = peer.RegMark.load() == 'N';
  if (stranger && !strangers_.Claim(h.Size)) return nullptr;
  // Made first: a reply whose request was taken off must not then be lost
  // for want of memory (its client would wait for nothing).
  TBlockRec* rec = NewBlockRec(h.Key, h.BlockNo, h.RefBlockNo, h.Kind, h.Size, 0, &peer, kBurst);
  if (!rec || (h.Kind == kKindReply && reports_.TakeRequestForReply(h.PeerId, h.RefBlockNo) != 1) ||
      list_->List.AddToList(rec) != 0) {
    FreeBlockRec(rec);
    if (stranger) strangers_.Release(h.Size);
    return nullptr;
  }
  if (ctx_.log.list()) LogLine(ctx_.log).Text("ДвОС ").UNum(h.Key).End(" ");
  return rec;
}

int AssemblyQueue::StorePacket(const uint8_t* d, uint32_t len, TMonoNode<TBlockRec>* node,
                               TMonoNode<TBlockRec>* prev, const DatagramHeader& h) {
  TBlockRec& e = *node->Item;
  const uint32_t hl = HeaderLength(h.Kind);
  const StoreResult stored = StorePacketData(e, h.Kind, h.Index, d + hl, len - hl, ctx_.Now());
  switch (AfterStore(stored, e)) {
    case PacketStep::kRejected:
      return -1;
    case PacketStep::kCompleted: {
      if (IsRetained(e.Kind)) send_.SendReceiptComplete(e.BlockNo, h.PeerId);
      if (dispatch_)
        dispatch_->DispatchBlock(e.Kind, e.Data, e.Size, h.PeerId, e.BlockNo, e.RefBlockNo,
                                 e.Peer->RegMark.load());
      RemoveAssembly(node, prev);
      return 2;
    }
    case PacketStep::kReport:
      return send_.SendReceiptReport(e);
    case PacketStep::kWait:
      break;
  }
  return 1;
}

void AssemblyQueue::RemoveAssembly(TMonoNode<TBlockRec>* node, TMonoNode<TBlockRec>* prev) {
  if (ctx_.log.list()) LogLine(ctx_.log).Text("УиОС ").UNum(node->Item->Key).End(" ");
  // A record's mark never goes back to 'N', so this matches AddAssembly.
  if (node->Item->Peer->RegMark.load() == 'N') strangers_.Release(node->Item->Size);
  list_->List.RemoveFromList(node, prev, FreeBlockRec);
}

int AssemblyQueue::AssemblyTimeoutCheck(TBlockRec& e, uint32_t now) {
  if (now - e.ActivityTime <= ctx_.timings.block_timeout_ms) return 0;
  if (ctx_.log.event())
    LogLine(ctx_.log).Text("Таймаут в оч. сборки блок Id ").UNum(e.Key).UNum(now).End(" ");
  if (e.Kind == kKindReply && dispatch_) dispatch_->QueueFailure(e.Key, kReplyStalled);
  return 1;
}

void AssemblyQueue::TimeoutWalk() {
  const uint32_t now = ctx_.Now();
  WalkList(
      list_.get(), platform::CurrentThreadId(), ctx_.timings.lock_wait_ms,
      [&](TMonoNode<TBlockRec>* n, uint8_t& remove) {
        remove = static_cast<uint8_t>(AssemblyTimeoutCheck(*n->Item, now));
        return 1;
      },
      [this](TMonoNode<TBlockRec>* n, TMonoNode<TBlockRec>* p) { RemoveAssembly(n, p); });
}

}  // namespace blockwire

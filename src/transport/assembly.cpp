#include "transport/assembly.h"

#include <algorithm>
#include <cstring>

#include "transport/pacing.h"

namespace blockwire {

StoreResult StorePacketData(TBlockRec& e, char kind, uint32_t index, const uint8_t* payload,
                            uint32_t payload_len, uint32_t now) {
  if (kind != e.Kind) return StoreResult::kRejected;
  e.ActivityTime = now;
  if (index >= e.PacketCount) return StoreResult::kRejected;
  if (payload_len != PacketPayload(e.Size, e.Kind, index)) return StoreResult::kRejected;
  ++e.SinceReport;
  const uint64_t bytes = uint64_t{e.BytesSinceReport} + HeaderLength(kind) + payload_len;
  e.BytesSinceReport = bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
  const bool repeat = e.Status[index] == 'Y';
  // Saturates: a report held back for its size may wait for many packets.
  if ((!repeat || NoteRepeat(e, index)) && e.CountedSinceReport != 0xFFFF &&
      e.CountedSinceReport++ == 0)
    e.UnreportedSince = now;
  if (repeat) return StoreResult::kRepeat;
  if (index > e.NextIndex) e.GapSinceReport = true;
  if (index >= e.NextIndex) e.NextIndex = index + 1;
  e.Status[index] = 'Y';
  --e.Outstanding;
  std::memcpy(e.Data + static_cast<size_t>(index) * MaxPayload(e.Kind), payload, payload_len);
  return e.Outstanding == 0 ? StoreResult::kCompleted : StoreResult::kStored;
}

bool NoteRepeat(TBlockRec& e, uint32_t index) {
  for (uint8_t k = 0; k < e.RepeatedNoted; ++k)
    if (e.RepeatedIndex[k] == index) return false;
  // With five indexes noted, a sixth distinct one is counted but not stored, which keeps the array
  // within bounds. Before that, repeats of packets 3, 3 and 4 count as two.
  if (e.RepeatedNoted < kBurst) e.RepeatedIndex[e.RepeatedNoted++] = index;
  return true;
}

void PeerClaims::Release(const TNetPeer* p, uint32_t size) {
  auto it = claimed_.find(p);
  if (it == claimed_.end()) return;
  // Takes off the smaller of the two values, so the unsigned claim stops at zero instead of
  // wrapping.
  it->second -= it->second < size ? it->second : size;
  if (it->second == 0) claimed_.erase(it);
}

void CompletedBlocks::Remember(uint16_t peer_id, uint32_t gen, uint32_t addr_be, const TBlockRec& e,
                               uint32_t now) {
  Recent& r = peers_[peer_id];
  if (r.gen != gen) r = Recent{};
  r.gen = gen;
  r.addr_be = addr_be;
  r.done[r.next] = Done{e.BlockNo, e.RefBlockNo, e.Kind, e.Size, now, 0};
  r.next = static_cast<uint8_t>((r.next + 1) % kKept);
  if (r.used < kKept) ++r.used;
}

LateStep CompletedBlocks::Late(const DatagramHeader& h, uint32_t gen, uint32_t payload_len,
                               uint32_t now, uint32_t keep_ms) {
  auto it = peers_.find(h.PeerId);
  if (it == peers_.end() || it->second.gen != gen) return LateStep::kNew;
  Recent& r = it->second;
  for (uint8_t k = 0; k < r.used; ++k) {
    Done& d = r.done[k];
    if (d.block != h.BlockNo || d.kind != h.Kind || d.size != h.Size || d.ref != h.RefBlockNo ||
        now - d.at > keep_ms)
      continue;
    // Another shape under the same key is another block.
    if (!PacketFits(h.Kind, h.Size, h.Index, payload_len)) return LateStep::kNew;
    const uint32_t count = PacketCount(d.size, d.kind);
    const uint32_t every = count < kBurst ? count : kBurst;
    const bool answer = IsRetained(d.kind) && d.late % every == 0;
    if (d.late != 0xFFFFFFFFu) ++d.late;
    return answer ? LateStep::kAnswer : LateStep::kQuiet;
  }
  return LateStep::kNew;
}

void CompletedBlocks::ForgetAddress(uint32_t addr_be, uint16_t keep_peer) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (it->second.addr_be == addr_be && it->first != keep_peer)
      it = peers_.erase(it);
    else
      ++it;
  }
}

void CompletedBlocks::Prune(uint32_t now, uint32_t keep_ms) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    const Recent& r = it->second;
    // The slot before `next`, going round: 2 when next is 3, and 15 when next is 0. Remember fills
    // a slot whenever it makes a peer's record, so there is a newest one to read.
    const uint8_t newest = static_cast<uint8_t>((r.next + kKept - 1) % kKept);
    if (now - r.done[newest].at > keep_ms)
      it = peers_.erase(it);
    else
      ++it;
  }
}

bool AssemblyQueue::Create() {
  list_ = NewOwnedList<TBlockRec>(ctx_.engine, &ctx_.stats.assembly_queue);
  return list_ != nullptr;
}

TMonoNode<TBlockRec>* AssemblyQueue::Find(uint32_t key, TMonoNode<TBlockRec>** prev) {
  return index_.Find(key, prev);
}

TMonoNode<TBlockRec>* AssemblyQueue::OpenFor(const DatagramHeader& h, uint32_t len, TNetPeer& peer,
                                             uint32_t from_addr, TMonoNode<TBlockRec>** prev) {
  const uint32_t payload = len - HeaderLength(h.Kind);
  // The claim is reserved only for a packet that would be stored.
  if (!PacketFits(h.Kind, h.Size, h.Index, payload)) {
    Bump(ctx_.stats.dropped_bad_index);
    return nullptr;
  }
  switch (completed_.Late(h, peer.Serial, payload, ctx_.Now(), ctx_.timings.block_timeout_ms)) {
    case LateStep::kAnswer:
      send_.SendReceiptComplete(h.BlockNo, h.PeerId);
      return nullptr;
    case LateStep::kQuiet:
      return nullptr;
    case LateStep::kNew:
      break;
  }
  if (MayRegisterAnew(h.Kind, peer.RegMark.load())) StrangerRequest(from_addr, h.PeerId);
  if (!AddAssembly(h, peer)) return nullptr;
  return Find(h.Key, prev);
}

void AssemblyQueue::LogRefusal(const DatagramHeader& h, Admission a) {
  // A sender that goes on with the block is refused at each of its packets:
  // one line per block.
  if (refused_ && last_refused_ == h.Key) return;
  // Tells "nothing refused yet" apart from a last refused key of 0.
  refused_ = true;
  last_refused_ = h.Key;
  // And many senders, or one with many keys, are held to a few lines a
  // second.
  const char* text = a == Admission::kTooLarge ? "Блок не поместится в память "
                                               : "Сборка блоков узла сверх MaxAssemblyMiB ";
  LogLine(ctx_.log).Text(text).UNum(h.Key).UNum(h.Size).EndLimited(text, ctx_.Now(), "б");
}

TBlockRec* AssemblyQueue::AddAssembly(const DatagramHeader& h, TNetPeer& peer) {
  const Admission a = AdmitBlock(h.Size, claims_.of(&peer), ctx_.limits.max_assembly_bytes());
  if (a != Admission::kAdmit) {
    Bump(ctx_.stats.dropped_over_bound);
    LogRefusal(h, a);
    return nullptr;
  }
  const bool stranger = peer.RegMark.load() == 'N';
  if (stranger && !strangers_.Claim(h.Size)) {
    Bump(ctx_.stats.dropped_over_bound);
    return nullptr;
  }
  // Made first: a reply whose request was taken off must not then be lost
  // for want of memory (its client would wait for nothing).
  TBlockRec* rec = NewBlockRec(h.Key, h.BlockNo, h.RefBlockNo, h.Kind, h.Size, 0, &peer, kBurst);
  if (!rec || (h.Kind == kKindReply && reports_.TakeRequestForReply(h.PeerId, h.RefBlockNo) != 1) ||
      list_->List.AddToList(rec) != 0) {
    FreeBlockRec(rec);
    if (stranger) strangers_.Release(h.Size);
    return nullptr;
  }
  if (!index_.Add(h.Key, list_->List.Tail)) {
    list_->List.RemoveFromList(list_->List.Tail, list_->List.Tail->Prev, FreeBlockRec);
    if (stranger) strangers_.Release(h.Size);
    return nullptr;
  }
  claims_.Add(&peer, h.Size);
  if (ctx_.log.list()) LogLine(ctx_.log).Text("ДвОС ").UNum(h.Key).End(" ");
  return rec;
}

int AssemblyQueue::StorePacket(const uint8_t* d, uint32_t len, TMonoNode<TBlockRec>* node,
                               TMonoNode<TBlockRec>* prev, const DatagramHeader& h) {
  TBlockRec& e = *node->Item;
  const uint32_t hl = HeaderLength(h.Kind);
  const StoreResult stored = StorePacketData(e, h.Kind, h.Index, d + hl, len - hl, ctx_.Now());
  const bool fast = ctx_.pacing.fast_resend;
  const PacketStep step = AfterStore(stored, e, fast);
  if (fast && step == PacketStep::kWait && FastReceiptPending(e) && !e.ReceiptPending) {
    e.ReceiptPending = true;
    pending_receipts_.push_back(e.Key);
  }
  switch (step) {
    case PacketStep::kRejected:
      Bump(ctx_.stats.dropped_bad_index);
      return -1;
    case PacketStep::kCompleted: {
      if (IsRetained(e.Kind)) send_.SendReceiptComplete(e.BlockNo, h.PeerId);
      completed_.Remember(h.PeerId, e.Peer->Serial, e.Peer->Addr.addr_be, e, ctx_.Now());
      if (dispatch_)
        dispatch_->DispatchBlock(e.Kind, e.Data, e.Size, h.PeerId, e.BlockNo, e.RefBlockNo,
                                 e.Peer->RegMark.load());
      RemoveAssembly(node, prev);
      return 2;
    }
    case PacketStep::kReport:
      return SendDueReport(e);
    case PacketStep::kWait:
      break;
  }
  return 1;
}

int AssemblyQueue::SendDueReport(TBlockRec& e) {
  const uint64_t allowance = ReportAllowance(e, e.Peer->RegMark.load());
  if (!ReportWorthBuilding(e, allowance)) return 1;
  return send_.SendReceiptReport(e, allowance);
}

uint32_t AssemblyQueue::SendPendingReceipts(uint32_t now) {
  if (pending_receipts_.empty() || !Lock()) return kNeverDue;
  uint32_t due = kNeverDue;
  size_t kept = 0;
  for (uint32_t key : pending_receipts_) {
    TMonoNode<TBlockRec>* prev;
    TMonoNode<TBlockRec>* n = Find(key, &prev);
    if (!n || !n->Item->ReceiptPending) continue;  // gone, or done with
    TBlockRec& e = *n->Item;
    // Held back for its size, a report waits for the next packet, as without.
    if (FastReceiptDueAt(e, now)) SendDueReport(e);
    if (!FastReceiptPending(e) || e.ReportNeeds) {
      e.ReceiptPending = false;
      continue;
    }
    pending_receipts_[kept++] = key;
    due = std::min(due, kFastReceiptMs - std::min(kFastReceiptMs, now - e.UnreportedSince));
  }
  pending_receipts_.resize(kept);
  Unlock();
  return kept ? std::max<uint32_t>(due, 1) : kNeverDue;
}

void AssemblyQueue::RemoveAssembly(TMonoNode<TBlockRec>* node, TMonoNode<TBlockRec>* prev) {
  if (ctx_.log.list()) LogLine(ctx_.log).Text("УиОС ").UNum(node->Item->Key).End(" ");
  // A record's mark never goes back to 'N', so this matches AddAssembly.
  if (node->Item->Peer->RegMark.load() == 'N') strangers_.Release(node->Item->Size);
  claims_.Release(node->Item->Peer, node->Item->Size);
  index_.Remove(node->Item->Key, node);
  list_->List.RemoveFromList(node, prev, FreeBlockRec);
}

int AssemblyQueue::AssemblyTimeoutCheck(TBlockRec& e, uint32_t now) {
  // The unsigned difference stays right when the clock wraps: from 0xFFFFFFF0 to 0x10 is 32 ms. An
  // entry silent for exactly the time-out is kept.
  if (now - e.ActivityTime <= ctx_.timings.block_timeout_ms) return 0;
  if (ctx_.log.event())
    LogLine(ctx_.log).Text("Таймаут в оч. сборки блок Id ").UNum(e.Key).UNum(now).End(" ");
  // The reply's request was taken off when this entry opened, so the waiting client has to be told
  // from here.
  if (e.Kind == kKindReply && dispatch_) dispatch_->QueueFailure(e.Key, kReplyStalled);
  Bump(ctx_.stats.assemblies_timed_out);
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
  // If the lock is not obtained, pruning is left to a later walk. Late checks the age of each
  // block itself, so old records answer nothing meanwhile.
  if (Lock()) {
    completed_.Prune(now, ctx_.timings.block_timeout_ms);
    Unlock();
  }
}

}  // namespace blockwire

#include "peers/peer_table.h"

#include <algorithm>
#include <new>

#include "support/bytes.h"

namespace blockwire {

void RetainPeer(TNetPeer* p) { p->refs.fetch_add(1, std::memory_order_relaxed); }

void ReleasePeer(TNetPeer* p) {
  if (p->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) FreePeer(p);
}

void FreePeer(TNetPeer* p) { delete p; }

bool PeerTable::Create() {
  ClearIndex();
  list_ = NewOwnedList<TNetPeer>(ctx_.engine, &ctx_.stats.peers);
  return list_ != nullptr;
}

void PeerTable::Destroy() {
  FreeLockedList(list_, [](TNetPeer* p) { ReleasePeer(p); });
  ClearIndex();
}

void PeerTable::LetIdGo(TNetPeer* p) {
  // A registered client's late datagrams name its id: who it was is kept.
  if (p->DescribedPorts && p->RegMark.load() != 'N')
    released_.Note(p->Id, p->Addr.addr_be, p->Ranges, ctx_.Now());
  // Ids the table does not give out (a client's records of its server) are
  // nothing to hold.
  if (p->Id == 0 || p->Id > kMaxPeerId) return;
  FreeReleasedIds();
  if (p->OpenBlocks.load() != 0) {
    try {
      releasing_.push_back(PeerRef::Share(p));
      return;
    } catch (const std::bad_alloc&) {
      // Freed at once then: a receipt for one of its blocks may meet the
      // id's next record, which is what the queue did before.
    }
  }
  ids_.Free(p->Id);
}

void PeerTable::FreeReleasedIds() {
  for (size_t i = 0; i < releasing_.size();) {
    TNetPeer* p = releasing_[i].get();
    if (p->OpenBlocks.load() != 0) {
      ++i;
      continue;
    }
    // A record added under that id by hand (a client's record of its
    // server) holds it on.
    if (!slots_.count(p->Id)) ids_.Free(p->Id);
    releasing_[i].swap(releasing_.back());
    releasing_.pop_back();
  }
}

uint16_t PeerTable::ChooseId(const TNetPeer& rec) {
  FreeReleasedIds();
  const uint32_t now = ctx_.Now();
  const bool provisional = rec.RegMark.load() == 'N';
  uint16_t first = 0;
  uint16_t after = last_id_;
  for (uint32_t looks = 0; looks < kMaxPeerId; ++looks) {
    const uint16_t id = ids_.NextFree(after);
    if (id == 0 || id == first) break;
    if (!first) first = id;
    if (!released_.Clashes(id, rec.Addr.addr_be, provisional ? nullptr : &rec.Ranges, now,
                           ctx_.timings.block_timeout_ms))
      return id;
    after = id;
  }
  // Every free id was this client's lately: the one it held longest ago
  // rather than no registration at all.
  return first;
}

bool PeerTable::Lock() {
  return LockList(list_.get(), platform::CurrentThreadId(), ctx_.timings.lock_wait_ms) == 0;
}

PeerRef PeerTable::NewPeer(const std::string& host, uint16_t port, uint16_t id, bool from_wire) {
  auto* p = new (std::nothrow) TNetPeer;
  if (!p) return {};
  PeerRef r = PeerRef::Adopt(p);
  p->Id = id;
  p->NextBlockNo = ctx_.server() ? 1 : 0;
  p->Host = host;
  p->Ranges.assign(1, TPortRange{port, 1});
  p->TotalPorts = 1;
  const uint32_t now = ctx_.Now();
  SockAddr(ctx_, host, port, p->Addr, kResolveWaitMs, from_wire ? &now : nullptr);
  p->Created = now;
  return r;
}

PeerRef PeerTable::PeerFromDescriptor(const uint8_t* bytes, uint32_t length) {
  uint32_t pos = 0;
  std::string host;
  if (ReadText(host, bytes, length, pos) != 0) return {};
  const uint32_t n = (length - pos) / 3;
  if (n == 0 || n > kMaxDescribedRanges) return {};
  PeerRef r = NewPeer(host, 10, 0, true);
  if (!r) return {};
  r->Ranges.resize(n);
  r->TotalPorts = 0;
  for (uint32_t i = 0; i < n; ++i, pos += 3) {
    r->Ranges[i].FirstPort = GetU16(bytes + pos);
    r->Ranges[i].PortCount = bytes[pos + 2];
    r->TotalPorts = static_cast<uint16_t>(r->TotalPorts + r->Ranges[i].PortCount);
  }
  r->DescribedPorts = true;
  return r;
}

// ---------------------------------------------------------------------------
// The index.

namespace {

// Idle provisional records let go at once when room is short, so that a
// stream of new senders pays for the list of claims once per batch; and the
// queue entries looked at for them, so that a table of busy records costs a
// bounded time per sender.
constexpr uint32_t kRoomBatch = 32;
constexpr uint32_t kRoomLooks = 4 * kRoomBatch;

uint64_t AddressKey(uint32_t addr_be, uint16_t port) {
  return static_cast<uint64_t>(addr_be) << 16 | port;
}

// A record the address index may find: provisional, one port, and its host
// text the dotted form of its address, as a sender's record is made.
bool ByAddress(const TNetPeer& p) {
  return p.RegMark.load() == 'N' && p.Ranges.size() == 1 && p.Addr.addr_be != 0 &&
         p.Host == platform::AddrToText(p.Addr);
}

}  // namespace

void PeerTable::ClearIndex() {
  slots_.clear();
  by_address_.clear();
  by_host_.clear();
  order_.clear();
  untaken_.clear();
  releasing_.clear();
  released_.Clear();
  gens_.Clear();
  ids_.Clear();
  provisional_ = 0;
  crowded_.store(false, std::memory_order_relaxed);
  ids_short_.store(false, std::memory_order_relaxed);
}

PeerTable::Slot* PeerTable::SlotOf(uint16_t id) {
  auto it = slots_.find(id);
  return it == slots_.end() ? nullptr : &it->second;
}

TNetPeer* PeerTable::ProvisionalAt(uint32_t addr_be, uint16_t port) {
  auto it = by_address_.find(AddressKey(addr_be, port));
  if (it == by_address_.end()) return nullptr;
  Slot* s = SlotOf(it->second);
  if (!s) return nullptr;
  TNetPeer* p = s->node->Item;
  // What the record says now, since its mark or ranges may have changed.
  if (p->RegMark.load() != 'N' || p->Ranges.size() != 1 || p->Ranges[0].FirstPort != port)
    return nullptr;
  return p;
}

bool PeerTable::RoomShort() const {
  const uint32_t lim = limit();
  // Room is made early (an eighth of the limit), so that a sender is
  // refused only when the list of claims could not be had for that many
  // senders in a row (the host's callback holds it while it runs).
  const uint32_t margin = lim >= 4 * kRoomBatch ? lim / 8 : 0;
  return provisional_ + margin >= lim || ids_.held() + margin >= kMaxPeerId;
}

void PeerTable::NoteCrowding() {
  crowded_.store(RoomShort(), std::memory_order_relaxed);
  ids_short_.store(ids_.held() + kRoomBatch >= kMaxPeerId, std::memory_order_relaxed);
}

uint16_t PeerTable::NextPeerId() {
  if (!Lock()) return 0;
  FreeReleasedIds();
  const uint16_t id = ids_.NextFree(last_id_);
  if (id) last_id_ = id;
  Unlock();
  return id;
}

void PeerTable::LogPeer(LogLine& line, const TNetPeer& p) {
  line.UNum(p.Id).Raw(p.Host).Text(" ").UNum(p.Ranges.empty() ? 0 : p.Ranges[0].FirstPort);
}

bool PeerTable::Append(const PeerRef& peer, LogLine* line) {
  TNetPeer* p = peer.get();
  if (slots_.count(p->Id)) {
    LogLine(ctx_.log).Text("AddPeer: номер занят ").UNum(p->Id).End("");
    return false;
  }
  const bool provisional = p->RegMark.load() == 'N';
  const bool by_address = provisional && ByAddress(*p);
  const uint64_t key = by_address ? AddressKey(p->Addr.addr_be, p->Ranges[0].FirstPort) : 0;
  RetainPeer(p);
  if (list_->List.AddToList(p) != 0) {
    ReleasePeer(p);
    return false;
  }
  TMonoNode<TNetPeer>* node = list_->List.Tail;
  Slot slot{node, ++seq_, provisional, false, false, key};
  try {
    auto it = slots_.emplace(p->Id, slot).first;
    if (provisional) {
      order_.push_back(Queued{p->Id, slot.seq});
      // An address already held by a record that is still provisional stays
      // with that record.
      if (by_address && !ProvisionalAt(p->Addr.addr_be, p->Ranges[0].FirstPort)) {
        by_address_[key] = p->Id;
        it->second.by_address = true;
      }
    } else {
      by_host_[p->Host].push_back(p->Id);
      it->second.by_host = true;
    }
  } catch (const std::bad_alloc&) {
    slots_.erase(p->Id);
    if (provisional && !order_.empty() && order_.back().seq == slot.seq) order_.pop_back();
    list_->List.RemoveFromList(node, node->Prev);
    ReleasePeer(p);
    return false;
  }
  if (provisional) ++provisional_;
  ids_.Hold(p->Id);
  p->Serial = slot.seq;
  gens_.Set(p->Id, slot.seq);
  NoteCrowding();
  if (line) {
    line->Text("Доб. в список клиентов ");
    LogPeer(*line, *p);
    line->End(" ");
  }
  return true;
}

bool PeerTable::AppendLogged(const PeerRef& peer, std::string_view opening) {
  if (!ctx_.log.event()) return Append(peer, nullptr);
  LogLine l(ctx_.log);
  l.Text(opening);
  return Append(peer, &l);
}

int PeerTable::AddPeer(const PeerRef& peer) {
  if (!peer || !Lock()) return -1;
  const bool added = AppendLogged(peer, "");
  Unlock();
  return added ? 1 : -1;
}

PeerRef PeerTable::FindPeer(uint16_t id) {
  if (!Lock()) return {};
  PeerRef r;
  if (Slot* s = SlotOf(id)) r = PeerRef::Share(s->node->Item);
  Unlock();
  return r;
}

uint16_t PeerTable::FindPeerByAddress(const platform::SockAddrIn& from) {
  if (!Lock()) return 0;
  const TNetPeer* p = ProvisionalAt(from.addr_be, platform::NetToHost16(from.port_be));
  const uint16_t id = p ? p->Id : 0;
  Unlock();
  return id;
}

void PeerTable::Unlink(TMonoNode<TNetPeer>* node, TMonoNode<TNetPeer>* prev) {
  TNetPeer* p = node->Item;
  if (ctx_.log.event()) {
    LogLine l(ctx_.log);
    l.Text("Уд. из списка клиентов ");
    LogPeer(l, *p);
    l.End(" ");
  }
  auto it = slots_.find(p->Id);
  if (it != slots_.end() && it->second.node == node) {
    if (it->second.provisional) --provisional_;
    if (it->second.by_address) {
      auto a = by_address_.find(it->second.key);
      if (a != by_address_.end() && a->second == p->Id) by_address_.erase(a);
    }
    if (it->second.by_host) {
      auto h = by_host_.find(p->Host);
      if (h != by_host_.end()) {
        std::vector<uint16_t>& ids = h->second;
        ids.erase(std::find(ids.begin(), ids.end(), p->Id));
        if (ids.empty()) by_host_.erase(h);
      }
    }
    slots_.erase(it);
    LetIdGo(p);
  }
  NoteCrowding();
  p->Removed.store(1);
  list_->List.RemoveFromList(node, prev);
  ReleasePeer(p);
}

void PeerTable::RemovePeer(uint16_t id) {
  if (!Lock()) return;
  if (Slot* s = SlotOf(id)) Unlink(s->node, s->node->Prev);
  Unlock();
}

template <class Stays>
uint32_t PeerTable::LetOldestGo(std::deque<Queued>& queue, const std::vector<uint16_t>& claimed,
                                Stays&& stays) {
  uint32_t freed = 0;
  for (uint32_t looks = 0; looks < kRoomLooks && freed < kRoomBatch && !queue.empty(); ++looks) {
    const Queued q = queue.front();
    queue.pop_front();
    Slot* s = SlotOf(q.id);
    if (!s || s->seq != q.seq) continue;  // gone already
    TNetPeer* p = s->node->Item;
    if (!stays(*s, *p)) continue;
    if (p->OpenBlocks.load() != 0 || std::binary_search(claimed.begin(), claimed.end(), q.id)) {
      queue.push_back(q);  // busy: looked at again after the others
      continue;
    }
    Unlink(s->node, s->node->Prev);
    ++freed;
  }
  return freed;
}

void PeerTable::MakeRoom(const std::vector<uint16_t>& claimed) {
  LetOldestGo(order_, claimed, [this](Slot& s, const TNetPeer& p) {
    if (p.RegMark.load() == 'N') return true;
    // No longer provisional: out of the count and of the queue.
    s.provisional = false;
    --provisional_;
    return false;
  });
  // Entries of records that went another way pile up otherwise.
  if (order_.size() > 2 * static_cast<size_t>(provisional_) + kRoomLooks) {
    std::deque<Queued> kept;
    for (const Queued& q : order_) {
      const Slot* s = SlotOf(q.id);
      if (s && s->seq == q.seq) kept.push_back(q);
    }
    order_.swap(kept);
  }
  NoteCrowding();
}

namespace {
// Not when taken up (the client sent under its id), nor once unregistering.
bool NotTakenUp(const TNetPeer& p) { return p.LinkedId.load() != 0 && p.RegMark.load() == 'Y'; }
}  // namespace

bool PeerTable::Untaken(const Queued& q) {
  const Slot* s = SlotOf(q.id);
  return s && s->seq == q.seq && NotTakenUp(*s->node->Item);
}

void PeerTable::DropUntakenRegistrations(const std::vector<uint16_t>& claimed) {
  LetOldestGo(untaken_, claimed, [](Slot&, const TNetPeer& p) { return NotTakenUp(p); });
  NoteCrowding();
}

void PeerTable::NoteUntaken(const Queued& q) {
  try {
    untaken_.push_back(q);
    // Most are taken up within a round trip; their entries would pile up.
    if (untaken_.size() > slots_.size() + kRoomLooks) {
      std::deque<Queued> kept;
      for (const Queued& e : untaken_)
        if (Untaken(e)) kept.push_back(e);
      untaken_.swap(kept);
    }
  } catch (const std::bad_alloc&) {
    // Not let go early when ids run short, then; nothing else changes.
  }
}

void PeerTable::RefuseSender() {
  // Any sender can cause it as often as it likes: limited.
  ctx_.log.LimitedLine("AddProvisional: нет места для нового отправителя", ctx_.Now());
}

uint16_t PeerTable::AddProvisional(const PeerRef& rec, const std::vector<uint16_t>* claimed) {
  if (!rec || rec->Ranges.size() != 1 || !Lock()) return 0;
  uint16_t id = 0;
  if (const TNetPeer* held = ProvisionalAt(rec->Addr.addr_be, rec->Ranges[0].FirstPort)) {
    id = held->Id;
  } else {
    if (claimed && RoomShort()) MakeRoom(*claimed);
    const uint16_t free_id = provisional_ < limit() ? ChooseId(*rec) : 0;
    if (free_id) {
      rec->Id = free_id;
      if (AppendLogged(rec, "")) {
        last_id_ = free_id;
        id = free_id;
      }
    }
    if (!id) RefuseSender();
  }
  Unlock();
  return id;
}

bool PeerTable::SamePeerEndpoint(const TNetPeer& a, const TNetPeer& b) {
  return a.Host == b.Host && a.Ranges == b.Ranges;
}

int PeerTable::RegisterPeer(PeerRef& rec, uint16_t sender_id, const std::vector<uint16_t>* claimed) {
  if (!rec) return -1;
  if (!Lock()) {
    rec.reset();
    return -1;
  }
  int result = 3;
  const auto host = by_host_.find(rec->Host);
  const std::vector<uint16_t> none;
  for (uint16_t id : host == by_host_.end() ? none : host->second) {
    TNetPeer* e = SlotOf(id)->node->Item;
    if (e->RegMark.load() != 'Y') continue;
    if (SamePeerEndpoint(*rec, *e)) {
      result = 2;
      rec = PeerRef::Share(e);
      if (ctx_.log.event()) {
        LogLine l(ctx_.log);
        l.Text("Регистрация клиента. Найден в списке.");
        LogPeer(l, *e);
        l.End(" ");
      }
      break;
    }
    result = 1;
  }
  if (result != 2) {
    // The id is chosen here, under the lock, so that no other record can
    // take it between the choice and the adding.
    uint16_t id = ChooseId(*rec);
    if (id == 0 && claimed) {
      MakeRoom(*claimed);
      id = ChooseId(*rec);
      if (id == 0) {
        DropUntakenRegistrations(*claimed);
        id = ChooseId(*rec);
      }
    }
    bool added = false;
    if (id == 0) {
      LogLine(ctx_.log).Text("RegisterPeer: нет свободного номера ").Raw(rec->Host).End("");
    } else {
      rec->Id = id;
      added = AppendLogged(rec, "Регистрация клиента. ");
      if (added) last_id_ = id;
    }
    if (!added) {
      Unlock();
      rec.reset();
      return -1;
    }
  }
  if (Slot* s = SlotOf(sender_id)) {
    TNetPeer* sender = s->node->Item;
    sender->LinkedId.store(rec->Id);
    // Until the client sends under its id, the reply may not have arrived;
    // a new such record may go when ids run out.
    if (sender->RegMark.load() == 'N') rec->LinkedId.store(sender_id);
    if (result != 2 && sender->RegMark.load() == 'N') NoteUntaken(Queued{rec->Id, SlotOf(rec->Id)->seq});
  }
  Unlock();
  return result;
}

std::vector<uint16_t> PeerTable::RemoveLinkedTo(uint16_t client_id, uint32_t addr_be) {
  std::vector<uint16_t> ids;
  if (client_id == 0) return ids;
  WalkList(
      list_.get(), platform::CurrentThreadId(), ctx_.timings.lock_wait_ms,
      [&](TMonoNode<TNetPeer>* n, uint8_t& remove) {
        const TNetPeer* p = n->Item;
        if (p->RegMark.load() == 'N' && p->LinkedId.load() == client_id &&
            p->Addr.addr_be == addr_be) {
          ids.push_back(p->Id);
          remove = 1;
        }
        return 1;
      },
      [&](TMonoNode<TNetPeer>* n, TMonoNode<TNetPeer>* prev) { Unlink(n, prev); });
  return ids;
}

}  // namespace blockwire

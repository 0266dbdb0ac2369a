#include "peers/peer_table.h"

#include "support/bytes.h"

namespace blockwire {

void RetainPeer(TNetPeer* p) { p->refs.fetch_add(1, std::memory_order_relaxed); }

void ReleasePeer(TNetPeer* p) {
  if (p->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) FreePeer(p);
}

void FreePeer(TNetPeer* p) { delete p; }

bool PeerTable::Create(const std::string& lock_name) {
  list_ = NewLockedList<TNetPeer>(lock_name);
  return list_ != nullptr;
}

void PeerTable::Destroy() {
  FreeLockedList(list_, [](TNetPeer* p) { ReleasePeer(p); });
}

bool PeerTable::Lock() {
  return LockList(list_.get(), platform::CurrentThreadId(), ctx_.timings.lock_wait_ms) == 0;
}

PeerRef PeerTable::NewPeer(const std::string& host, uint16_t port, uint16_t id) {
  auto* p = new (std::nothrow) TNetPeer;
  if (!p) return {};
  PeerRef r = PeerRef::Adopt(p);
  p->Id = id;
  p->NextBlockNo = ctx_.server() ? 1 : 0;
  p->Host = host;
  p->Ranges.assign(1, TPortRange{port, 1});
  p->TotalPorts = 1;
  SockAddr(ctx_.log, host, port, p->Addr);
  p->Created = ctx_.Now();
  return r;
}

PeerRef PeerTable::PeerFromDescriptor(const uint8_t* bytes, uint32_t length) {
  uint32_t pos = 0;
  std::string host;
  if (ReadText(host, bytes, length, pos) != 0) return {};
  uint32_t n = (length - pos) / 3;
  if (n == 0) return {};
  if (n > 0xFFFF) n = 0xFFFF;
  PeerRef r = NewPeer(host, 10, NextPeerId());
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

bool PeerTable::IdInUse(uint16_t id) {
  TMonoNode<TNetPeer>*found, *prev;
  return list_->List.FindInList([id](TNetPeer* p) { return p->Id == id; }, &found, &prev) == 1;
}

uint16_t PeerTable::NextPeerId() {
  // A caller that did not get the lock still gives out an id (it just cannot
  // skip held ones), so callers with and without the lock may meet here: the
  // counter moves by compare-and-swap and no two of them take the same id.
  const bool locked = Lock();
  uint16_t last = last_id_.load(std::memory_order_relaxed);
  uint16_t id;
  do {
    id = last;
    for (uint32_t tries = 0; tries < kMaxPeerId; ++tries) {
      id = id >= kMaxPeerId ? 1 : static_cast<uint16_t>(id + 1);
      if (!locked || !IdInUse(id)) break;
    }
  } while (!last_id_.compare_exchange_weak(last, id, std::memory_order_relaxed));
  if (locked) Unlock();
  return id;
}

void PeerTable::LogPeer(LogLine& line, const TNetPeer& p) {
  line.UNum(p.Id).Raw(p.Host).Text(" ").UNum(p.Ranges.empty() ? 0 : p.Ranges[0].FirstPort);
}

void PeerTable::Append(const PeerRef& peer, LogLine* line) {
  RetainPeer(peer.get());
  if (list_->List.AddToList(peer.get()) != 0) {
    ReleasePeer(peer.get());
    return;
  }
  if (line) {
    line->Text("Доб. в список клиентов ");
    LogPeer(*line, *peer);
    line->End(" ");
  }
}

int PeerTable::AddPeer(const PeerRef& peer) {
  if (!peer || !Lock()) return -1;
  if (ctx_.log.event()) {
    LogLine l(ctx_.log);
    Append(peer, &l);
  } else {
    Append(peer, nullptr);
  }
  Unlock();
  return 1;
}

PeerRef PeerTable::FindPeer(uint16_t id) {
  if (!Lock()) return {};
  TMonoNode<TNetPeer>*found, *prev;
  PeerRef r;
  if (list_->List.FindInList([id](TNetPeer* p) { return p->Id == id; }, &found, &prev) == 1)
    r = PeerRef::Share(found->Item);
  Unlock();
  return r;
}

uint16_t PeerTable::FindPeerByAddress(const platform::SockAddrIn& from) {
  const std::string text = platform::AddrToText(from);
  const uint16_t port = platform::NetToHost16(from.port_be);
  if (!Lock()) return 0;
  TMonoNode<TNetPeer>*found, *prev;
  uint16_t id = 0;
  if (list_->List.FindInList(
          [&](TNetPeer* p) {
            return p->RegMark.load() == 'N' && p->Ranges.size() == 1 &&
                   p->Ranges[0].FirstPort == port && p->Host == text;
          },
          &found, &prev) == 1)
    id = found->Item->Id;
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
  p->Removed.store(1);
  list_->List.RemoveFromList(node, prev);
  ReleasePeer(p);
}

void PeerTable::RemovePeer(uint16_t id) {
  if (!Lock()) return;
  TMonoNode<TNetPeer>*found, *prev;
  if (list_->List.FindInList([id](TNetPeer* p) { return p->Id == id; }, &found, &prev) == 1) {
    Unlink(found, prev);
  }
  Unlock();
}

bool PeerTable::SamePeerEndpoint(const TNetPeer& a, const TNetPeer& b) {
  return a.Host == b.Host && a.Ranges == b.Ranges;
}

int PeerTable::RegisterPeer(PeerRef& rec, uint16_t sender_id) {
  if (!rec) return -1;
  if (!Lock()) {
    rec.reset();
    return -1;
  }
  int result = 3;
  for (TMonoNode<TNetPeer>* n = list_->List.Empty() ? nullptr : list_->List.Head; n; n = n->Next) {
    TNetPeer* e = n->Item;
    if (e->RegMark.load() != 'Y' || e->Host != rec->Host) continue;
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
    if (ctx_.log.event()) {
      LogLine l(ctx_.log);
      l.Text("Регистрация клиента. ");
      Append(rec, &l);
    } else {
      Append(rec, nullptr);
    }
  }
  TMonoNode<TNetPeer>*found, *prev;
  if (list_->List.FindInList([sender_id](TNetPeer* p) { return p->Id == sender_id; }, &found,
                             &prev) == 1)
    found->Item->LinkedId.store(rec->Id);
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

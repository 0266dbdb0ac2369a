#include "transport/receiver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace blockwire {

Receiver::Receiver(Context& ctx, PeerTable& peers, SendQueue& send,
                             ReportIntake& reports, RecvQueue& recv, AssemblyQueue& assembly)
    : ctx_(ctx),
      peers_(peers),
      send_(send),
      reports_(reports),
      recv_(recv),
      assembly_(assembly) {
  assembly_.SetDispatcher(this);
}

Receiver::~Receiver() {
  if (started_ || recv_.exists()) Stop();
}

int Receiver::Start() {
  bool ok = false;
  do {
    if (ctx_.stage() > kStageSendQueue) break;
    ctx_.set_stage(kStageReceiveQueues);
    const std::string prefix = std::to_string(platform::CurrentThreadId());
    if (!assembly_.Create() || !recv_.CreateQueue(prefix)) break;
    last_cleanup_ = last_heard_ = last_walk_ = ctx_.Now();
    started_ = ok = true;
  } while (false);
  if (!ok) {
    ctx_.log.LogLine("CreateRecvThr");
    return -1;
  }
  return 1;
}

int Receiver::Stop() {
  if (ctx_.stage() > kStageStopDelivery) {
    ctx_.log.LogLine("TerminateRecvThr");
    return -1;
  }
  ctx_.set_stage(kStageStopReceive);
  const bool ok = started_;
  {
    std::lock_guard<OwnerLock> state(ctx_.engine);
    started_ = false;
    assembly_.Destroy();
    recv_.DestroyQueue();
  }
  if (!ok) {
    ctx_.log.LogLine("TerminateRecvThr");
    return -1;
  }
  return 1;
}

uint32_t Receiver::OnTime(uint32_t now) {
  // A burst of limited entries that is over gets its count without waiting
  // for a further one.
  if (ctx_.log.holding()) ctx_.log.FlushLeftOut(now);
  const uint32_t quiet = ctx_.timings.recv_wait_ms;
  uint32_t due = quiet;
  if (!ReceivesAt(ctx_.stage())) return due;
  // Fast receipts that waited for the end of this turn, or are due.
  due = std::min(due, assembly_.SendPendingReceipts(now));
  // Stalled blocks are looked for once the sockets were quiet for a while,
  // and at least that often under traffic.
  if (now - last_heard_ >= quiet || now - last_walk_ >= 4 * quiet) {
    assembly_.TimeoutWalk();
    last_walk_ = now;
  } else {
    due = std::min(due, quiet - std::min(quiet, now - last_heard_));
  }
  if (ctx_.server()) {
    const uint32_t every = quiet * 2;
    // A sweep that found the receive queue busy is tried again soon.
    if (now - last_cleanup_ >= every && DropProvisional(now)) last_cleanup_ = now;
    due = std::min(due, every - std::min(every, now - last_cleanup_));
  }
  return std::max<uint32_t>(due, 1);
}

void Receiver::OnRead(const uint8_t* d, int n, const platform::SockAddrIn& from) {
  Bump(ctx_.stats.datagrams_received);
  Bump(ctx_.stats.bytes_received, static_cast<uint32_t>(n));
  if (n == 0 || static_cast<uint32_t>(n) > kDatagramSize) {
    Bump(ctx_.stats.dropped_malformed);
    // Any sender can cause it as often as it likes: limited.
    ctx_.log.LimitedError(true, "recvfrom", ctx_.Now());
    return;
  }
  ParseDatagram(d, static_cast<uint32_t>(n), from);
}

// Any sender can cause it as often as it likes: limited.
void Receiver::Malformed() {
  Bump(ctx_.stats.dropped_malformed);
  ctx_.log.LimitedLine("ParseDatagram", ctx_.Now());
}

void Receiver::ParseDatagram(const uint8_t* d, uint32_t len,
                                  const platform::SockAddrIn& from) {
  DatagramHeader h;
  if (!ParseHeader(d, len, h)) {
    Malformed();
    return;
  }
  if (ctx_.log.pack())
    LogLine(ctx_.log).Text("ПП ").UNum(h.Key).UNum(h.Index).UNum(len).UNum(ctx_.Now()).End("");
  const bool server = ctx_.server();
  if (!ReceivesKind(h.Kind, server)) {
    Bump(ctx_.stats.dropped_malformed);
    return;
  }
  const bool named = h.PeerId != 0;
  if (server && !named) {
    uint16_t id = peers_.FindPeerByAddress(from);
    if (id == 0) {
      if (!OpensProvisionalPeer(h, d, len, stranger_rule_, stranger_shortest_)) {
        Bump(ctx_.stats.dropped_unknown_peer);
        return;
      }
      id = OpenProvisional(from);
      if (id == 0) {
        Bump(ctx_.stats.dropped_over_bound);
        return;
      }
    }
    h.PeerId = id;
    h.Key = MakeBlockKey(id, h.BlockNo);
  }
  RouteDatagram(d, len, h, from, ChecksSender(named, server));
}

uint16_t Receiver::OpenProvisional(const platform::SockAddrIn& from) {
  PeerRef p = peers_.NewPeer(platform::AddrToText(from), platform::NetToHost16(from.port_be), 0);
  if (!p) return 0;
  p->RegMark.store('N');
  // Room is made from idle provisional peers, and whether one is idle needs
  // the requests that wait for delivery in the receive queue. Looked up only
  // when room is short.
  const std::vector<uint16_t>* claimed = nullptr;
  if (peers_.Crowded()) {
    claimed_.clear();
    if (recv_.CollectPeers(claimed_)) {
      std::sort(claimed_.begin(), claimed_.end());
      claimed = &claimed_;
    }
  }
  return peers_.AddProvisional(p, claimed);
}

void Receiver::RouteDatagram(const uint8_t* d, uint32_t len, DatagramHeader& h,
                                  const platform::SockAddrIn& from, bool check_sender) {
  const Shape shape = ShapeOf(h, len);
  if (shape == Shape::kMalformed) {
    Malformed();
    return;
  }
  if (shape == Shape::kSingle) {
    PeerRef peer = peers_.FindPeer(h.PeerId);
    if (!Known(peer.get(), check_sender, from)) return;
    if (MayRegisterAnew(h.Kind, peer->RegMark.load()) && assembly_.Lock()) {
      assembly_.StrangerRequest(from.addr_be, h.PeerId);
      assembly_.Unlock();
    }
    if (IsRetained(h.Kind)) send_.SendReceiptComplete(h.BlockNo, h.PeerId);
    if (h.Kind == kKindReply && reports_.TakeRequestForReply(h.PeerId, h.RefBlockNo) != 1) return;
    // The bytes stay in the receive buffer; the consumer copies what it keeps.
    uint8_t* none = nullptr;
    Dispatch(h.Kind, d + HeaderLength(h.Kind), none, h.Size, h.PeerId, h.BlockNo, h.RefBlockNo,
             peer->RegMark.load());
    return;
  }
  if (!assembly_.Lock()) return;
  TMonoNode<TBlockRec>* prev = nullptr;
  TMonoNode<TBlockRec>* node = assembly_.Find(h.Key, &prev);
  bool ok = true;
  if (!node) {
    PeerRef peer = peers_.FindPeer(h.PeerId);
    if (Known(peer.get(), check_sender, from))
      node = assembly_.OpenFor(h, len, *peer, from.addr_be, &prev);
    ok = node != nullptr;
  } else {
    ok = Known(node->Item->Peer, check_sender, from);
  }
  if (ok && assembly_.StorePacket(d, len, node, prev, h) != 2)
    reports_.TouchSentBlock(h.PeerId, h.RefBlockNo);
  assembly_.Unlock();
}

bool Receiver::Known(const TNetPeer* peer, bool check_sender,
                          const platform::SockAddrIn& from) {
  if (!peer) {
    Bump(ctx_.stats.dropped_unknown_peer);
    return false;
  }
  if (check_sender && !SenderMatches(*peer, from)) {
    Bump(ctx_.stats.dropped_sender);
    return false;
  }
  return true;
}

void Receiver::DispatchBlock(char kind, uint8_t*& data, uint32_t size, uint16_t peer_id,
                                  uint16_t block_no, uint16_t ref_block_no, char reg_mark) {
  Dispatch(kind, data, data, size, peer_id, block_no, ref_block_no, reg_mark);
}

void Receiver::Dispatch(char kind, const uint8_t* bytes, uint8_t*& data, uint32_t size,
                             uint16_t peer_id, uint16_t block_no, uint16_t ref_block_no,
                             char reg_mark) {
  switch (kind) {
    case kKindReply: {
      const uint32_t key = MakeBlockKey(peer_id, ref_block_no);
      Deliver(data, bytes, size, static_cast<int32_t>(key), key, kKindReply);
      break;
    }
    case kKindReceipt:
      Bump(ctx_.stats.receipts_received);
      reports_.OnReceiptReport(bytes, size, peer_id, ref_block_no);
      break;
    case kKindRequest:
      // Unregistered peers may only register.
      if (reg_mark == 'Y' || (stranger_rule_ && stranger_rule_(bytes, size)))
        Deliver(data, bytes, size, peer_id, block_no, kKindRequest);
      break;
    case kKindProgress:
      Bump(ctx_.stats.progress_received);
      reports_.OnProgressReport(bytes, size, peer_id, ref_block_no);
      break;
    default:
      break;
  }
}

void Receiver::Deliver(uint8_t*& owned, const uint8_t* bytes, uint32_t size, int32_t id1,
                       uint32_t id2, char kind) {
  uint8_t* copy = nullptr;
  if (size > 0) {
    if (owned) {
      copy = owned;
      owned = nullptr;
    } else {
      copy = static_cast<uint8_t*>(std::malloc(size));
      if (!copy) return;  // no memory: dropped, as if lost on the way
      std::memcpy(copy, bytes, size);
    }
  }
  // The receive queue is the side's, whose state this thread holds: it
  // takes the entry at once (a repeat of a delivered request it frees).
  if (recv_.TryQueue(copy, size, id1, id2, kind == kKindRequest) < 0) std::free(copy);
}

void Receiver::QueueFailure(uint32_t key, int32_t code) {
  uint8_t* none = nullptr;
  Deliver(none, nullptr, 0, code, key, 0);
}

bool Receiver::DropProvisional(uint32_t now) {
  std::vector<uint16_t> waiting;
  if (!recv_.CollectPeers(waiting)) return false;
  peers_.RemoveIdleProvisional(now, ctx_.timings.block_timeout_ms, [&](uint16_t id) {
    for (uint16_t w : waiting)
      if (w == id) return true;
    return false;
  });
  return true;
}

}  // namespace blockwire

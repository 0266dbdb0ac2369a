#include "transport/packet_sender.h"

#include <cstring>
#include <new>

namespace blockwire {

bool DatagramBatch::Add(uint16_t socket, const uint8_t* d, uint32_t len,
                        const platform::SockAddrIn& to) noexcept {
  const size_t had = bytes_.size();
  try {
    bytes_.insert(bytes_.end(), d, d + len);
    entries_.push_back(Entry{socket, static_cast<uint32_t>(had), len, to});
  } catch (const std::bad_alloc&) {
    bytes_.resize(had);
    return false;
  }
  return true;
}

bool DatagramBatch::Take(DatagramBatch& from) noexcept {
  const size_t had = entries_.size(), had_bytes = bytes_.size();
  for (const Entry& e : from.entries_) {
    if (Add(e.socket, from.bytes(e), e.len, e.to)) continue;
    // All or none, so that none goes twice.
    entries_.resize(had);
    bytes_.resize(had_bytes);
    return false;
  }
  from.Clear();
  return true;
}

void DatagramBatch::DropFront(size_t n) {
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(n));
  if (entries_.empty()) bytes_.clear();
}

thread_local HeldSends* HeldSends::current_ = nullptr;

bool HeldSends::Keep(DatagramSink* sink, uint16_t socket, const uint8_t* d, uint32_t len,
                     const platform::SockAddrIn& to) noexcept {
  if (sink_ && sink_ != sink) return false;
  if (!kept_.Add(socket, d, len, to)) return false;
  sink_ = sink;
  return true;
}

HeldSends::~HeldSends() {
  current_ = outer_;
  for (const DatagramBatch::Entry& e : kept_.entries())
    sink_->SendHeld(e.socket, kept_.bytes(e), e.len, e.to);
}

void PacketSender::SendPacket(PassBuffer& buf, uint32_t i, TBlockRec& e) {
  e.LastSent = i;
  // Packets go out first in index order, so one below the first never sent
  // has been sent before.
  if (i < e.SentUpTo)
    Bump(ctx_.stats.packets_resent);
  else
    e.SentUpTo = i + 1;
  const uint32_t h = HeaderLength(e.Kind);
  const bool last = i + 1 == e.PacketCount;
  if (!buf.has_header) {
    const char mark = e.Peer->RegMark.load(std::memory_order_relaxed);
    // A peer still marked 'N' is named by id 0, which makes a receiving server look the sender up
    // by its address instead.
    const uint16_t id = mark == 'N' ? 0 : e.Peer->Id;
    WriteHeader(buf.data, MakeBlockKey(id, e.BlockNo), i, e.Size, e.Kind, e.RefBlockNo);
    buf.has_header = true;
  }
  PutU32(buf.data + kOffIndex, i);
  const uint32_t payload = PacketPayload(e.Size, e.Kind, i);
  if (payload)
    std::memcpy(buf.data + h, e.Data + static_cast<size_t>(i) * MaxPayload(e.Kind), payload);
  const uint32_t len = h + payload;
  if (ctx_.log.pack())
    LogLine(ctx_.log).Text("ОП ").UNum(e.Key).UNum(i).UNum(len).UNum(ctx_.Now()).End("");
  SendBuffer(buf.data, len, *e.Peer);
  // The next block of the pass writes its own header.
  if (last) buf.has_header = false;
}

// Takes the current port, then steps. Ranges of 2 ports from 5000 and 1 port from 6000 give 5000,
// 5001, 6000, then 5000 again. The peer needs at least one range, as the current one is read
// first.
uint16_t PacketSender::NextPort(TNetPeer& p) {
  const TPortRange& r = p.Ranges[p.RangeNo];
  const uint16_t port = static_cast<uint16_t>(r.FirstPort + p.RangeOffset);
  ++p.RangeOffset;
  if (p.RangeOffset >= r.PortCount) {
    p.RangeOffset = 0;
    p.RangeNo = static_cast<uint16_t>(p.RangeNo + 1u >= p.Ranges.size() ? 0 : p.RangeNo + 1);
  }
  return port;
}

int PacketSender::SendBuffer(const uint8_t* d, uint32_t len, TNetPeer& peer) {
  peer.Addr.port_be = platform::HostToNet16(NextPort(peer));
  uint16_t socket = 0;
  if (peer.Id != 0) {
    socket = socket_cursor_;
    socket_cursor_ =
        static_cast<uint16_t>(socket_cursor_ + 1 >= pool_.SocketCount ? 0 : socket_cursor_ + 1);
  }
  if (TapAndTransmit(d, len, socket, peer.Addr) != 1) {
    ctx_.log.LogLine("SendBuffer");
    return -1;
  }
  return 1;
}

int PacketSender::Transmit(const uint8_t* d, uint32_t len, uint16_t socket,
                           const platform::SockAddrIn& to) {
  const bool sent = sink_ ? socket < pool_.SocketCount && sink_->SendDatagram(socket, d, len, to) >= 0
                          : socket < pool_.Sockets.size() &&
                                platform::ops().send_to(pool_.Sockets[socket], d, len, to) >= 0;
  if (!sent) {
    ctx_.log.LogError(true, "sendto");
    return -1;
  }
  Bump(ctx_.stats.datagrams_sent);
  Bump(ctx_.stats.bytes_sent, len);
  return 1;
}

int PacketSender::TapAndTransmit(const uint8_t* d, uint32_t len, uint16_t socket,
                                 const platform::SockAddrIn& to) {
  if (!tap_) return Transmit(d, len, socket, to);
  TapDecision t = tap_(d, len);
  int r = 1;
  switch (t.action) {
    case TapDecision::kPass:
      r = Transmit(d, len, socket, to);
      break;
    case TapDecision::kDrop:
      break;
    // Only the first copy decides the result; a failure of the second is just logged.
    case TapDecision::kDuplicate:
      r = Transmit(d, len, socket, to);
      Transmit(d, len, socket, to);
      break;
    // Returns before the countdown below, so holding a datagram ages neither itself nor the
    // others. With hold_for 2, A held and then B and C passed leave as B, C, A. A dropped datagram
    // does count.
    case TapDecision::kHold:
      held_.push_back(Held{std::vector<uint8_t>(d, d + len), socket, to, t.hold_for});
      return 1;
  }
  // Held datagrams leave behind the ones they were held for.
  for (size_t k = 0; k < held_.size();) {
    if (--held_[k].countdown == 0) {
      Held h = std::move(held_[k]);
      held_.erase(held_.begin() + static_cast<long>(k));
      Transmit(h.bytes.data(), static_cast<uint32_t>(h.bytes.size()), h.socket, h.to);
    } else {
      ++k;
    }
  }
  return r;
}

}  // namespace blockwire

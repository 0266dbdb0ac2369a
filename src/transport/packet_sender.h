// Packet sending: one packet of an outgoing block becomes a datagram (header
// and its slice of the block) and leaves through the pool's sockets in turn
// to the peer's ports in turn. It is called with the side's state held, so
// the socket cursor and the peers' port rotation need no lock of their own.
//
// A pass writes the header once into its datagram buffer and then only
// rewrites the packet index and copies each payload: no allocation per
// packet. An optional tap (tests only) sees every datagram before it leaves
// and may drop, duplicate or hold it back to reorder the stream.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "endpoint/socket_pool.h"
#include "peers/peer_table.h"
#include "support/context.h"
#include "transport/block_rec.h"
#include "transport/datagram.h"

namespace blockwire {

struct TapDecision {
  enum Action { kPass, kDrop, kDuplicate, kHold } action = kPass;
  // kHold: the datagram leaves after this many further datagrams.
  uint32_t hold_for = 1;
};
using DatagramTap = std::function<TapDecision(const uint8_t* d, uint32_t len)>;

// Where a side's datagrams go instead of the pool's sockets: the I/O loop's
// batch, or a simulated wire. Called with the side's state held.
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // Bytes taken, or -1 with the socket error set (the send failed).
  virtual int SendDatagram(uint16_t socket, const uint8_t* d, uint32_t len,
                           const platform::SockAddrIn& to) = 0;
  // A datagram a HeldSends kept, sent once its thread let the side's state
  // go; a failure is logged here.
  virtual void SendHeld(uint16_t socket, const uint8_t* d, uint32_t len,
                        const platform::SockAddrIn& to) {
    SendDatagram(socket, d, len, to);
  }
};

// Datagrams kept to be sent later, their bytes one after another in one
// buffer, so that a batch that is cleared and filled again allocates only
// until it reached its largest size.
class DatagramBatch {
 public:
  struct Entry {
    uint16_t socket;
    uint32_t offset, len;
    platform::SockAddrIn to;
  };
  // Room for n datagrams of `bytes` in all; throws std::bad_alloc.
  void Reserve(size_t n, size_t bytes) {
    entries_.reserve(n);
    bytes_.reserve(bytes);
  }
  // Appends a copy; false when no memory was had (nothing appended).
  bool Add(uint16_t socket, const uint8_t* d, uint32_t len,
           const platform::SockAddrIn& to) noexcept;
  // Appends all of `from`'s and clears it; false when no memory was had
  // (then `from` keeps them).
  bool Take(DatagramBatch& from) noexcept;
  const std::vector<Entry>& entries() const { return entries_; }
  const uint8_t* bytes(const Entry& e) const { return bytes_.data() + e.offset; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void Clear() {
    entries_.clear();
    bytes_.clear();
  }
  // The first n went: they leave (their bytes stay until the batch empties).
  void DropFront(size_t n);

 private:
  std::vector<Entry> entries_;
  std::vector<uint8_t> bytes_;
};

// Datagrams that a host thread's command (an answer, a request) sends while
// it holds the side's state wait in the thread's HeldSends, and go out when
// it is destroyed: after the state was let go, so that the system calls do
// not lengthen the hold that the loop and the other host threads wait for.
// Declared before the state is taken; nests.
class HeldSends {
 public:
  HeldSends() : outer_(current_) { current_ = this; }
  ~HeldSends();
  HeldSends(const HeldSends&) = delete;
  HeldSends& operator=(const HeldSends&) = delete;

  // This thread's innermost, or null.
  static HeldSends* current() { return current_; }
  // False when it could not be kept (no memory, or one side's command met
  // another side's sink): the caller sends it.
  bool Keep(DatagramSink* sink, uint16_t socket, const uint8_t* d, uint32_t len,
            const platform::SockAddrIn& to) noexcept;

 private:
  static thread_local HeldSends* current_;
  HeldSends* outer_;
  DatagramSink* sink_ = nullptr;
  DatagramBatch kept_;
};

// The datagram buffer of one pass: the header is written when it is empty.
struct PassBuffer {
  uint8_t data[kDatagramSize];
  bool has_header = false;
};

class PacketSender {
 public:
  PacketSender(Context& ctx, SocketPool& pool) : ctx_(ctx), pool_(pool) {}

  // Sends packet i of e; a failed send is logged by SendBuffer and leaves
  // the packet to a later pass.
  void SendPacket(PassBuffer& buf, uint32_t i, TBlockRec& e);
  // One datagram to the peer's next port, from the next socket (socket 0
  // for peer id 0). 1, or -1 after "sendto" and "SendBuffer".
  int SendBuffer(const uint8_t* d, uint32_t len, TNetPeer& peer);

  // Next destination port of a peer; advances its rotation.
  static uint16_t NextPort(TNetPeer& peer);

  void SetTap(DatagramTap tap) { tap_ = std::move(tap); }
  // Null: straight to the pool's sockets.
  void SetSink(DatagramSink* sink) { sink_ = sink; }
  DatagramSink* sink() const { return sink_; }
  uint16_t socket_cursor() const { return socket_cursor_; }

 private:
  int Transmit(const uint8_t* d, uint32_t len, uint16_t socket, const platform::SockAddrIn& to);
  int TapAndTransmit(const uint8_t* d, uint32_t len, uint16_t socket,
                     const platform::SockAddrIn& to);

  struct Held {
    std::vector<uint8_t> bytes;
    uint16_t socket;
    platform::SockAddrIn to;
    uint32_t countdown;
  };

  Context& ctx_;
  SocketPool& pool_;
  uint16_t socket_cursor_ = 0;
  DatagramTap tap_;
  std::vector<Held> held_;
  DatagramSink* sink_ = nullptr;
};

}  // namespace blockwire

// Tools for the integration tests that put hand-made datagrams on the wire:
// a plain loopback UDP socket that stands for a foreign sender, a builder for
// datagrams of any shape (well-formed or not), a way to send from one of a
// Node's own sockets (so that the datagram passes the receiver's sender
// check), a tap that records what a Node sends, and looks into a Node's
// queues under their locks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "loopback.h"
#include "node.h"
#include "node_fixture.h"
#include "test_socket.h"
#include "wait_until.h"

namespace blockwire::testing {

using Bytes = std::vector<uint8_t>;

// The peer id under which a server knows the raw socket a test plays.
constexpr uint16_t kRawId = 9;

constexpr uint32_t kOtherLoopback = 0x7F000002;  // 127.0.0.2: loopback, another address

// A UDP socket outside every Node, bound to ipv4:port (host order): a
// stranger, or a peer the test plays.
class RawSocket {
 public:
  RawSocket(uint32_t ipv4, uint16_t port) { ok_ = s_.Bind(port, ipv4); }

  bool ok() const { return ok_; }
  // To 127.0.0.1:port; true when the whole datagram left.
  bool SendTo(uint16_t port, const Bytes& d) { return s_.SendTo(port, d.data(), d.size()); }
  // The next datagram that arrives within the limit.
  std::optional<Bytes> Recv(std::chrono::milliseconds limit) {
    std::optional<RawDatagram> d = s_.Recv(limit);
    if (!d) return std::nullopt;
    return std::move(d->bytes);
  }

 private:
  RawUdpSocket s_;
  bool ok_ = false;
};

// A registration as a client writes it, describing `host` with one port.
inline Bytes Registration(const std::string& host, uint16_t port) {
  // Sized once and filled in place: gcc 12 at -O3 misreads growing inserts
  // as out of bounds.
  const auto d = static_cast<uint32_t>(4 + host.size() + 3);
  Bytes m(5 + d);
  m[0] = 'R';
  PutU32(m.data() + 1, d);
  uint32_t at = 5;
  WriteText(m.data(), host, at);
  PutU16(m.data() + at, port);
  m[at + 2] = 1;
  return m;
}

// One datagram exactly as given: the header of (peer, block) with this
// index, Size and kind (and RefBlockNo for kinds other than 'Q'), then the
// payload bytes, whether or not they agree with the header.
inline Bytes Datagram(char kind, uint16_t peer, uint16_t block, uint32_t index, uint32_t size,
                      const Bytes& payload, uint16_t ref = 0) {
  const uint32_t hl = HeaderLength(kind);
  Bytes d(hl + payload.size());
  WriteHeader(d.data(), MakeBlockKey(peer, block), index, size, kind, ref);
  std::copy(payload.begin(), payload.end(), d.begin() + hl);
  return d;
}

// The well-formed packets of a whole block.
inline std::vector<Bytes> Packets(char kind, uint16_t peer, uint16_t block, const Bytes& body,
                                  uint16_t ref = 0) {
  const auto size = static_cast<uint32_t>(body.size());
  std::vector<Bytes> out;
  for (uint32_t i = 0; i < PacketCount(size, kind); ++i) {
    const size_t at = static_cast<size_t>(i) * MaxPayload(kind);
    Bytes part(body.begin() + static_cast<long>(at),
               body.begin() + static_cast<long>(at + PacketPayload(size, kind, i)));
    out.push_back(Datagram(kind, peer, block, i, size, part, ref));
  }
  return out;
}

// Sends from socket `socket` of a Node's pool, so that the datagram comes
// from that Node's address and one of its ports.
inline bool SendFrom(Node& n, uint16_t socket, uint16_t to_port, const Bytes& d) {
  return platform::ops().send_to(n.pool.Sockets[socket], d.data(), static_cast<uint32_t>(d.size()),
                                 LoopbackTo(to_port)) == static_cast<int>(d.size());
}

// Records every datagram a Node sends (install with Tap() before the Node
// starts) and drops those of one kind while asked to.
class Wire {
 public:
  DatagramTap Tap() {
    return [this](const uint8_t* d, uint32_t n) {
      std::lock_guard<std::mutex> g(m_);
      sent_.emplace_back(d, d + n);
      TapDecision t;
      if (n > kOffKind && static_cast<char>(d[kOffKind]) == drop_.load())
        t.action = TapDecision::kDrop;
      else if (decide_)
        t = decide_(d, n);
      return t;
    };
  }
  // Drops every datagram of this kind from now on (0: none).
  void DropKind(char k) { drop_.store(k); }
  // A further decision of the test's own; set before the Node starts.
  void Decide(std::function<TapDecision(const uint8_t*, uint32_t)> f) { decide_ = std::move(f); }

  size_t Count(const std::function<bool(const Bytes&)>& match) {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<size_t>(std::count_if(sent_.begin(), sent_.end(), match));
  }
  // Complete receipts ("O") this Node sent for block `ref` of its peer.
  size_t CompleteReceipts(uint16_t ref) {
    return Count([ref](const Bytes& d) { return IsCompleteReceipt(d, ref); });
  }
  // Any receipt this Node sent about block `ref`.
  size_t Receipts(uint16_t ref) {
    return Count([ref](const Bytes& d) {
      return d.size() >= kHeader && d[kOffKind] == kKindReceipt &&
             GetU16(&d[kOffRefBlockNo]) == ref;
    });
  }
  static bool IsCompleteReceipt(const Bytes& d, uint16_t ref) {
    return d.size() == kHeader + 1 && d[kOffKind] == kKindReceipt &&
           GetU16(&d[kOffRefBlockNo]) == ref && d[kHeader] == 'O';
  }

 private:
  std::mutex m_;
  std::vector<Bytes> sent_;
  std::atomic<char> drop_{0};
  std::function<TapDecision(const uint8_t*, uint32_t)> decide_;
};

// Runs f(list) with a list's lock held; false when the lock was not had.
template <class T, class F>
bool UnderLock(TLockedList<T>* l, F&& f) {
  if (LockList(l, platform::CurrentThreadId(), 2000) != 0) return false;
  f(l->List);
  UnlockList(l);
  return true;
}

// Runs f(item) on every item of a list, in list order, with its lock held.
template <class T, class F>
void ForEachIn(TLockedList<T>* l, F&& f) {
  EXPECT_TRUE(UnderLock(l, [&](TMonoList<T>& list) {
    if (list.Empty()) return;
    for (TMonoNode<T>* p = list.Head; p; p = p->Next) f(*p->Item);
  }));
}

template <class T, class Pred>
size_t CountIn(TLockedList<T>* l, Pred&& pred) {
  size_t n = 0;
  ForEachIn(l, [&](const T& item) {
    if (pred(item)) ++n;
  });
  return n;
}

inline size_t PeerCount(Node& n) {
  return CountIn(n.peers.list(), [](const TNetPeer&) { return true; });
}
inline size_t AssemblyCount(Node& n) {
  return CountIn(n.assembly.list(), [](const TBlockRec&) { return true; });
}

// The tick at which a peer record was made.
inline uint32_t CreatedAt(Node& n, uint16_t id) {
  uint32_t at = 0;
  ForEachIn(n.peers.list(), [&](const TNetPeer& p) {
    if (p.Id == id) at = p.Created;
  });
  return at;
}

// What a send-queue entry looked like when it was found.
struct SentView {
  bool found = false;
  uint16_t block = 0;
  uint32_t outstanding = 0;
};
template <class Pred>
SentView FindSent(Node& n, Pred&& pred) {
  SentView v;
  ForEachIn(n.send.list(), [&](const TBlockRec& e) {
    if (!v.found && pred(e)) v = SentView{true, e.BlockNo, e.Outstanding};
  });
  return v;
}

// The blocks the server's handler was given, in order.
inline std::vector<uint16_t> DeliveredBlocks(Delivered& d) {
  std::lock_guard<std::mutex> g(d.m);
  std::vector<uint16_t> v;
  for (const Delivered::Msg& m : d.msgs) v.push_back(m.block);
  return v;
}

// Waits until the server delivered `block` and sent its receipt. Deliveries
// keep arrival order, so everything that arrived before it is delivered by
// then; false when that block is not the last one delivered.
inline bool AwaitSentinel(Delivered& d, Wire& server_wire, uint16_t block) {
  const auto delivered = [&] {
    const std::vector<uint16_t> v = DeliveredBlocks(d);
    return std::find(v.begin(), v.end(), block) != v.end();
  };
  if (!WaitUntil(delivered)) return false;
  if (!WaitUntil([&] { return server_wire.CompleteReceipts(block) > 0; })) return false;
  return DeliveredBlocks(d).back() == block;
}

// Reads what the raw socket gets until a complete receipt for `ref` came.
inline bool AwaitCompleteReceipt(RawSocket& s, uint16_t ref,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (auto d = s.Recv(std::chrono::milliseconds(100)); d && Wire::IsCompleteReceipt(*d, ref))
      return true;
  }
  return false;
}

// A NodePair whose two sides record what they send. The wires are declared
// first so that they outlive the send threads that call them.
struct WiredPair {
  explicit WiredPair(Timings t = Timings{}) : pair(3, t) {}
  // Installs the taps and starts both sides.
  void Start() {
    pair.server().send.sender().SetTap(server_wire.Tap());
    pair.client().send.sender().SetTap(client_wire.Tap());
    pair.Start();
  }
  Node& server() { return pair.server(); }
  Node& client() { return pair.client(); }
  uint16_t server_port() { return pair.ports().port(0); }
  uint16_t client_port() { return pair.ports().port(8); }
  // From the client's first socket to the server's first, and back.
  bool FromClient(const Bytes& d) { return SendFrom(client(), 0, server_port(), d); }
  bool FromServer(const Bytes& d) { return SendFrom(server(), 0, client_port(), d); }

  // A request of the client's own, sent after everything the test sent to
  // the server's first socket: once it is delivered and its receipt has
  // left, all of that has been read and handled, and every receipt queued
  // for it has left too (the send thread sends in queue order). True when
  // both happened.
  bool ServerSentinel(uint16_t block) {
    if (!FromClient(Datagram(kKindRequest, NodePair::kClientId, block, 0, 9, BytesOf("Qsentinel"))))
      return false;
    return AwaitSentinel(pair.delivered, server_wire, block);
  }
  // The same for the client's first socket: a reply that answers nothing,
  // which the client acknowledges and drops.
  bool ClientSentinel(uint16_t block) {
    if (!FromServer(Datagram(kKindReply, NodePair::kClientId, block, 0, 3, BytesOf("Axx"), 0x7FF1)))
      return false;
    return WaitUntil([&] { return client_wire.CompleteReceipts(block) > 0; });
  }

  Wire server_wire, client_wire;
  NodePair pair;
};

// Quiet walks, and with them re-sends, come often.
inline Timings QuickResend() {
  Timings t;
  t.send_period_ms = 200;
  return t;
}

// The client's next receive-queue entry, however many are waiting; -100
// when none came within the limit.
inline int32_t TakeNext(Node& client, TAnswer& r,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    client.recv.received()->Reset();
    const int32_t s = client.recv.TakeReply(r);
    if (s != BLOCKWIRE_E_FAILED || r.Status != BLOCKWIRE_E_NO_ANSWER) return s;
    if (std::chrono::steady_clock::now() >= until) return -100;
    client.recv.received()->Wait(50);
  }
}

// The block number of the request SendBlock queued last on a client.
inline uint16_t LastQueuedRequest(Node& n) {
  uint16_t block = 0;
  ForEachIn(n.send.list(), [&](const TBlockRec& e) {
    if (e.Kind == kKindRequest) block = e.BlockNo;
  });
  return block;
}

}  // namespace blockwire::testing

// The whole receive path of a server: Receiver::ParseDatagram on a Node,
// fed with the input cut into datagrams of 1 to 1024 bytes (each a u16
// length, taken modulo 1024 plus one, then that many bytes), all from one
// loopback sender address. A block Size claimed above 1 MiB is folded below
// it before the datagram is parsed (see Feed), unless the environment sets
// BLOCKWIRE_FUZZ_FULL_CLAIMS.
//
// The Node: a server whose pool is open on a PortBlock port, with the send
// and receive threads made (stage 3, where both stay idle: the send thread
// sends nothing below stage 4 and the receive thread reads no socket), so
// that this thread may play the receive thread and drive ParseDatagram
// itself. It also plays the delivery thread: after every datagram it runs
// the delivery step over the receive queue with a handler that records. No
// datagram leaves the process (send_to is stubbed; no name is resolved).
// The peer table holds four registered clients: kClientId at the sender's
// address, kDescribedId described with ports around the sender's, and two
// that the sender may not speak for (another address; described ports that
// leave the sender's out). A reply of several packets to kClientId waits in
// the send queue, for receipt reports to work on.
//
// Checked after every datagram: every assembly and send entry of at most 64
// packets (at the end of the input, every entry) keeps Outstanding equal to
// its 'N' letters; an assembly entry is a pending block of several packets
// whose key names the peer it holds; nothing was assembled for, delivered
// from or acknowledged to a peer the sender may not speak for; an
// unregistered peer had only registrations delivered; every delivered block
// consists of bytes that arrived in this input's datagrams.
//
// After every input the Node is brought back by its own means (the block
// time-out and the clean-up of idle provisional peers, after this thread
// drained the queues as the host and the send thread would have): the
// assembly queue is empty and only the four clients remain, with no block
// open and only the table's and this harness's references. Every
// kCheckEvery inputs, before that, a normal request of three packets and one
// of a single datagram from kClientId must still be delivered byte for byte
// and acknowledged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "fuzz_support.h"
#include "node.h"
#include "test_ports.h"

namespace blockwire::fuzz {
namespace {

using platform::SockAddrIn;
using testing::Pattern;

constexpr uint16_t kClientId = 7;
constexpr uint16_t kDescribedId = 8;
constexpr uint16_t kOtherAddressId = 9;
constexpr uint16_t kOtherPortsId = 10;
constexpr uint16_t kReplyBlock = 1;
constexpr uint16_t kReplyRef = 0x0102;
constexpr uint32_t kReplySize = 4 * kMaxPayload + 17;  // five packets
constexpr uint32_t kCheckEvery = 16;
constexpr uint32_t kMaxClaim = 1u << 20;

class NullSink : public LogSink {
 public:
  int Write(const char*, size_t) override { return 0; }
};

int SendNothing(platform::SocketHandle, const void*, uint32_t len, const SockAddrIn&) {
  return static_cast<int>(len);
}

// Dotted decimal only: nothing that came from the network becomes a query.
bool DottedOnly(const char* host, uint32_t* addr_be) {
  uint32_t parts[4] = {};
  int n = 0;
  const char* p = host;
  for (; n < 4; ++n) {
    if (*p < '0' || *p > '9') return false;
    uint32_t v = 0;
    for (int digits = 0; *p >= '0' && *p <= '9'; ++p) {
      if (++digits > 3) return false;
      v = v * 10 + static_cast<uint32_t>(*p - '0');
    }
    if (v > 255) return false;
    parts[n] = v;
    if (n < 3 && *p++ != '.') return false;
  }
  if (*p != '\0') return false;
  // Network order: the first part in the lowest byte.
  *addr_be = parts[0] | parts[1] << 8 | parts[2] << 16 | parts[3] << 24;
  return true;
}

struct Delivery {
  std::vector<uint8_t> block;  // the type byte and the data, as it arrived
  uint16_t peer;
  uint16_t block_no;
};

class Harness {
 public:
  Harness() {
    // Before any thread of the Node runs.
    platform::ops().send_to = &SendNothing;
    platform::ops().resolve_ipv4 = &DottedOnly;
    node_.ctx.net_mode.store('S');
    node_.ctx.log.OpenSink(std::make_shared<NullSink>());
    // Every log line of the receive path is built (host texts included).
    node_.ctx.log.SetSwitches(true, true, true);
    FUZZ_CHECK(node_.pool.Open("127.0.0.1", ports_.port(0), 1) == 1, "pool");
    FUZZ_CHECK(node_.send.Start() == 1 && node_.receiver.Start() == 1, "threads");
    FUZZ_CHECK(node_.ctx.stage() == 3, "stage %u", node_.ctx.stage());
    node_.delivery.SetHandler(&Harness::Record, this);
    FUZZ_CHECK(SockAddr(node_.ctx, "127.0.0.1", ports_.port(1), from_) == 1, "address");

    clients_.push_back(node_.peers.NewPeer("127.0.0.1", ports_.port(1), kClientId));
    clients_.push_back(Described(ports_.port(0), 4, kDescribedId));
    clients_.push_back(node_.peers.NewPeer("127.0.0.2", ports_.port(1), kOtherAddressId));
    clients_.push_back(Described(ports_.port(4), 3, kOtherPortsId));
    for (const PeerRef& p : clients_) FUZZ_CHECK(p && node_.peers.AddPeer(p) == 1, "client");
  }

  void Run(const uint8_t* data, size_t size) {
    QueueReply();
    Input in(data, size);
    while (!in.empty()) {
      const uint32_t want = in.U16() % kDatagramSize + 1;
      size_t got = 0;
      const uint8_t* d = in.Take(want, got);
      if (got == 0) break;
      Feed(d, static_cast<uint32_t>(got));
    }
    CheckAll(UINT32_MAX);
    if (iteration_++ % kCheckEvery == 0) NormalBlocks();
    Reset();
  }

 private:
  // Keeps each delivered block whole; an unregistration needs no answer.
  static bool Record(void* self, const uint8_t* b, uint32_t n, uint16_t peer, uint16_t block) {
    static_cast<Harness*>(self)->delivered_.push_back(Delivery{{b, b + n}, peer, block});
    return b[0] == kMsgUnregistration;
  }

  PeerRef Described(uint16_t first, uint8_t count, uint16_t id) {
    const std::string host = "127.0.0.1";
    std::vector<uint8_t> d(4 + host.size() + 3);
    uint32_t c = 0;
    WriteText(d.data(), host, c);
    PutU16(d.data() + c, first);
    d[c + 2] = count;
    PeerRef p = node_.peers.PeerFromDescriptor(d.data(), static_cast<uint32_t>(d.size()));
    if (p) p->Id = id;
    return p;
  }

  static bool MaySpeakFor(uint16_t id) { return id != kOtherAddressId && id != kOtherPortsId; }
  static bool Registered(uint16_t id) {
    return id == kClientId || id == kDescribedId || id == kOtherAddressId || id == kOtherPortsId;
  }

  // The reply that receipt reports of the input may confirm, always under
  // the same key.
  void QueueReply() {
    clients_[0]->NextBlockNo = kReplyBlock;
    const std::vector<uint8_t> reply = Pattern(kReplySize, 5);
    FUZZ_CHECK(node_.send.SendBlock(reply.data(), kReplySize, *clients_[0], kReplyRef, kKindReply,
                                    1000, 5) == 1,
               "reply");
  }

  void Feed(const uint8_t* d, uint32_t len) {
    datagrams_.emplace_back(d, len);
    const Exact& copy = datagrams_.back();
    // The receiver allocates whatever Size a header claims, up to 4 GiB for
    // 17 bytes (crashes/fuzz_datagram-oom-4gib-block); under ASan one such
    // block costs seconds, so claims are folded below kMaxClaim here.
    if (!full_claims_ && len >= kOffSize + 4 && GetU32(copy.data() + kOffSize) > kMaxClaim)
      PutU32(copy.data() + kOffSize, GetU32(copy.data() + kOffSize) % (kMaxClaim + 1));
    node_.receiver.ParseDatagram(copy.data(), len, from_);
    Deliver();
    // The letters of large blocks are counted at the end of the input only.
    CheckAll(64);
  }

  // The delivery thread's walk, with the side running.
  void Deliver() {
    const size_t before = delivered_.size();
    WalkList(
        node_.recv.list(), platform::CurrentThreadId(), node_.ctx.timings.lock_wait_ms,
        [this](TMonoNode<TRecvRec>* n, uint8_t& remove) {
          remove = static_cast<uint8_t>(node_.delivery.DeliverInline(*n->Item));
          return 1;
        },
        [this](TMonoNode<TRecvRec>* n, TMonoNode<TRecvRec>* p) { node_.recv.RemoveRecvRec(n, p); });
    for (size_t i = before; i < delivered_.size(); ++i) CheckDelivery(delivered_[i]);
  }

  void CheckDelivery(const Delivery& r) {
    FUZZ_CHECK(MaySpeakFor(r.peer), "delivered from peer %u", r.peer);
    FUZZ_CHECK(Registered(r.peer) || r.block[0] == 'R',
               "a request of type %u from unregistered peer %u", r.block[0], r.peer);
    // Each packet's share of the block arrived as the payload of a request.
    const auto size = static_cast<uint32_t>(r.block.size());
    const uint32_t packets = PacketCount(size, kKindRequest);
    for (uint32_t i = 0; i < packets; ++i) {
      const uint8_t* share = r.block.data() + static_cast<size_t>(i) * kMaxPayloadQ;
      const uint32_t len = PacketPayload(size, kKindRequest, i);
      bool found = false;
      for (const Exact& d : datagrams_) {
        if (d.size >= kHeaderQ + len && d.data()[kOffKind] == kKindRequest &&
            std::memcmp(d.data() + kHeaderQ, share, len) == 0) {
          found = true;
          break;
        }
      }
      FUZZ_CHECK(found, "packet %u of a %u-byte block from peer %u, block %u never arrived", i,
                 size, r.peer, r.block_no);
    }
  }

  // Status letters of entries with at most max_packets packets are counted.
  void CheckAll(uint32_t max_packets) {
    auto* a = node_.assembly.list();
    FUZZ_CHECK(LockList(a, platform::CurrentThreadId(), 0) == 0, "assembly lock");
    for (auto* n = a->List.Head; n && n->Item; n = n->Next) {
      const TBlockRec& e = *n->Item;
      FUZZ_CHECK(e.Peer && KeyPeer(e.Key) == e.Peer->Id, "entry %u holds peer %u", e.Key,
                 e.Peer ? e.Peer->Id : 0);
      FUZZ_CHECK(MaySpeakFor(e.Peer->Id), "assembling for peer %u", e.Peer->Id);
      FUZZ_CHECK(e.Size > MaxPayload(e.Kind) && e.PacketCount == PacketCount(e.Size, e.Kind),
                 "entry %u: %u bytes, %u packets", e.Key, e.Size, e.PacketCount);
      FUZZ_CHECK(e.Outstanding >= 1, "a complete block %u stays", e.Key);
      if (e.PacketCount <= max_packets) CheckLetters(e, "assembly");
    }
    UnlockList(a);

    auto* s = node_.send.list();
    FUZZ_CHECK(LockList(s, platform::CurrentThreadId(), 0) == 0, "send lock");
    for (auto* n = s->List.Head; n && n->Item; n = n->Next) {
      const TBlockRec& e = *n->Item;
      FUZZ_CHECK(e.Peer && MaySpeakFor(e.Peer->Id), "sending to peer %u", e.Peer ? e.Peer->Id : 0);
      if (e.Status && e.PacketCount <= max_packets) CheckLetters(e, "send");
    }
    UnlockList(s);
  }

  static void CheckLetters(const TBlockRec& e, const char* queue) {
    uint32_t missing = 0;
    for (uint32_t i = 0; i < e.PacketCount; ++i) {
      FUZZ_CHECK(e.Status[i] == 'N' || e.Status[i] == 'Y', "%s entry %u: letter %u is %u", queue,
                 e.Key, i, e.Status[i]);
      missing += e.Status[i] == 'N';
    }
    FUZZ_CHECK(e.Outstanding == missing, "%s entry %u: Outstanding %u, %u letters 'N'", queue,
               e.Key, e.Outstanding, missing);
  }

  // A block number under which kClientId has nothing assembled or delivered
  // in this input.
  uint16_t FreeBlockNo(uint16_t from) {
    for (uint16_t b = from;; b = static_cast<uint16_t>(b + 2)) {
      TMonoNode<TBlockRec>* prev = nullptr;
      FUZZ_CHECK(node_.assembly.Lock(), "assembly lock");
      const bool assembling = node_.assembly.Find(MakeBlockKey(kClientId, b), &prev) != nullptr;
      node_.assembly.Unlock();
      bool seen = false;
      for (const Delivery& r : delivered_) seen = seen || (r.peer == kClientId && r.block_no == b);
      if (!assembling && !seen) return b;
    }
  }

  std::vector<uint8_t> Packet(uint16_t block_no, uint32_t index, const std::vector<uint8_t>& req) {
    const auto size = static_cast<uint32_t>(req.size());
    const uint32_t len = PacketPayload(size, kKindRequest, index);
    std::vector<uint8_t> d(kHeaderQ + len);
    WriteHeader(d.data(), MakeBlockKey(kClientId, block_no), index, size, kKindRequest, 0);
    std::memcpy(d.data() + kHeaderQ, req.data() + static_cast<size_t>(index) * kMaxPayloadQ, len);
    return d;
  }

  // A normal request arrives whole and is acknowledged.
  void NormalBlocks() {
    const uint16_t big = FreeBlockNo(0x4000);
    std::vector<uint8_t> req = Pattern(2500, iteration_);
    req[0] = 'Q';
    for (uint32_t i : {2u, 0u, 2u, 1u}) {
      const std::vector<uint8_t> d = Packet(big, i, req);
      Feed(d.data(), static_cast<uint32_t>(d.size()));
    }
    ExpectDelivered(big, req);

    const uint16_t small = FreeBlockNo(static_cast<uint16_t>(big + 2));
    std::vector<uint8_t> one = Pattern(40, iteration_ + 1);
    one[0] = 'Q';
    const std::vector<uint8_t> d = Packet(small, 0, one);
    Feed(d.data(), static_cast<uint32_t>(d.size()));
    ExpectDelivered(small, one);
  }

  void ExpectDelivered(uint16_t block_no, const std::vector<uint8_t>& req) {
    int copies = 0;
    for (const Delivery& r : delivered_) {
      if (r.peer != kClientId || r.block_no != block_no) continue;
      ++copies;
      FUZZ_CHECK(r.block == req, "block %u delivered with other bytes", block_no);
    }
    FUZZ_CHECK(copies == 1, "block %u delivered %d times", block_no, copies);
    // Its complete receipt waits for the send thread.
    bool receipt = false;
    auto* s = node_.send.list();
    FUZZ_CHECK(LockList(s, platform::CurrentThreadId(), 0) == 0, "send lock");
    for (auto* n = s->List.Head; n && n->Item; n = n->Next) {
      const TBlockRec& e = *n->Item;
      receipt = receipt || (e.Kind == kKindReceipt && e.RefBlockNo == block_no &&
                            e.Peer->Id == kClientId && e.Size == 1 && e.Data[0] == 'O');
    }
    UnlockList(s);
    FUZZ_CHECK(receipt, "no complete receipt for block %u", block_no);
  }

  template <class T, class Remove>
  void Drain(TLockedList<T>* l, Remove&& remove) {
    WalkList(
        l, platform::CurrentThreadId(), node_.ctx.timings.lock_wait_ms,
        [](TMonoNode<T>*, uint8_t& r) {
          r = 1;
          return 1;
        },
        remove);
  }

  void Reset() {
    // The host answered every request and the send thread sent everything.
    Drain(node_.recv.list(), [this](TMonoNode<TRecvRec>* n, TMonoNode<TRecvRec>* p) {
      node_.recv.RemoveRecvRec(n, p);
    });
    Drain(node_.send.list(), [this](TMonoNode<TBlockRec>* n, TMonoNode<TBlockRec>* p) {
      node_.send.RemoveSentBlock(n, p);
    });
    // Time passes: stalled blocks go, idle provisional peers follow.
    offset_ += node_.ctx.timings.block_timeout_ms + 1;
    node_.ctx.ticks.SetOffset(offset_);
    node_.assembly.TimeoutWalk();
    FUZZ_CHECK(node_.assembly.list()->List.Empty(), "stalled blocks stay");
    node_.peers.RemoveIdleProvisional(node_.ctx.Now(), node_.ctx.timings.block_timeout_ms,
                                      [](uint16_t) { return false; });
    auto* l = node_.peers.list();
    FUZZ_CHECK(LockList(l, platform::CurrentThreadId(), 0) == 0, "peer lock");
    size_t count = 0;
    for (auto* n = l->List.Head; n && n->Item; n = n->Next) {
      const TNetPeer& p = *n->Item;
      ++count;
      FUZZ_CHECK(Registered(p.Id), "peer %u (mark %c) stays", p.Id, p.RegMark.load());
      FUZZ_CHECK(p.OpenBlocks.load() == 0 && p.refs.load() == 2,
                 "peer %u: %u open blocks, %u references", p.Id, p.OpenBlocks.load(),
                 p.refs.load());
    }
    UnlockList(l);
    FUZZ_CHECK(count == clients_.size(), "%zu peers", count);
    // What the delivery thread would prune once its entries are old: the
    // block numbers delivered, which otherwise pile up per provisional peer.
    FUZZ_CHECK(node_.recv.Lock(), "receive queue lock");
    for (const Delivery& r : delivered_) node_.recv.delivered().Forget(r.peer);
    node_.recv.Unlock();
    datagrams_.clear();
    delivered_.clear();
  }

  testing::PortBlock ports_{8};
  Node node_;
  SockAddrIn from_;
  std::vector<PeerRef> clients_;
  std::vector<Exact> datagrams_;
  std::vector<Delivery> delivered_;
  uint32_t offset_ = 0;
  uint32_t iteration_ = 0;
  const bool full_claims_ = std::getenv("BLOCKWIRE_FUZZ_FULL_CLAIMS") != nullptr;
};

Harness* g_harness = nullptr;

}  // namespace
}  // namespace blockwire::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace blockwire::fuzz;
  if (!g_harness) {
    g_harness = new Harness;
    // Stopping the Node at exit lets LeakSanitizer see whatever it lost.
    std::atexit([] {
      delete g_harness;
      g_harness = nullptr;
    });
  }
  g_harness->Run(data, size);
  return 0;
}

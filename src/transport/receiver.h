// The receive path: each datagram the side's loop read (OnRead) is parsed,
// its peer and block worked out, and routed. A block of one datagram is
// acknowledged and dispatched at once; a packet of a larger one goes to the
// assembly queue. Requests and replies go to the receive queue, reports to
// the send side. Its timed work (OnTime) walks the assembly queue for
// stalled blocks once the sockets were quiet for a while, and sweeps idle
// provisional peers.
//
// Everything that arrives may be anything, and is checked before it is
// used: the header must be whole, a one-datagram block must hold the bytes
// its Size claims, the kind must be one this side receives (a server takes no
// replies or progress reports, a client no requests), and a datagram that
// names a peer must come from that peer's address (and, for a peer that
// described its ports, from one of them). What fails is dropped unanswered.
//
// A completed block is never dropped once acknowledged: when the receive
// queue cannot take it at once it waits in the hand-over list and is
// queued, in arrival order, at the next turn that gets the lock. The
// list is bounded, so whether a block has room there is decided before its
// receipt goes: one that has none is dropped unacknowledged, and its sender
// repeats it later.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_set>
#include <vector>

#include "endpoint/socket_pool.h"
#include "peers/peer_table.h"
#include "support/context.h"
#include "transport/assembly.h"
#include "transport/datagram.h"
#include "transport/intake.h"
#include "transport/recv_queue.h"
#include "transport/reports.h"
#include "transport/send_queue.h"

namespace blockwire {

// What the loop reads a datagram into: a datagram longer than any the
// protocol sends still shows its length.
constexpr uint32_t kReceiveBuffer = 4096;

// The bounds of the hand-over list. A host callback may hold the receive
// queue for seconds while senders repeat what they sent and others keep
// sending; without a bound the list grows with every datagram. A client
// waits for its answer before it asks again, so a list of a few thousand
// holds about one block per busy client; the bytes bound keeps large blocks
// from taking more than the assembly of a few of them would. What passes
// either is not lost: its sender, unacknowledged, sends it again.
constexpr size_t kHandOverEntries = 4096;
constexpr uint64_t kHandOverBytes = uint64_t{64} << 20;

// The hand-over list: completed blocks and a client's failure entries that
// wait for the receive queue's lock, in arrival order. A plain value, only
// the receive path's. A block is known by its kind and key, so a
// copy of one that waits is not held twice.
class HandOverList {
 public:
  struct Entry {
    uint8_t* data;  // malloc'd, owned
    uint32_t size;
    int32_t id1;
    uint32_t id2;
    char kind;  // kKindRequest, kKindReply, or 0 for a failure entry
  };

  HandOverList() = default;
  ~HandOverList() { Clear(); }
  HandOverList(const HandOverList&) = delete;
  HandOverList& operator=(const HandOverList&) = delete;

  void SetBound(size_t entries, uint64_t bytes) {
    max_entries_ = entries;
    max_bytes_ = bytes;
  }
  // Whether the block of this kind and key (a request's own, a reply's that
  // of its request) waits here.
  bool Holds(char kind, uint32_t key) const { return keys_.count(KeyOf(kind, key)) != 0; }
  // Whether such a block of `size` bytes may come now: it waits here already
  // (a copy takes no room), or it fits both bounds. An empty list takes any
  // one block, so that a block larger than the bytes bound still has its
  // turn.
  bool Takes(char kind, uint32_t key, uint32_t size) const {
    return entries_.empty() || Holds(kind, key) ||
           (entries_.size() < max_entries_ && bytes_ + size <= max_bytes_);
  }
  // Appends; the list owns e.data from now on. Checked against the bounds
  // beforehand (Takes), when it could still be refused.
  void Push(const Entry& e);
  const Entry& front() const { return entries_.front(); }
  // Drops the first entry without freeing its data (taken by the queue).
  void PopFront();
  // Frees every entry.
  void Clear();

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  uint64_t bytes() const { return bytes_; }
  const std::deque<Entry>& entries() const { return entries_; }

  // The key of a block of this kind for Holds; failure entries have none.
  static uint32_t BlockKey(const Entry& e) {
    return e.kind == kKindRequest
               ? MakeBlockKey(static_cast<uint16_t>(e.id1), static_cast<uint16_t>(e.id2))
               : e.id2;
  }

 private:
  static uint64_t KeyOf(char kind, uint32_t key) {
    return uint64_t{static_cast<uint8_t>(kind)} << 32 | key;
  }

  std::deque<Entry> entries_;
  std::unordered_set<uint64_t> keys_;  // of the blocks in entries_
  uint64_t bytes_ = 0;
  size_t max_entries_ = kHandOverEntries;
  uint64_t max_bytes_ = kHandOverBytes;
};

class Receiver : public BlockDispatcher {
 public:
  Receiver(Context& ctx, PeerTable& peers, SendQueue& send,
                ReportIntake& reports, RecvQueue& recv, AssemblyQueue& assembly);
  ~Receiver() override;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Stage (<= send queue) -> receive queues: the assembly and receive
  // queues, "evReceive". 1, or -1 ("CreateRecvThr").
  int Start();
  // Stage (<= stop delivery) -> stop receive: destroys both queues, once
  // the loop that read the sockets has ended. 1, or -1 ("TerminateRecvThr").
  int Stop();

  // One datagram of n bytes as a socket gave it (n may pass the buffer's
  // size: too long, it is dropped), the side's state held.
  void OnRead(const uint8_t* d, int n, const platform::SockAddrIn& from);
  // The receive side's timed work at `now`, the side's state held: blocks
  // waiting for the receive queue offered again, a burst of limited log
  // entries counted, stalled assemblies given up after a quiet interval,
  // idle provisional peers swept. Milliseconds until more of it is due.
  uint32_t OnTime(uint32_t now);
  // A datagram arrived (the stalled-block walk waits for a quiet interval).
  void Heard(uint32_t now) { last_heard_ = now; }

  // What a peer that has not registered may send in a request (the
  // connection layer knows its messages), and the shortest such message;
  // without a rule, nothing. Only a datagram that could start such a message
  // opens a provisional peer (intake.h).
  void SetStrangerRule(StrangerRule rule, uint32_t shortest = 1) {
    stranger_rule_ = rule;
    stranger_shortest_ = shortest;
  }

  // One datagram as read from a socket (the thread calls it; tests too).
  void ParseDatagram(const uint8_t* d, uint32_t len, const platform::SockAddrIn& from);

  void DispatchBlock(char kind, uint8_t*& data, uint32_t size, uint16_t peer_id, uint16_t block_no,
                     uint16_t ref_block_no, char reg_mark) override;
  void QueueFailure(uint32_t key, int32_t code) override;

  // Completed blocks waiting for the receive queue's lock, and their bytes.
  size_t pending() const { return handover_size_.load(); }
  uint64_t pending_bytes() const { return handover_bytes_.load(); }
  // Other bounds for the hand-over list than kHandOverEntries and
  // kHandOverBytes; before Start.
  void SetHandOverBound(size_t entries, uint64_t bytes) { handover_.SetBound(entries, bytes); }

 private:
  using Pending = HandOverList::Entry;
  // A new sender's provisional peer: its id, or 0 when the table refused it.
  uint16_t OpenProvisional(const platform::SockAddrIn& from);
  void RouteDatagram(const uint8_t* d, uint32_t len, DatagramHeader& h,
                     const platform::SockAddrIn& from, bool check_sender);
  // bytes: the block; data: the same bytes when the caller hands them over
  // (malloc'd), else null.
  void Dispatch(char kind, const uint8_t* bytes, uint8_t*& data, uint32_t size, uint16_t peer_id,
                uint16_t block_no, uint16_t ref_block_no, char reg_mark);
  // kind: kKindRequest, kKindReply, or 0 for a failure entry.
  void Deliver(uint8_t*& owned, const uint8_t* bytes, uint32_t size, int32_t id1, uint32_t id2,
               char kind);
  // Whether a completed block of this kind and key (HandOverList::Holds) may
  // go on to its receipt and dispatch: always for the kinds that never wait
  // in the hand-over list, else when the list takes it, now or once what
  // waits was offered to the receive queue again. What it refuses is
  // counted and logged.
  bool HandOverRoom(char kind, uint32_t key, uint32_t size);
  void FlushHandOver();
  void PublishHandOver();
  // The sweep of idle provisional peers; false when it could not look now.
  bool DropProvisional(uint32_t now);
  void Malformed();
  // The datagram names a peer this side knows and, where it must, comes
  // from that peer's address and ports; else it is counted as dropped.
  bool Known(const TNetPeer* peer, bool check_sender, const platform::SockAddrIn& from);

  Context& ctx_;
  PeerTable& peers_;
  SendQueue& send_;
  ReportIntake& reports_;
  RecvQueue& recv_;
  AssemblyQueue& assembly_;
  bool started_ = false;
  HandOverList handover_;
  std::atomic<size_t> handover_size_{0};
  std::atomic<uint64_t> handover_bytes_{0};
  uint32_t last_cleanup_ = 0;
  uint32_t last_heard_ = 0;
  uint32_t last_walk_ = 0;
  StrangerRule stranger_rule_ = nullptr;
  uint32_t stranger_shortest_ = 1;
  std::vector<uint16_t> claimed_;  // OpenProvisional's, kept for its capacity
};

}  // namespace blockwire

// The assembly queue: one TBlockRec per incoming block of several packets,
// collecting packets in place until the block is complete, telling the
// sender what arrived (a receipt report after every five packets, a complete
// receipt at the end) and forgetting blocks that stall.
//
// What a sender can make it hold or send is bounded: the blocks one peer has
// under assembly share a bound (MaxAssemblyMiB), strangers share a budget, a
// block no address space could hold is not tried, a packet of a block that
// completed lately is answered rather than opening it again, repeats count
// once per packet towards the next report, and a stranger's reports take no more bytes
// than its packets brought.
//
// Only the receive path touches it, with the side's state held (the one
// lock of all its tables and queues). Storing a packet and each of the
// bounds are plain functions or values (StorePacketData, AfterStore,
// AdmitBlock, PeerClaims, CompletedBlocks, ReportAllowance); the queue
// drives the sending and dispatch around them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "peers/peer_table.h"
#include "support/context.h"
#include "support/list_index.h"
#include "support/locked_list.h"
#include "transport/block_rec.h"
#include "transport/datagram.h"
#include "transport/reports.h"
#include "transport/send_queue.h"

namespace blockwire {

enum class StoreResult { kRejected, kStored, kRepeat, kCompleted };

// True when `payload_len` bytes are exactly packet `index`'s share of a
// block of `size` bytes of `kind` (and the index is within its count).
inline bool PacketFits(char kind, uint32_t size, uint32_t index, uint32_t payload_len) {
  return index < PacketCount(size, kind) && payload_len == PacketPayload(size, kind, index);
}

// Stores packet `index` of a block in e. A packet of another kind, an index
// beyond the count, or a payload that is not exactly this packet's share of
// the block is rejected and not counted (nothing outside Data is written and
// nothing that did not arrive is ever taken as arrived). Refreshes
// ActivityTime for every packet of the entry's kind. A packet that is not
// rejected counts in SinceReport and BytesSinceReport; in
// CountedSinceReport when it is new, or a repeat of a held packet not yet
// repeated since the last report (NoteRepeat).
StoreResult StorePacketData(TBlockRec& e, char kind, uint32_t index, const uint8_t* payload,
                            uint32_t payload_len, uint32_t now);
// Whether StorePacketData would complete e with this packet: the one packet
// it still lacks, of its kind and exact share. Asked before storing by who
// must decide first whether the block may complete (its receipt goes then).
inline bool CompletesBlock(const TBlockRec& e, char kind, uint32_t index, uint32_t payload_len) {
  return kind == e.Kind && e.Outstanding == 1 && index < e.PacketCount &&
         payload_len == PacketPayload(e.Size, e.Kind, index) && e.Status[index] != 'Y';
}
// Whether a repeat of held packet `index` counts towards the next report:
// each held packet once per report, so that one packet sent again and again
// draws no reports, while a sender whose report was lost, and which sends
// again the packets that report confirmed, still draws the next one. Past
// kBurst noted repeats every one counts (a report is due by then anyway).
bool NoteRepeat(TBlockRec& e, uint32_t index);
inline bool ReceiptDue(const TBlockRec& e) {
  return IsRetained(e.Kind) && e.CountedSinceReport >= e.Burst;
}
// Fast receipts (FastResend on the receiving side): a report after every
// second counted packet at once; one that saw a packet come past a hole, or
// any counted packet, waits only for the end of the loop's turn (so that
// packets of one batch read from several sockets are not taken for a hole)
// or at most kFastReceiptMs. The sender learns of a loss within a round
// trip, and of the tail of its flight without its resend timer.
constexpr uint16_t kFastReceiptEvery = 2;
constexpr uint32_t kFastReceiptMs = 1;
inline bool FastReceiptDue(const TBlockRec& e) {
  return IsRetained(e.Kind) && e.CountedSinceReport >= kFastReceiptEvery;
}
// At the end of a turn (`turn_end`) or at `now`: whether e's pending report
// is due.
inline bool FastReceiptPending(const TBlockRec& e) {
  return IsRetained(e.Kind) && e.CountedSinceReport > 0;
}
inline bool FastReceiptDueAt(const TBlockRec& e, uint32_t now) {
  return FastReceiptPending(e) && (e.GapSinceReport || now - e.UnreportedSince >= kFastReceiptMs);
}

// What the queue does after storing a packet.
enum class PacketStep {
  kRejected,   // not counted; nothing to send
  kWait,       // stored or a repeat: wait for more
  kReport,     // a receipt report is due
  kCompleted,  // acknowledge in full, dispatch the block, forget the entry
};
inline PacketStep AfterStore(StoreResult r, const TBlockRec& e, bool fast = false) {
  switch (r) {
    case StoreResult::kRejected:
      return PacketStep::kRejected;
    case StoreResult::kCompleted:
      return PacketStep::kCompleted;
    case StoreResult::kStored:
    case StoreResult::kRepeat:
      break;
  }
  return (fast ? FastReceiptDue(e) : ReceiptDue(e)) ? PacketStep::kReport : PacketStep::kWait;
}

// The wire bytes a due receipt report about e may take. A peer that has not
// registered may be anyone's forged address: its reports take no more than
// its packets brought since the last one, plus one datagram, so that this
// side never sends it more than it sent. Any for a registered peer.
inline uint64_t ReportAllowance(const TBlockRec& e, char reg_mark) {
  return reg_mark == 'N' ? uint64_t{e.BytesSinceReport} + kDatagramSize : UINT64_MAX;
}
// A report held back for its size is built again only once the allowance
// reaches what it needed, not at every packet.
inline bool ReportWorthBuilding(const TBlockRec& e, uint64_t allowance) {
  return e.ReportNeeds <= allowance;
}

// Hands a complete block to its consumer; may take over `data` (malloc'd,
// set to null when taken).
class BlockDispatcher {
 public:
  virtual ~BlockDispatcher() = default;
  virtual void DispatchBlock(char kind, uint8_t*& data, uint32_t size, uint16_t peer_id,
                             uint16_t block_no, uint16_t ref_block_no, char reg_mark) = 0;
  // Queues a failure entry for a waiting client without losing it.
  virtual void QueueFailure(uint32_t key, int32_t code) = 0;
};

// The bytes that blocks from unregistered senders may claim together. A
// header may claim any size, and a stranger's first packet would otherwise
// make the side reserve it (and its status letters) for the block time-out;
// beyond this a stranger's new block is refused, unacknowledged, until
// others complete or stall. Each peer's own blocks, a stranger's too, are
// bounded besides (MaxAssemblyMiB, PeerClaims).
constexpr uint64_t kStrangerBudget = uint64_t{64} << 20;

// The strangers' claims against that budget. A plain value: the assembly
// queue keeps it under its lock.
class StrangerBudget {
 public:
  explicit StrangerBudget(uint64_t limit = kStrangerBudget) : limit_(limit) {}
  // Claims `size` bytes for a stranger's new block; false (nothing claimed)
  // when that would pass the limit.
  bool Claim(uint32_t size) {
    if (claimed_ + size > limit_) return false;
    claimed_ += size;
    return true;
  }
  void Release(uint32_t size) { claimed_ -= size; }
  void Clear() { claimed_ = 0; }
  uint64_t claimed() const { return claimed_; }

 private:
  uint64_t limit_;
  uint64_t claimed_ = 0;
};

// The most one block may claim on this build. A 32-bit process on Windows
// has 2 GiB of address space for everything it holds; a block claiming more
// than half of it could not be held beside the rest, so it is not tried. On
// a 64-bit build every size a header can name fits.
constexpr uint64_t kMaxBlockClaim = sizeof(void*) >= 8 ? 0xFFFFFFFFu : uint64_t{1} << 30;

enum class Admission {
  kAdmit,
  kTooLarge,  // beyond kMaxBlockClaim: dropped at once
  kPeerFull,  // the peer's blocks under assembly would pass its bound
};
// Whether a block of `size` bytes may open an entry, given what its peer's
// blocks under assembly claim already and the bound on them.
inline Admission AdmitBlock(uint32_t size, uint64_t peer_claimed, uint64_t peer_bound,
                            uint64_t max_block = kMaxBlockClaim) {
  if (size > max_block) return Admission::kTooLarge;
  if (peer_claimed + size > peer_bound) return Admission::kPeerFull;
  return Admission::kAdmit;
}

// What each peer's blocks under assembly claim. Keyed by the peer record,
// which each of its entries holds a reference to, so that a claim never
// passes to another peer that later gets the same id. A plain value: the
// assembly queue keeps it under its lock.
class PeerClaims {
 public:
  uint64_t of(const TNetPeer* p) const {
    auto it = claimed_.find(p);
    return it == claimed_.end() ? 0 : it->second;
  }
  void Add(const TNetPeer* p, uint32_t size) { claimed_[p] += size; }
  // Forgets the peer once it claims nothing.
  void Release(const TNetPeer* p, uint32_t size);
  size_t peers() const { return claimed_.size(); }
  void Clear() { claimed_.clear(); }

 private:
  std::unordered_map<const TNetPeer*, uint64_t> claimed_;
};

// What a packet of a block that has no entry is.
enum class LateStep {
  kNew,     // not of a block that completed lately: it may open one
  kAnswer,  // of such a block: send the complete receipt, store nothing
  kQuiet,   // of such a block: store nothing, and send nothing this time
};

// The blocks of each peer that completed lately, so that a packet that comes
// after its block completed (its sender missed the complete receipt, or the
// network doubled it) is answered instead of opening the block again at its
// full size. Per peer the latest kKept blocks, each for the block time-out: a
// sender repeats only its latest blocks, and a peer's block numbers come
// round only after 32768 of them. A packet is taken for one of them only
// when its kind, Size and RefBlockNo are the block's and it is an exact
// packet of it. What it keeps is the peer record's of that generation
// (TNetPeer::Serial), never the id's next owner's. A plain value: the
// assembly queue keeps it under its lock.
class CompletedBlocks {
 public:
  // Block e (a record of peer `peer_id`, generation `gen`, at address
  // `addr_be`) completed.
  void Remember(uint16_t peer_id, uint32_t gen, uint32_t addr_be, const TBlockRec& e, uint32_t now);
  // Counts a late packet. Of a retained kind, the first late packet of a
  // block and then one in every min(packets, kBurst) is answered: a sender
  // repeats what it takes for missing in passes of at most a burst, so each
  // pass is answered, and a whole block sent again draws one complete
  // receipt, as its first arrival did.
  // `gen` is the generation of the record the packet came for.
  LateStep Late(const DatagramHeader& h, uint32_t gen, uint32_t payload_len, uint32_t now,
                uint32_t keep_ms);
  // A client that registers anew numbers its blocks from the start again:
  // what the peers at its address sent before, other than `keep_peer`, must
  // not make its new blocks look late.
  void ForgetAddress(uint32_t addr_be, uint16_t keep_peer);
  // Drops the peers whose newest completion is more than keep_ms old.
  void Prune(uint32_t now, uint32_t keep_ms);
  void Clear() { peers_.clear(); }
  size_t peers() const { return peers_.size(); }

  static constexpr size_t kKept = 16;

 private:
  struct Done {
    uint16_t block = 0;
    uint16_t ref = 0;
    char kind = 0;
    uint32_t size = 0;
    uint32_t at = 0;
    uint32_t late = 0;  // late packets seen
  };
  struct Recent {
    uint32_t addr_be = 0;
    uint32_t gen = 0;
    std::array<Done, kKept> done{};
    uint8_t next = 0, used = 0;
  };
  std::unordered_map<uint16_t, Recent> peers_;
};

// A request from a peer that has not registered may be a client registering
// anew from an address that a registered peer has.
inline bool MayRegisterAnew(char kind, char reg_mark) {
  return kind == kKindRequest && reg_mark == 'N';
}

class AssemblyQueue {
 public:
  AssemblyQueue(Context& ctx, SendQueue& send, ReportIntake& reports)
      : ctx_(ctx), send_(send), reports_(reports) {}
  ~AssemblyQueue() { Destroy(); }

  bool Create();
  void Destroy() {
    index_.Clear();
    FreeLockedList(list_, FreeBlockRec);
    strangers_.Clear();
    claims_.Clear();
    completed_.Clear();
    pending_receipts_.clear();
  }
  void SetDispatcher(BlockDispatcher* d) { dispatch_ = d; }

  bool Lock() {
    return LockList(list_.get(), platform::CurrentThreadId(), ctx_.timings.lock_wait_ms) == 0;
  }
  void Unlock() { UnlockList(list_.get()); }
  // Lock held: the entry of a key, or null.
  TMonoNode<TBlockRec>* Find(uint32_t key, TMonoNode<TBlockRec>** prev);

  // Lock held. The entry for a datagram of `len` bytes of a block that has
  // none yet, from `peer` at address `from_addr`: a datagram that is no exact
  // packet of its block opens nothing, one of a block that completed lately
  // gets the complete receipt when due and opens nothing, any other goes to
  // AddAssembly. Null when no entry was opened.
  TMonoNode<TBlockRec>* OpenFor(const DatagramHeader& h, uint32_t len, TNetPeer& peer,
                                uint32_t from_addr, TMonoNode<TBlockRec>** prev);
  // Lock held. A new entry for the block of this first packet (a reply only
  // while its request waits, which it then takes off). Null when refused: a
  // block beyond kMaxBlockClaim or its peer's bound (logged), or a
  // stranger's beyond the strangers' budget.
  TBlockRec* AddAssembly(const DatagramHeader& h, TNetPeer& peer);
  // Lock held. A stranger's request came from this address (MayRegisterAnew).
  void StrangerRequest(uint32_t from_addr, uint16_t peer_id) {
    completed_.ForgetAddress(from_addr, peer_id);
  }
  // Lock held. 2 completed (entry gone), 1 stored or repeat, -1 rejected,
  // or the result of sending a due receipt report.
  int StorePacket(const uint8_t* d, uint32_t len, TMonoNode<TBlockRec>* node,
                  TMonoNode<TBlockRec>* prev, const DatagramHeader& h);
  void RemoveAssembly(TMonoNode<TBlockRec>* node, TMonoNode<TBlockRec>* prev);
  // The idle walk: removes entries silent for more than the block time-out;
  // a stalled reply leaves -12 for its waiting client.
  void TimeoutWalk();
  // Visit step of that walk; 1 to remove.
  int AssemblyTimeoutCheck(TBlockRec& e, uint32_t now);
  // Fast receipts: the reports that waited for the end of the turn or are
  // due by `now` go; the milliseconds until the next is due (kNeverDue
  // when none waits).
  uint32_t SendPendingReceipts(uint32_t now);

  TLockedList<TBlockRec>* list() { return list_.get(); }
  // What blocks from unregistered senders claim now.
  uint64_t claimed() const { return strangers_.claimed(); }
  // Lock held: what one peer's blocks under assembly claim now.
  uint64_t claimed_by(const TNetPeer& peer) const { return claims_.of(&peer); }
  // Lock held: the peers whose completed blocks are remembered.
  size_t completed_peers() const { return completed_.peers(); }

 private:
  void LogRefusal(const DatagramHeader& h, Admission a);

  Context& ctx_;
  SendQueue& send_;
  ReportIntake& reports_;
  BlockDispatcher* dispatch_ = nullptr;
  LockedListPtr<TBlockRec> list_;
  ListIndex<TBlockRec> index_;  // the entries by block key
  // Under the lock, all of them.
  StrangerBudget strangers_;  // the strangers' entries
  PeerClaims claims_;         // every peer's entries
  CompletedBlocks completed_;
  uint32_t last_refused_ = 0;  // key of the last refusal logged
  bool refused_ = false;
  // Fast receipts: the keys of the entries whose report waits (an entry
  // that went meanwhile is skipped), so that a turn looks at those alone.
  std::vector<uint32_t> pending_receipts_;
  // A due report within the allowance of its peer: sent (its result), or
  // held back for its size (1).
  int SendDueReport(TBlockRec& e);
};

}  // namespace blockwire

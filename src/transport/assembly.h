// The assembly queue: one TBlockRec per incoming block of several packets,
// collecting packets in place until the block is complete, telling the
// sender what arrived (a receipt report after every five packets, a complete
// receipt at the end) and forgetting blocks that stall.
//
// Only the socket receive thread touches it, always under its lock; under
// that lock it may take the send queue's, the peer list's and the receive
// queue's locks, never the other way round. Storing a packet is a plain
// function over a record (StorePacketData); the queue drives the sending and
// dispatch around it.
#pragma once

#include <cstdint>

#include "peers/peer_table.h"
#include "support/context.h"
#include "support/locked_list.h"
#include "transport/block_rec.h"
#include "transport/datagram.h"
#include "transport/reports.h"
#include "transport/send_queue.h"

namespace blockwire {

enum class StoreResult { kRejected, kStored, kRepeat, kCompleted };

// Stores packet `index` of a block in e. A packet of another kind, an index
// beyond the count, or a payload that is not exactly this packet's share of
// the block is rejected and not counted (nothing outside Data is written and
// nothing that did not arrive is ever taken as arrived). Refreshes
// ActivityTime for every packet of the entry's kind.
StoreResult StorePacketData(TBlockRec& e, char kind, uint32_t index, const uint8_t* payload,
                            uint32_t payload_len, uint32_t now);
inline bool ReceiptDue(const TBlockRec& e) {
  return IsRetained(e.Kind) && e.SinceReport >= e.Burst;
}

// What the queue does after storing a packet.
enum class PacketStep {
  kRejected,   // not counted; nothing to send
  kWait,       // stored or a repeat: wait for more
  kReport,     // a receipt report is due
  kCompleted,  // acknowledge in full, dispatch the block, forget the entry
};
inline PacketStep AfterStore(StoreResult r, const TBlockRec& e) {
  switch (r) {
    case StoreResult::kRejected:
      return PacketStep::kRejected;
    case StoreResult::kCompleted:
      return PacketStep::kCompleted;
    case StoreResult::kStored:
    case StoreResult::kRepeat:
      break;
  }
  return ReceiptDue(e) ? PacketStep::kReport : PacketStep::kWait;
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
// others complete or stall. Registered peers, whose datagrams pass the
// sender check, are not bounded.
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

class AssemblyQueue {
 public:
  AssemblyQueue(Context& ctx, SendQueue& send, SendReports& reports)
      : ctx_(ctx), send_(send), reports_(reports) {}
  ~AssemblyQueue() { Destroy(); }

  bool Create(const std::string& prefix);
  void Destroy() {
    FreeLockedList(list_, FreeBlockRec);
    strangers_.Clear();
  }
  void SetDispatcher(BlockDispatcher* d) { dispatch_ = d; }

  bool Lock() {
    return LockList(list_.get(), platform::CurrentThreadId(), ctx_.timings.lock_wait_ms) == 0;
  }
  void Unlock() { UnlockList(list_.get()); }
  // Lock held: the entry of a key, or null.
  TMonoNode<TBlockRec>* Find(uint32_t key, TMonoNode<TBlockRec>** prev);

  // Lock held. A new entry for the block of this first packet (a reply only
  // while its request waits, which it then takes off). Null when refused.
  TBlockRec* AddAssembly(const DatagramHeader& h, TNetPeer& peer);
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

  TLockedList<TBlockRec>* list() { return list_.get(); }
  // What blocks from unregistered senders claim now.
  uint64_t claimed() const { return strangers_.claimed(); }

 private:
  Context& ctx_;
  SendQueue& send_;
  SendReports& reports_;
  BlockDispatcher* dispatch_ = nullptr;
  LockedListPtr<TBlockRec> list_;
  StrangerBudget strangers_;  // the strangers' entries, under the lock
};

}  // namespace blockwire

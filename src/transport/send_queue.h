// The send (wait-for-acknowledgement) queue. Every datagram goes on the
// wire from it, with the side's state held: from the thread that queues a
// block or reads a receipt (the first pass, the next burst) and from the
// side's loop, whose walk (Walk) gives the resends and the passes the side
// could not send at once.
//
// SendBlock copies a block into a TBlockRec at the tail of the queue, gives
// it its first pass from the calling thread and asks the loop for a walk
// unless the loop walks by the block's resend time anyway (a report is sent
// and done without being queued); a receipt report that asks for more has
// its pass sent by the thread that read it. A walk gives a pass to each
// entry that never had one, to each with news (a report since its last
// pass) and to each whose resend time has come (pacing.h); it returns the
// time until the earliest resend time, at most its period, and every walk
// gives up requests and replies that showed no sign of life for the block
// time-out. Requests ('Q') and replies ('A') are retained and sent in
// bursts; receipt ('N') and progress ('R') reports get one pass and leave.
//
// A walk looks only at the entries that are due. Each entry waits in a heap
// under the tick it is next due (Schedule): its resend time or its give-up
// time, whichever comes first, or the tick it was scheduled at when it
// never had a pass or has news. Whatever changes those (a pass, a report, a
// packet that refers to the entry) reschedules it. An entry whose resend
// time follows its peer's state rather than its own is on a list that every
// walk looks at instead: one to a sender never heard from, whose back-off
// ends when the sender reports on any block; one under FastResend, whose
// time-out any report on the peer's blocks moves; and an expired one whose
// give-up waits for the receive queue. The walk looks at its entries in
// queue order, so that they send what a walk over every entry would send,
// in the same order.
//
// The decisions (is a pass due, which packets does it send, has an entry
// expired) are plain functions over a record and a `now` tick; the queue
// asks them and sends.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "endpoint/socket_pool.h"
#include "peers/peer_table.h"
#include "support/context.h"
#include "support/due_heap.h"
#include "support/list_index.h"
#include "support/locked_list.h"
#include "transport/block_rec.h"
#include "transport/datagram.h"
#include "transport/pacing.h"
#include "transport/packet_sender.h"

namespace blockwire {

// Where completed blocks and failure entries go: the receive queue.
class ReceivedSink {
 public:
  virtual ~ReceivedSink() = default;
  // On 1 the entry owns data (malloc'd, or null); on -1 it stays the caller's.
  virtual int QueueReceived(uint8_t* data, uint32_t size, int32_t id1, uint32_t id2) = 0;
};

inline bool IsRetained(char kind) { return kind == kKindRequest || kind == kKindReply; }

// A retained entry whose last sign of life is more than the time-out back
// is given up; one that never had a pass never expires. Whether it had one
// is Passed, not the tick: tick 0 comes round once per wrap.
inline bool Expired(const TBlockRec& e, uint32_t now, uint32_t timeout_ms) {
  return IsRetained(e.Kind) && e.Passed && now - e.ActivityTime > timeout_ms;
}

// Milliseconds from `now` until the entry expires (0 when it has), kNeverDue
// for one that cannot: the walk wakes for it, so that a give-up comes on time
// and not up to a send period late.
inline uint32_t ExpiresIn(const TBlockRec& e, uint32_t now, uint32_t timeout_ms) {
  if (!IsRetained(e.Kind) || !e.Passed) return kNeverDue;
  const uint32_t age = now - e.ActivityTime;
  return age > timeout_ms ? 0 : timeout_ms - age + 1;
}

// A server's sender that has no id yet and has never reported on a block of
// ours may be a forged address: what is sent to it is drawn by whoever
// forged it. Its resends back off, doubling from the entry's interval, and
// end after kUnheardResends, so that one datagram draws a handful of
// answers over any time rather than one every interval for the time-out. A
// real client across a lossy path still has the first pass and four more.
constexpr uint16_t kUnheardResends = 4;
inline bool ToUnheard(const TBlockRec& e, bool server) {
  return server && e.Peer && e.Peer->RegMark.load() == 'N' &&
         !e.Peer->Heard.load(std::memory_order_relaxed);
}

// What the waiting client of an expired entry is told: a request given up
// with packets unacknowledged or, acknowledged, never answered; 0 for other
// kinds (no one waits on them).
inline int32_t ExpiryFailure(const TBlockRec& e) {
  if (e.Kind != kKindRequest) return 0;
  return e.Outstanding > 0 ? kAbandonedUnacked : kAbandonedUnanswered;
}

// The packets of one pass, in order: from the one after the last sent, round
// to the one before it, skipping confirmed ones; a retained kind stops after
// Burst packets. Returns how many were visited.
template <class F>
uint32_t ForEachPassPacket(const TBlockRec& e, F&& send) {
  const uint32_t n = e.PacketCount;
  const uint32_t s = e.LastSent + 1 < n ? e.LastSent + 1 : 0;
  const bool retained = IsRetained(e.Kind);
  uint32_t sent = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t i = s + k < n ? s + k : s + k - n;
    if (e.Status[i] == 'Y') continue;
    send(i);
    ++sent;
    if (retained && sent >= e.Burst) break;
  }
  return sent;
}

class SendQueue {
 public:
  SendQueue(Context& ctx, SocketPool& pool, PeerTable& peers)
      : ctx_(ctx), peers_(peers), sender_(ctx, pool) {}
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  void SetReceivedSink(ReceivedSink* sink) { recv_ = sink; }

  // Stage pool open -> send queue: makes the peer list and the queue. The
  // side's loop then walks the queue (Walk) and is woken through `wake` when
  // a walk is due sooner than it planned (SetWake). 1, or -1 ("CreateSendThr"); what
  // was made stays for Stop.
  int Start();
  // How the queue asks its driver for a walk (Wake); set once, by Node.
  void SetWake(void (*wake)(void* arg), void* arg) {
    wake_ = wake;
    wake_arg_ = arg;
  }
  // Stage (<= stop receive) -> stop send: stops the thread, destroys the
  // queue and then the peer list. 1, or -1 ("TerminateSendThr").
  int Stop();

  // A block's record with its bytes copied and no peer yet, made before
  // the side's state is taken: a large copy takes milliseconds, which would
  // hold up the loop. Freed unless SendBlock took it.
  class BlockCopy {
   public:
    BlockCopy() = default;
    ~BlockCopy() { FreeBlockRec(rec_); }
    // False when memory ran out.
    bool Make(const uint8_t* data, uint32_t size, char kind, uint32_t resend_interval,
              uint16_t burst);
    BlockCopy(const BlockCopy&) = delete;
    BlockCopy& operator=(const BlockCopy&) = delete;
    explicit operator bool() const { return rec_ != nullptr; }
    TBlockRec* Take() {
      TBlockRec* r = rec_;
      rec_ = nullptr;
      return r;
    }

   private:
    TBlockRec* rec_ = nullptr;
  };
  // Copies the block, numbers it from the peer's counter and queues it. 1,
  // or -1 when the lock was not had (or memory ran out).
  int SendBlock(const uint8_t* data, uint32_t size, TNetPeer& peer, uint16_t ref_block_no,
                char kind, uint32_t resend_interval, uint16_t burst);
  // The same with the copy made beforehand (taken, whatever the result).
  int SendBlock(BlockCopy& copy, TNetPeer& peer, uint16_t ref_block_no);
  // The entry of block key `key` (lock held), its predecessor in *prev;
  // null when there is none.
  TMonoNode<TBlockRec>* Find(uint32_t key, TMonoNode<TBlockRec>** prev);
  // The same, the first entry of the key for which match(record) holds.
  template <class Match>
  TMonoNode<TBlockRec>* FindIf(uint32_t key, TMonoNode<TBlockRec>** prev, Match&& match) {
    return index_.FindIf(key, prev, match);
  }
  // The receipt report of an assembly record (its status letters), and its
  // counts start again. 0 when the report would take more than `allowance`
  // bytes on the wire: nothing is sent, and rec.ReportNeeds says how many.
  int SendReceiptReport(TBlockRec& rec, uint64_t allowance = UINT64_MAX);
  // The complete receipt "O" for a block of a peer; -1 when no such peer.
  int SendReceiptComplete(uint16_t block_no, uint16_t peer_id);
  // Wakes the waiting client of request `key` with a failure code.
  int QueueError(uint32_t key, int32_t code);
  // Unlinks and frees one entry; the caller holds the queue's lock. Every
  // entry leaves the queue through here.
  void RemoveSentBlock(TMonoNode<TBlockRec>* node, TMonoNode<TBlockRec>* prev);
  // An entry's state changed outside a pass (a report or a packet about it
  // refreshed or confirmed it): the walk looks at it when it is next due.
  // Lock held.
  void Reschedule(TBlockRec& e) { Schedule(e, ctx_.Now()); }

  // Removes every queued reply to a peer id (a client that registered anew
  // must not take an answer meant for its former self). Returns how many.
  int DropRepliesTo(uint16_t peer_id);

  // A report brought news for a queued entry (lock held): its pass goes out
  // from the calling thread now. False when the thread had to be woken for
  // it and that failed.
  bool SendNews(TBlockRec& e);
  // Asks the side's loop for a walk now that looks at every entry, for one
  // who changed entries without rescheduling them.
  bool Wake();
  // Asks for a walk unless the loop already plans one by `due_at` (a tick):
  // an entry whose first pass went out from the caller needs a walk only at
  // its resend time, and under traffic the loop's own walk for the other
  // entries comes first.
  bool WakeBy(uint32_t due_at);
  // The loop's plan, for WakeBy: it wakes by tick `at` (PlanWalk), or it is
  // at work (Walking) and so looks at the walk requests before it sleeps.
  void PlanWalk(uint32_t at) { wakes_at_.store(static_cast<int64_t>(at)); }
  void Walking() { wakes_at_.store(kWalking); }
  // Whether a walk was asked for since the last one; clears the request.
  bool TakeWalkRequest() { return walk_asked_.exchange(false); }
  // One walk of the queue at `now` (the side's state held) over the entries
  // due: resends, first passes the callers left to it, give-ups. Returns how
  // long until the next walk is due, at most the send period.
  uint32_t Walk();
  // The receipts and progress reports still queued go out once; the stop
  // does this while the sockets are still open. A peer that did not hear
  // the receipt of its last block (a client's "V", taken just before its
  // host closes) would re-send it to a closed port until its time-out.
  void SendReportsLeft();
  TLockedList<TBlockRec>* list() { return queue_.get(); }
  PacketSender& sender() { return sender_; }

  // Gives the entry the pass `kind` (lock held): 1 when the entry is
  // finished and is to be removed. The caller reschedules a queued entry.
  int SendDueBlock(TBlockRec& e, uint32_t now, PassKind kind);
  // One entry's turn in a walk (lock held): gives it up when it expired,
  // else the pass ChoosePass picks. 1 to remove. `due_in` is lowered to the
  // milliseconds until the entry's next resend time. The caller reschedules
  // the entry.
  int WalkStep(TBlockRec& e, uint32_t now, uint32_t& due_in);
  // The resend time-out of an entry under this side's settings.
  uint32_t ResendTimeoutOf(const TBlockRec& e) const {
    if (ToUnheard(e, ctx_.server()))
      return e.ResendInterval << std::min<uint16_t>(e.Timeouts, kUnheardResends);
    return ResendTimeout(e, ctx_.pacing);
  }

  // For tests: how many entries the walks have looked at (WalkStep calls);
  // and walks that look at every entry, as one without the schedule does,
  // the reference that the schedule is held to.
  uint64_t walk_visits() const { return walk_visits_; }
  void WalkEveryEntry(bool on) { walk_every_entry_ = on; }

 private:
  // The pass of an entry that goes out from the calling thread (lock held),
  // scheduled when it stays queued; the tick by which a walk must come for
  // the entry: its resend time, a period from now at the latest.
  uint32_t FirstPass(TBlockRec& e, bool queued);
  // Asks the loop for a walk, which finds the entries due by their schedule.
  bool AskWalk();

  // Where the walk finds a queued entry from `now` on: in the heap under the
  // tick it is next due, on the list of those every walk looks at, or
  // nowhere when nothing of it can fall due (a confirmed request that never
  // had a pass).
  void Schedule(TBlockRec& e, uint32_t now);
  void Unschedule(TBlockRec& e);
  // Whether the entry's resend time can move without a change of its own.
  bool PeerTimed(const TBlockRec& e) const;
  void Watch(TBlockRec& e);
  void Unwatch(TBlockRec& e);
  // Schedules every entry again from its state: at the first walk, after
  // the tick jumped (a test sets the clock back, or no walk came for days)
  // and when the settings the schedule was made under changed.
  bool ScheduleIsStale(uint32_t now) const;
  bool SettingsChanged() const;
  void ScheduleAll(uint32_t now);
  // The entries a walk at `now` looks at, in queue order, into walk_order_.
  void TakeDue(uint32_t now);
  // Room for n entries in the heap and the walk's lists, grown by doubling,
  // so that scheduling never allocates. False when it could not be had.
  bool Room(size_t n);

  Context& ctx_;
  PeerTable& peers_;
  PacketSender sender_;
  LockedListPtr<TBlockRec> queue_;
  ListIndex<TBlockRec> index_;  // the entries by block key
  DueHeap<TBlockRec, &TBlockRec::DueAt, &TBlockRec::DueSlot> due_;
  // The entries every walk looks at, in queue order.
  TBlockRec* watch_head_ = nullptr;
  TBlockRec* watch_tail_ = nullptr;
  // The walk's working lists (the heap's due entries; all it looks at).
  std::vector<TBlockRec*> walk_due_;
  std::vector<TBlockRec*> walk_order_;
  size_t entries_ = 0;
  size_t room_ = 0;
  uint64_t next_seq_ = 0;
  // What the schedule was made under: whether a walk has made it yet, the
  // latest tick an entry was scheduled at, the settings that enter an
  // entry's times, and whether an entry was scheduled under others since.
  bool walked_ = false;
  uint32_t scheduled_at_ = 0;
  bool stale_ = false;
  uint32_t scheduled_timeout_ = 0;
  bool scheduled_fast_resend_ = false;
  bool scheduled_server_ = false;
  std::atomic<bool> walk_all_asked_{false};
  uint64_t walk_visits_ = 0;
  bool walk_every_entry_ = false;

  void (*wake_)(void*) = nullptr;
  void* wake_arg_ = nullptr;
  std::atomic<bool> walk_asked_{false};
  // The tick by which the loop walks by itself, or kWalking while it walks.
  static constexpr int64_t kWalking = -1;
  std::atomic<int64_t> wakes_at_{kWalking};
  ReceivedSink* recv_ = nullptr;
};

}  // namespace blockwire

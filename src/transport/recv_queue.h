// The receive queue: complete incoming blocks and failure entries, until the
// connection layer is done with them.
//
// The receive path puts completed requests and replies here; the
// send side puts failure entries for a waiting client. On a server the
// delivery thread (delivery_thread.h) hands each request to the connection
// layer, which answers it and takes it off. On a client the waiting call
// takes the first entry with TakeReply.
//
// A request is delivered once: the queue remembers (DeliveredOnce) the
// requests it delivered, and a repeat of one of those or of a request still
// queued is not queued again. It also keeps the registrations the server
// answered by their sender (RegistrationsOnce), for the connection layer.
//
// Lock order on a server: this queue outside the send queue outside the peer
// list.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "peers/peer_table.h"
#include "support/call_gate.h"
#include "support/context.h"
#include "support/event.h"
#include "support/list_index.h"
#include "support/locked_list.h"
#include "transport/datagram.h"
#include "transport/delivered_once.h"
#include "transport/send_queue.h"

namespace blockwire {

struct TRecvRec {
  uint8_t* Data = nullptr;  // malloc'd, owned
  uint32_t Size = 0;
  int32_t Id1 = 0;   // request: peer id; reply: key; failure: the code
  uint32_t Id2 = 0;  // request: block number; reply and failure: the key
  uint16_t Delivered = 0;
  // The delivery screen's verdict (delivery_thread.h).
  enum : uint8_t { kUnscreened, kLooking, kPasses, kFails } Screened = kUnscreened;
  uint32_t ReportTime = 0;  // of the last progress report, once Reported
  // Kept apart from ReportTime: tick 0 comes round once per wrap.
  bool Reported = false;
  uint8_t ReportsSent = 0;  // saturates
  // The host's callback reads Data (without the side's state held): an
  // answer given meanwhile takes the entry off the queue (Gone), and the
  // delivery frees it once the callback returned.
  bool Pinned = false;
  bool Gone = false;
  // When it was queued: a request answered within a quiet interval needs no
  // progress report.
  uint32_t QueuedAt = 0;

  // A progress report is due when none went yet or the last went more than
  // interval_ms before now; to a sender that was never heard from (it may
  // be a forged address) the interval doubles with each report, and after
  // the first and kUnheardResends more none goes.
  bool ProgressDue(uint32_t now, uint32_t interval_ms, bool unheard = false) const {
    if (!Reported) return true;
    if (!unheard) return now - ReportTime > interval_ms;
    return ReportsSent <= kUnheardResends &&
           now - ReportTime > (interval_ms << std::min<uint8_t>(ReportsSent - 1, kUnheardResends));
  }
  void MarkReported(uint32_t now) {
    ReportTime = now;
    Reported = true;
    if (ReportsSent < 0xFF) ++ReportsSent;
  }
};

void FreeRecvRec(TRecvRec* r);

// What a client's wait takes off the queue: the answer's bytes (malloc'd,
// now the taker's) and its status.
struct TAnswer {
  uint8_t* Data = nullptr;
  uint32_t Size = 0;
  int32_t Status = -1;
};

// How long a client's wait for its answer watches before it sleeps.
constexpr uint32_t kReceivedSpinUs = 50;

class RecvQueue : public ReceivedSink {
 public:
  explicit RecvQueue(Context& ctx) : ctx_(ctx) {}
  ~RecvQueue() override;
  RecvQueue(const RecvQueue&) = delete;
  RecvQueue& operator=(const RecvQueue&) = delete;

  // The list and "evReceive", made and destroyed with the socket receive
  // thread.
  bool CreateQueue(const std::string& prefix);
  // Before CreateQueue: the host's threads take the deliveries themselves
  // (DeliveryThread::Take), and "evReceive" wakes one of them per set.
  void SetTakers(bool takers) { takers_ = takers; }
  void DestroyQueue();
  bool exists() const { return list_ != nullptr; }

  // Appends an entry and sets "evReceive"; 1 (the entry owns data) or -1.
  int QueueReceived(uint8_t* data, uint32_t size, int32_t id1, uint32_t id2) override;
  // Without waiting for the lock: 1 queued, 0 a repeat of a delivered or
  // queued request (data freed), -1 lock not had at once (data still the
  // caller's).
  int TryQueue(uint8_t* data, uint32_t size, int32_t id1, uint32_t id2, bool request);
  // Lock held: unlinks and frees one entry (a pinned one is freed by Unpin).
  void RemoveRecvRec(TMonoNode<TRecvRec>* node, TMonoNode<TRecvRec>* prev);
  // Lock held: the callback that pinned r returned; r goes when it was
  // answered meanwhile, or when `remove` (the message needed no answer).
  void Unpin(TRecvRec* r, bool remove);
  // Client: the first entry into reply; its status, or -1 (status -5 when
  // the queue was empty).
  int32_t TakeReply(TAnswer& reply);
  // Client: frees every entry; how many, or -1 when the lock was not had.
  int DropAll();

  // Fills ids with the peer id of every entry (for the provisional-peer
  // clean-up). Without waiting for the lock: false, with nothing filled,
  // when it is not free at once (the host's callback may hold it).
  bool CollectPeers(std::vector<uint16_t>& ids);
  // The same with the lock held.
  void CollectPeersLocked(std::vector<uint16_t>& ids) const;

  // Where the repeat check learns which record holds a peer id now: what was
  // delivered to an id's earlier record is no repeat for its next.
  void SetGenerations(const IdGenerations* gens) { gens_ = gens; }

  Event* received() { return received_.get(); }
  bool takers() const { return takers_; }
  // The loop's turn (the side's state held throughout): "evReceive" is set
  // once the turn let the state go (ReleaseSignals, on the loop thread), so
  // that the thread it wakes does not wake into the held state and sleep
  // again.
  void HoldSignals();
  void ReleaseSignals();
  TLockedList<TRecvRec>* list() { return list_.get(); }
  bool Lock() {
    return LockList(list_.get(), platform::CurrentThreadId(), ctx_.timings.lock_wait_ms) == 0;
  }
  void Unlock() { UnlockList(list_.get()); }
  // Lock held: the entry of (peer id, block number), or null.
  TMonoNode<TRecvRec>* FindRequest(uint16_t peer_id, uint16_t block_no, TMonoNode<TRecvRec>** prev);

  // Lock held: the requests delivered lately, for the repeat check.
  DeliveredOnce& delivered() { return delivered_; }
  // Lock held: the registrations answered lately, by their sender.
  RegistrationsOnce& registrations() { return registrations_; }

 private:
  bool IsRepeat(uint16_t peer_id, uint16_t block_no, uint32_t now);  // lock held
  void Append(TRecvRec* r);                                          // lock held

  Context& ctx_;
  LockedListPtr<TRecvRec> list_;
  // The entries by (peer id, block number): a server's requests.
  ListIndex<TRecvRec> index_;
  static uint32_t KeyOf(const TRecvRec& r) {
    return MakeBlockKey(static_cast<uint16_t>(r.Id1), static_cast<uint16_t>(r.Id2));
  }
  bool takers_ = false;
  std::unique_ptr<Event> received_;
  DeliveredOnce delivered_;          // under the lock
  const IdGenerations* gens_ = nullptr;
  RegistrationsOnce registrations_;  // under the lock
  // The send walk's failure entries, let in while the queue exists.
  CallGate senders_;
  std::atomic<bool> holding_{false}, held_{false};
  void Signal();  // sets "evReceive", or holds it for ReleaseSignals
};

}  // namespace blockwire

// The receive queue: complete incoming blocks and failure entries, until the
// connection layer is done with them; and, on a server, the delivery thread.
//
// The socket receive thread puts completed requests and replies here; the
// send side puts failure entries for a waiting client. On a server the
// delivery thread hands every request once to the DeliveryHandler (the host
// callback runs there, with this queue locked) and, while the application
// works, sends the client a progress report at most once an interval when the
// queue has been quiet. SendToClient turns the answer into a reply and takes
// the request off. On a client the waiting call takes the first entry with
// TakeReply.
//
// A request is delivered once: the queue remembers, per peer, the block
// numbers of the last 64 requests it delivered (each for at most the block
// time-out), and a repeat of one of those or of a request still queued is not
// queued again. A client has one exchange at a time, so a repeat can only
// concern its latest blocks, while its block numbers come round again after
// 32768 blocks.
//
// Lock order on a server: this queue outside the send queue outside the peer
// list.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "blockwire.h"
#include "peers/peer_table.h"
#include "support/context.h"
#include "support/event.h"
#include "support/locked_list.h"
#include "support/worker_thread.h"
#include "transport/send_queue.h"

namespace blockwire {

struct TRecvRec {
  uint8_t* Data = nullptr;  // malloc'd, owned
  uint32_t Size = 0;
  int32_t Id1 = 0;  // request: peer id; reply: key; failure: the code
  uint32_t Id2 = 0;  // request: block number; reply and failure: the key
  uint16_t Delivered = 0;
  uint32_t ReportTime = 0;
};

void FreeRecvRec(TRecvRec* r);

// Called on the delivery thread with the receive queue locked.
using DeliveryHandler = int32_t (*)(void* ctx, const uint8_t* data, uint32_t size,
                                    uint16_t peer_id, uint16_t block_no, uint8_t type);

class RecvQueue : public ReceivedSink {
 public:
  RecvQueue(Context& ctx, PeerTable& peers, SendQueue& send)
      : ctx_(ctx), peers_(peers), send_(send) {}
  ~RecvQueue() override;
  RecvQueue(const RecvQueue&) = delete;
  RecvQueue& operator=(const RecvQueue&) = delete;

  // The list and "evReceive", made and destroyed with the socket receive
  // thread.
  bool CreateQueue(const std::string& prefix);
  void DestroyQueue();
  bool exists() const { return list_ != nullptr; }

  // Appends an entry and sets "evReceive"; 1 (the entry owns data) or -1.
  int QueueReceived(uint8_t* data, uint32_t size, int32_t id1, uint32_t id2) override;
  // Without waiting for the lock: 1 queued, 0 a repeat of a delivered or
  // queued request (data freed), -1 lock not had at once (data still the
  // caller's).
  int TryQueue(uint8_t* data, uint32_t size, int32_t id1, uint32_t id2, bool request);
  // Lock held: unlinks and frees one entry.
  void RemoveRecvRec(TMonoNode<TRecvRec>* node, TMonoNode<TRecvRec>* prev);
  // Client: the first entry into reply; its status, or -1 (status -5 when
  // the queue was empty).
  int32_t TakeReply(TNetResult& reply);
  // Server: the application's answer to (peer id, block number). 1, or -1.
  int32_t SendToClient(const uint8_t* data, uint32_t size, uint16_t id1, uint16_t id2);

  // RunStage 3 -> 4 / (<= 9) -> 10.
  int CreateRecvThr();
  int TerminateRecvThr();
  void SetDeliveryHandler(DeliveryHandler h, void* ctx);
  bool running() const { return thread_.has_event(); }

  // True when an entry for this peer id waits (for the provisional-peer
  // clean-up); takes the lock briefly. Fills ids with every such peer id.
  bool CollectPeers(std::vector<uint16_t>& ids);

  Event* received() { return received_.get(); }
  TLockedList<TRecvRec>* list() { return list_.get(); }
  bool Lock() {
    return LockList(list_.get(), platform::CurrentThreadId(), ctx_.timings.lock_wait_ms) == 0;
  }
  void Unlock() { UnlockList(list_.get()); }
  // Lock held: the entry of (peer id, block number), or null.
  TMonoNode<TRecvRec>* FindRequest(uint16_t peer_id, uint16_t block_no,
                                   TMonoNode<TRecvRec>** prev);

  // Lock held. A client registered anew starts its block numbers again:
  // what it sent before must not make its new requests look like repeats.
  void ForgetDelivered(uint16_t peer_id) { recent_.erase(peer_id); }

  // One entry's delivery and progress steps (lock held); 1 to remove.
  int DeliveryStep(TRecvRec& r);
  int ProgressStep(TRecvRec& r, uint32_t now);

 private:
  struct Recent {
    std::array<uint16_t, 64> block{};
    std::array<uint32_t, 64> at{};
    uint8_t next = 0, used = 0;
  };
  bool IsRepeat(uint16_t peer_id, uint16_t block_no, uint32_t now);  // lock held
  void Remember(uint16_t peer_id, uint16_t block_no, uint32_t now);   // lock held
  void Append(TRecvRec* r);                                           // lock held
  static void ThreadMain(void* self);
  void Run();

  Context& ctx_;
  PeerTable& peers_;
  SendQueue& send_;
  LockedListPtr<TRecvRec> list_;
  std::unique_ptr<Event> received_;
  WorkerThread thread_;
  std::atomic<bool> exit_{false};
  std::atomic<DeliveryHandler> handler_{nullptr};
  std::atomic<void*> handler_ctx_{nullptr};
  std::unordered_map<uint16_t, Recent> recent_;  // under the lock
  uint32_t last_prune_ = 0;
};

}  // namespace blockwire

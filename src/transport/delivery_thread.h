// The server's delivery thread: hands every request on the receive queue
// once to the connection layer (the host's callback runs there, with the
// queue locked) and, while the application works on a request, sends its
// client a progress report at most once an interval when the queue has been
// quiet. It also forgets delivered requests that can no longer come back.
#pragma once

#include <atomic>
#include <cstdint>

#include "peers/peer_table.h"
#include "support/context.h"
#include "support/worker_thread.h"
#include "transport/recv_queue.h"
#include "transport/send_queue.h"

namespace blockwire {

// Called on the delivery thread with the receive queue locked, once per
// request block; true when the entry is finished with and goes (a message
// that needs no answer from the host).
using DeliveryHandler = bool (*)(void* ctx, const uint8_t* block, uint32_t size, uint16_t peer_id,
                                 uint16_t block_no);

class DeliveryThread {
 public:
  DeliveryThread(Context& ctx, PeerTable& peers, SendQueue& send, RecvQueue& queue)
      : ctx_(ctx), peers_(peers), send_(send), queue_(queue) {}
  ~DeliveryThread();
  DeliveryThread(const DeliveryThread&) = delete;
  DeliveryThread& operator=(const DeliveryThread&) = delete;

  // Stage receive thread -> traffic. 1, or -1 ("CreateRecvThr").
  int Start();
  // Stage (<= unregistering) -> stop delivery: no handler from here on, then
  // the thread ends. 1, or -1 ("TerminateRecvThr").
  int Stop();
  bool running() const { return thread_.has_event(); }
  // True on the delivery thread itself (inside the host's callback).
  bool OnThisThread() const {
    const uint32_t id = thread_id_.load();
    return id != 0 && id == platform::CurrentThreadId();
  }
  void SetHandler(DeliveryHandler h, void* ctx);

  // One entry's delivery and progress steps (queue locked); 1 to remove.
  int DeliveryStep(TRecvRec& r);
  int ProgressStep(TRecvRec& r, uint32_t now);

 private:
  static void ThreadMain(void* self);
  void Run();

  Context& ctx_;
  PeerTable& peers_;
  SendQueue& send_;
  RecvQueue& queue_;
  WorkerThread thread_;
  std::atomic<bool> exit_{false};
  std::atomic<DeliveryHandler> handler_{nullptr};
  std::atomic<void*> handler_ctx_{nullptr};
  uint32_t last_prune_ = 0;
  std::atomic<uint32_t> thread_id_{0};
};

}  // namespace blockwire

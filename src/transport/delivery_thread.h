// The server's delivery thread: hands every request on the receive queue
// once to the connection layer, whose host callback runs on it with nothing
// of the side held, so that the host may answer inside it and a callback
// that blocks holds up the deliveries behind it and nothing else. A side
// whose host takes its messages itself runs no such thread: each host thread
// that asks (Take) runs one delivery on its own, which saves the hand-off
// from the library's thread to the host's. While the
// application works on a request, the side's loop (OnTime) sends its client
// a progress report at most once an interval, and forgets delivered requests
// that can no longer come back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "peers/peer_table.h"
#include "support/context.h"
#include "support/worker_thread.h"
#include "transport/recv_queue.h"
#include "transport/send_queue.h"

namespace blockwire {

// Called on the delivery thread with nothing held, once per request block
// (whose bytes stay valid during the call, an answer given meanwhile
// notwithstanding); true when the entry is finished with and goes (a
// message that needs no answer from the host).
using DeliveryHandler = bool (*)(void* ctx, const uint8_t* block, uint32_t size, uint16_t peer_id,
                                 uint16_t block_no);

// Optional, beside the handler: what an entry must show before it is
// delivered. `now` runs with the queue locked and must be quick; when it
// cannot tell (a host name to resolve, which may take seconds) it copies out
// what `look` needs, and `look` runs later on the side's resolver thread,
// with nothing locked, while the other entries are delivered. An entry that
// does not pass goes without being delivered.
enum class Verdict { kPasses, kFails, kLook };
struct DeliveryScreen {
  Verdict (*now)(void* ctx, const uint8_t* block, uint32_t size, std::vector<uint8_t>& out);
  bool (*look)(void* ctx, const std::vector<uint8_t>& copied);
};

class DeliveryThread {
 public:
  DeliveryThread(Context& ctx, PeerTable& peers, SendQueue& send, RecvQueue& queue)
      : ctx_(ctx), peers_(peers), send_(send), queue_(queue) {
    // Deliveries are remembered per record; the queue's repeat check needs
    // to know the record that holds an id now.
    queue_.SetGenerations(&peers_.generations());
  }
  ~DeliveryThread();
  DeliveryThread(const DeliveryThread&) = delete;
  DeliveryThread& operator=(const DeliveryThread&) = delete;

  // Stage receive queues -> traffic. 1, or -1 ("CreateRecvThr"). With
  // `takers`, no thread starts: the host's threads take the deliveries.
  int Start(bool takers = false);
  // Stage (<= unregistering) -> stop delivery: no handler from here on, then
  // the thread ends, or the takers are sent away (EndTakes). 1, or -1
  // ("TerminateRecvThr").
  int Stop();
  bool running() const { return thread_.has_event() || takers_; }
  // True on the delivery thread itself (inside the host's callback).
  bool OnThisThread() const {
    const uint32_t id = thread_id_.load();
    return id != 0 && id == platform::CurrentThreadId();
  }
  // Looks waiting at most: beyond them an entry that asks for one fails
  // (logged), so that senders of slow names cannot queue without end.
  static constexpr size_t kMaxLooks = 64;

  // The screen, when given, shares the handler's ctx.
  void SetHandler(DeliveryHandler h, void* ctx, const DeliveryScreen* screen = nullptr);
  // From here on no look writes a verdict (a look under way ends without);
  // due before the receive queue goes, whether or not the delivery thread
  // ran. Start allows looks again.
  void StopLooks();

  // What a delivery hands the handler: the entry, pinned while it runs.
  struct Picked {
    TRecvRec* entry = nullptr;
    uint16_t peer_id = 0, block_no = 0;
  };
  // One entry's delivery step (the side's state held): 1 to remove it, 0
  // to leave it; an entry due for delivery is pinned into *pick.
  int DeliveryStep(TRecvRec& r, Picked* pick);
  // DeliveryStep with the handler of an entry it picks called at once, the
  // queue held as the caller holds it (a handler that answers must not need
  // it): 1 when the entry goes. For tests of the steps.
  int DeliverInline(TRecvRec& r);
  // Delivers what waits, one entry at a time, each with the handler called
  // outside the side's state; on the delivery thread, or on a test's.
  void DeliverWaiting();

  // A host thread's own delivery: the handler runs on it as on the delivery
  // thread, with `taker` as its ctx, and sets `handed` once the host got a
  // message (an entry the connection layer ends by itself hands nothing),
  // or `again` when it could not take it (no memory: the entry waits for
  // the next taker).
  struct Taker {
    bool handed = false;
    bool again = false;
    bool more = false;  // Take's: another message waits behind this one
  };
  // Waits up to timeout_ms for a message and hands it over: 1 handed, 0
  // nothing came in time, -1 the side does not run with takers or stops.
  // Any number of threads may take at once; each entry goes to one.
  int Take(DeliveryHandler h, Taker& taker, uint32_t timeout_ms);
  // Sends away the takers that wait and refuses new ones, then waits until
  // none is inside Take (a close does this before it frees what they use).
  void EndTakes();
  int takers_inside() {
    std::lock_guard<std::mutex> g(takers_m_);
    return takers_inside_;
  }
  // The progress reports due at `now` and the pruning of what was delivered
  // long ago (the side's state held); milliseconds until more is due.
  uint32_t OnTime(uint32_t now);
  int ProgressStep(TRecvRec& r, uint32_t now);

 private:
  static void ThreadMain(void* self);
  void Run();
  // One delivery: picks the next entry due (the side's state held), calls
  // h on it with nothing held and unpins it. False when none was due. For
  // a taker, also whether another waits behind it.
  bool DeliverNext(DeliveryHandler h, void* ctx, Taker* taker = nullptr);
  // Queue locked: the screen's verdict on an entry, a look handed to the
  // resolver thread when it cannot tell at once.
  Verdict Screen(TRecvRec& r);
  struct Look {
    int32_t id1;
    uint32_t id2;
    std::vector<uint8_t> copied;
  };
  // On the resolver thread: one look, its verdict written into the entry
  // (if it is still there), then "evReceive" set.
  void RunLook(const Look& l);

  Context& ctx_;
  PeerTable& peers_;
  SendQueue& send_;
  RecvQueue& queue_;
  WorkerThread thread_;
  std::atomic<bool> exit_{false};
  std::atomic<DeliveryHandler> handler_{nullptr};
  std::atomic<void*> handler_ctx_{nullptr};
  std::atomic<const DeliveryScreen*> screen_{nullptr};
  // The looks given to the resolver and not yet done, and whether they may
  // still write verdicts; under looks_m_ (taken inside the side's state).
  std::mutex looks_m_;
  size_t looks_ = 0;
  bool looks_end_ = false;
  uint32_t last_prune_ = 0;
  uint32_t last_progress_ = 0;
  std::atomic<uint32_t> thread_id_{0};
  // Takers: whether the side runs with them, and how many are inside Take.
  std::atomic<bool> takers_{false};
  std::mutex takers_m_;
  std::condition_variable takers_left_;
  int takers_inside_ = 0;
};

}  // namespace blockwire

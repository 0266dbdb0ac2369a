#include "transport/delivery_thread.h"

#include <chrono>
#include <exception>
#include <thread>

#include "transport/datagram.h"

namespace blockwire {

// StopLooks is called even after Stop, which returns early at a late stage without reaching it;
// destroying a std::thread that is still joinable would end the process.
DeliveryThread::~DeliveryThread() {
  if (thread_.has_event()) Stop();
  StopLooks();
}

void DeliveryThread::SetHandler(DeliveryHandler h, void* ctx, const DeliveryScreen* screen) {
  handler_ctx_.store(ctx);
  screen_.store(screen);
  // Stored last, so that a step which loads a newly installed handler also finds its context and
  // screen in place.
  handler_.store(h);
}

Verdict DeliveryThread::Screen(TRecvRec& r) {
  const DeliveryScreen* screen = screen_.load();
  if (!screen) return Verdict::kPasses;
  Look l{r.Id1, r.Id2, {}};
  const Verdict v = screen->now(handler_ctx_.load(), r.Data, r.Size, l.copied);
  if (v != Verdict::kLook) return v;
  {
    std::lock_guard<std::mutex> g(looks_m_);
    if (looks_end_ || looks_ >= kMaxLooks) return Verdict::kFails;
    ++looks_;
  }
  // No thread or no memory for the look: the entry cannot be vouched for.
  if (!ctx_.resolver.Post([this, l = std::move(l)] { RunLook(l); })) {
    std::lock_guard<std::mutex> g(looks_m_);
    if (looks_) --looks_;
    return Verdict::kFails;
  }
  return Verdict::kLook;
}

void DeliveryThread::RunLook(const Look& l) {
  const DeliveryScreen* screen = screen_.load();
  const bool passes = screen && screen->look(handler_ctx_.load(), l.copied);
  {
    std::lock_guard<OwnerLock> state(ctx_.engine);
    {
      std::lock_guard<std::mutex> g(looks_m_);
      if (looks_) --looks_;
      if (looks_end_) return;
    }
    if (!queue_.Lock()) return;
    WalkLockedList(
        queue_.list(),
        [&](TMonoNode<TRecvRec>* n, uint8_t&) {
          TRecvRec& r = *n->Item;
          if (r.Screened != TRecvRec::kLooking || r.Id1 != l.id1 || r.Id2 != l.id2) return 1;
          r.Screened = passes ? TRecvRec::kPasses : TRecvRec::kFails;
          return 0;
        },
        [](TMonoNode<TRecvRec>*, TMonoNode<TRecvRec>*) {});
    queue_.Unlock();
    if (Event* received = queue_.received()) received->Set();
  }
}

void DeliveryThread::StopLooks() {
  std::lock_guard<std::mutex> g(looks_m_);
  looks_end_ = true;
}

int DeliveryThread::DeliveryStep(TRecvRec& r, Picked* pick) {
  if (ctx_.log.event())
    LogLine(ctx_.log).Text("Получен блок Id").UNum(r.Id2).Num(r.Id1).UNum(r.Size).End(" ");
  DeliveryHandler h = handler_.load();
  if (!r.Data || r.Size == 0 || !h) return 1;
  if (r.Delivered != 0) return 0;
  if (r.Screened == TRecvRec::kUnscreened) {
    const Verdict v = Screen(r);
    r.Screened = v == Verdict::kPasses  ? TRecvRec::kPasses
                 : v == Verdict::kFails ? TRecvRec::kFails
                                        : TRecvRec::kLooking;
  }
  if (r.Screened == TRecvRec::kLooking) return 0;
  if (r.Screened == TRecvRec::kFails) {
    // Any sender can send such entries at will.
    ctx_.log.LimitedLine("DeliveryScreen", ctx_.Now());
    return 1;
  }
  r.Delivered = 1;
  const auto peer_id = static_cast<uint16_t>(r.Id1);
  const auto block_no = static_cast<uint16_t>(r.Id2);
  queue_.delivered().Remember(peer_id, peers_.Generation(peer_id), block_no, ctx_.Now());
  r.Pinned = true;
  *pick = Picked{&r, peer_id, block_no};
  return 0;
}

int DeliveryThread::DeliverInline(TRecvRec& r) {
  Picked pick;
  const int step = DeliveryStep(r, &pick);
  if (!pick.entry) return step;
  r.Pinned = false;
  DeliveryHandler h = handler_.load();
  return h && h(handler_ctx_.load(), r.Data, r.Size, pick.peer_id, pick.block_no) ? 1 : 0;
}

bool DeliveryThread::DeliverNext(DeliveryHandler h, void* ctx, Taker* taker) {
  Picked pick;
  {
    std::lock_guard<OwnerLock> g(ctx_.engine);
    if (ctx_.stage() != kStageRunning) return false;
    WalkList(
        queue_.list(), platform::CurrentThreadId(), ctx_.timings.lock_wait_ms,
        [&](TMonoNode<TRecvRec>* n, uint8_t& remove) {
          const TRecvRec& r = *n->Item;
          if (pick.entry) {
            // Only looked at: the entry is picked by whoever comes next.
            taker->more =
                r.Delivered == 0 && r.Data && r.Size != 0 && r.Screened != TRecvRec::kLooking;
            return taker->more ? 0 : 1;
          }
          remove = static_cast<uint8_t>(DeliveryStep(*n->Item, &pick));
          // One at a time: the next is picked after this one's callback.
          return pick.entry && !taker ? 0 : 1;
        },
        [this](TMonoNode<TRecvRec>* n, TMonoNode<TRecvRec>* p) { queue_.RemoveRecvRec(n, p); });
  }
  if (!pick.entry) return false;
  bool done = false;
  if (h) {
    try {
      done = h(ctx, pick.entry->Data, pick.entry->Size, pick.peer_id, pick.block_no);
    } catch (...) {
      // A host's exception ends at the library's edge; the entry waits
      // for its answer as after any callback.
    }
  }
  std::lock_guard<OwnerLock> g(ctx_.engine);
  if (queue_.Lock()) {
    // A taker that could not take it leaves it for the next.
    if (!done && taker && taker->again && !pick.entry->Gone) pick.entry->Delivered = 0;
    queue_.Unpin(pick.entry, done);
    queue_.Unlock();
  }
  return true;
}

void DeliveryThread::DeliverWaiting() {
  while (DeliverNext(handler_.load(), handler_ctx_.load())) {
  }
}

int DeliveryThread::Take(DeliveryHandler h, Taker& taker, uint32_t timeout_ms) {
  {
    std::lock_guard<std::mutex> g(takers_m_);
    if (!takers_.load() || exit_.load()) return -1;
    ++takers_inside_;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  Event* received = queue_.received();
  int result = 0;
  for (;;) {
    if (exit_.load() || ctx_.stage() > kStageRunning) {
      result = -1;
      break;
    }
    taker.handed = taker.again = taker.more = false;
    const bool picked = DeliverNext(h, &taker, &taker);
    // The wake-up is one taker's at a time: the one who took passes it on
    // when another message waits.
    if (taker.more && received) received->Set();
    if (taker.handed) {
      result = 1;
      break;
    }
    if (taker.again) {
      if (received) received->Set();
      result = -1;
      break;
    }
    if (picked) continue;
    const auto now = std::chrono::steady_clock::now();
    if (!received || now >= deadline) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const WaitResult w = received->Wait(static_cast<uint32_t>(left));
    if (w == WaitResult::kFailed) {
      ctx_.log.LogError(false, "WaitForSingleObject");
      result = -1;
      break;
    }
  }
  std::lock_guard<std::mutex> g(takers_m_);
  // Whoever leaves passes a stop on to the next taker that waits.
  if (exit_.load() && received) received->Set();
  if (--takers_inside_ == 0) takers_left_.notify_all();
  return result;
}

void DeliveryThread::EndTakes() {
  std::unique_lock<std::mutex> g(takers_m_);
  if (!takers_.load()) return;
  exit_.store(true);
  if (Event* received = queue_.received()) received->Set();
  takers_left_.wait(g, [this] { return takers_inside_ == 0; });
}

uint32_t DeliveryThread::OnTime(uint32_t now) {
  const uint32_t every = ctx_.timings.delivery_wait_ms;
  if (ctx_.stage() != kStageRunning || !queue_.exists()) return every;
  const uint32_t since = now - last_progress_;
  if (since < every) return every - since;
  last_progress_ = now;
  WalkList(
      queue_.list(), platform::CurrentThreadId(), ctx_.timings.lock_wait_ms,
      [this, now, every](TMonoNode<TRecvRec>* n, uint8_t&) {
        // Reported on once it waited a quiet interval: most requests are
        // answered sooner, and need none.
        if (now - n->Item->QueuedAt >= every) ProgressStep(*n->Item, now);
        return 1;
      },
      [this](TMonoNode<TRecvRec>* n, TMonoNode<TRecvRec>* p) { queue_.RemoveRecvRec(n, p); });
  if (now - last_prune_ > ctx_.timings.block_timeout_ms && queue_.Lock()) {
    queue_.delivered().Prune(now, ctx_.timings.block_timeout_ms);
    last_prune_ = now;
    queue_.Unlock();
  }
  return every;
}

int DeliveryThread::ProgressStep(TRecvRec& r, uint32_t now) {
  if (!r.ProgressDue(now, ctx_.timings.progress_interval_ms)) return 0;
  PeerRef peer = peers_.FindPeer(static_cast<uint16_t>(r.Id1));
  if (!peer) return 0;
  const bool unheard = peer->RegMark.load() == 'N' && !peer->Heard.load(std::memory_order_relaxed);
  if (unheard && !r.ProgressDue(now, ctx_.timings.progress_interval_ms, true)) return 0;
  r.MarkReported(now);
  uint8_t payload[2];
  PutU16(payload, r.Delivered);
  if (ctx_.log.event())
    LogLine(ctx_.log)
        .Text("Отпр. % вып. работ для блока Id")
        .UNum(MakeBlockKey(static_cast<uint16_t>(r.Id1), static_cast<uint16_t>(r.Id2)))
        .End(" ");
  send_.SendBlock(payload, 2, *peer, static_cast<uint16_t>(r.Id2), kKindProgress, kReportInterval,
                  kBurst);
  return 0;
}

int DeliveryThread::Start(bool takers) {
  bool ok = false;
  if (ctx_.stage() == kStageReceiveQueues) {
    ctx_.set_stage(kStageTraffic);
    exit_.store(false);
    {
      std::lock_guard<std::mutex> g(looks_m_);
      looks_end_ = false;
      looks_ = 0;
    }
    if (takers) {
      takers_.store(true);
      return 1;
    }
    const std::string prefix = std::to_string(platform::CurrentThreadId());
    ok = thread_.Start(ctx_, prefix + "evExitRecvThr", &DeliveryThread::ThreadMain, this) == 1;
  }
  if (!ok) {
    ctx_.log.LogLine("CreateRecvThr");
    return -1;
  }
  return 1;
}

int DeliveryThread::Stop() {
  if (ctx_.stage() > kStageUnregistering) {
    ctx_.log.LogLine("TerminateRecvThr");
    return -1;
  }
  ctx_.set_stage(kStageStopDelivery);
  SetHandler(nullptr, nullptr);
  if (takers_.load()) {
    EndTakes();
    takers_.store(false);
    StopLooks();
    return 1;
  }
  exit_.store(true);
  Event* received = queue_.received();
  bool ok = received != nullptr;
  if (received && !received->Set()) {
    ctx_.log.LogError(false, "SetEvent");
    ok = false;
  }
  if (thread_.WaitEnd(ctx_) != 1) ok = false;
  StopLooks();
  if (thread_.CloseHandle(ctx_) != 1) ok = false;
  if (!ok) {
    ctx_.log.LogLine("TerminateRecvThr");
    return -1;
  }
  return 1;
}

void DeliveryThread::ThreadMain(void* self) { static_cast<DeliveryThread*>(self)->Run(); }

void DeliveryThread::Run() {
  thread_id_.store(platform::CurrentThreadId());
  thread_.SignalStarted();
  Event* received = queue_.received();
  for (;;) {
    WaitResult w = received->Wait(ctx_.timings.delivery_wait_ms);
    if (exit_.load()) break;
    if (w == WaitResult::kSignalled) {
      if (ctx_.stage() != kStageRunning) {
        // Left set so that delivery starts as soon as the side runs; do not
        // spin on it meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (!received->Reset()) ctx_.log.LogError(false, "ResetEvent");
      DeliverWaiting();
    } else if (w == WaitResult::kFailed) {
      ctx_.log.LogError(false, "WaitForSingleObject");
    }
  }
  thread_id_.store(0);
  thread_.SignalEnded();
}

}  // namespace blockwire

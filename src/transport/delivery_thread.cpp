#include "transport/delivery_thread.h"

#include <thread>

#include "transport/datagram.h"

namespace blockwire {

DeliveryThread::~DeliveryThread() {
  if (thread_.has_event()) Stop();
}

void DeliveryThread::SetHandler(DeliveryHandler h, void* ctx) {
  handler_ctx_.store(ctx);
  handler_.store(h);
}

int DeliveryThread::DeliveryStep(TRecvRec& r) {
  if (ctx_.log.event())
    LogLine(ctx_.log).Text("Получен блок Id").UNum(r.Id2).Num(r.Id1).UNum(r.Size).End(" ");
  DeliveryHandler h = handler_.load();
  if (!r.Data || r.Size == 0 || !h) return 1;
  if (r.Delivered != 0) return 0;
  r.Delivered = 1;
  const auto peer_id = static_cast<uint16_t>(r.Id1);
  const auto block_no = static_cast<uint16_t>(r.Id2);
  queue_.delivered().Remember(peer_id, block_no, ctx_.Now());
  return h(handler_ctx_.load(), r.Data, r.Size, peer_id, block_no) ? 1 : 0;
}

int DeliveryThread::ProgressStep(TRecvRec& r, uint32_t now) {
  if (!r.ProgressDue(now, ctx_.timings.progress_interval_ms)) return 0;
  PeerRef peer = peers_.FindPeer(static_cast<uint16_t>(r.Id1));
  if (!peer) return 0;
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

int DeliveryThread::Start() {
  bool ok = false;
  if (ctx_.stage() == kStageReceiveThread) {
    ctx_.set_stage(kStageTraffic);
    exit_.store(false);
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
  exit_.store(true);
  Event* received = queue_.received();
  bool ok = received != nullptr;
  if (received && !received->Set()) {
    ctx_.log.LogError(false, "SetEvent");
    ok = false;
  }
  if (thread_.WaitEnd(ctx_) != 1) ok = false;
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
  auto remover = [this](TMonoNode<TRecvRec>* n, TMonoNode<TRecvRec>* p) {
    queue_.RemoveRecvRec(n, p);
  };
  const uint32_t tid = platform::CurrentThreadId();
  Event* received = queue_.received();
  for (;;) {
    WaitResult w = received->Wait(ctx_.timings.delivery_wait_ms);
    const bool running = ctx_.stage() == kStageRunning;
    if (w == WaitResult::kSignalled) {
      if (!running) {
        // Left set so that delivery starts as soon as the side runs; do not
        // spin on it meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else if (!received->Reset()) {
        ctx_.log.LogError(false, "ResetEvent");
      } else {
        WalkList(
            queue_.list(), tid, ctx_.timings.lock_wait_ms,
            [this](TMonoNode<TRecvRec>* n, uint8_t& remove) {
              remove = static_cast<uint8_t>(DeliveryStep(*n->Item));
              return 1;
            },
            remover);
      }
    } else if (w == WaitResult::kTimeout) {
      if (running) {
        const uint32_t now = ctx_.Now();
        WalkList(
            queue_.list(), tid, ctx_.timings.lock_wait_ms,
            [this, now](TMonoNode<TRecvRec>* n, uint8_t&) {
              ProgressStep(*n->Item, now);
              return 1;
            },
            remover);
        if (now - last_prune_ > ctx_.timings.block_timeout_ms && queue_.Lock()) {
          queue_.delivered().Prune(now, ctx_.timings.block_timeout_ms);
          last_prune_ = now;
          queue_.Unlock();
        }
      }
    } else {
      ctx_.log.LogError(false, "WaitForSingleObject");
    }
    if (exit_.load()) break;
  }
  thread_id_.store(0);
  thread_.SignalEnded();
}

}  // namespace blockwire

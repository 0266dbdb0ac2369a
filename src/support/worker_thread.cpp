#include "support/worker_thread.h"

namespace blockwire {

int CloseHandleLogged(Log& log, platform::ThreadHandle& h) {
  if (!h) return 1;
  if (platform::ops().close_thread(h) == 0) {
    h = nullptr;
    return 1;
  }
  log.LogError(false, "CloseHandle");
  log.LogLine("CloseHandleErr");
  return -1;
}

int WorkerThread::Start(Context& ctx, const std::string& event_name, void (*body)(void*),
                        void* arg) {
  ended_.store(false);
  exit_event_ = Event::Create(true, event_name);
  if (!exit_event_) {
    ctx.log.LogError(false, "CreateEvent");
    return -1;
  }
  thread_ = platform::ops().start_thread(body, arg);
  if (!thread_) {
    ctx.log.LogError(false, "CreateThread");
    return -1;
  }
  WaitResult w = exit_event_->Wait(ctx.timings.thread_start_wait_ms);
  if (w == WaitResult::kFailed) {
    ctx.log.LogError(false, "WaitForSingleObject");
    return -1;
  }
  if (w != WaitResult::kSignalled) return -1;
  exit_event_->Reset();
  // A thread that ended before the start signal was taken keeps its end.
  if (ended_.load()) exit_event_->Set();
  return 1;
}

void WorkerThread::SignalStarted() { exit_event_->Set(); }

void WorkerThread::SignalEnded() {
  ended_.store(true);
  exit_event_->Set();
}

int WorkerThread::WaitEnd(Context& ctx) {
  if (!exit_event_) return 1;
  int r = 1;
  // A thread that never started gives no end signal: its handle is absent.
  if (thread_ && exit_event_->WaitForever() != WaitResult::kSignalled) {
    ctx.log.LogError(false, "WaitForSingleObject");
    r = -1;
  }
  exit_event_.reset();
  return r;
}

int WorkerThread::CloseHandle(Context& ctx) { return CloseHandleLogged(ctx.log, thread_); }

}  // namespace blockwire

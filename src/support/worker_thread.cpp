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
  {
    std::lock_guard<std::mutex> g(signal_m_);
    ended_ = false;
    start_signalled_ = false;
    start_abandoned_ = false;
  }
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
  if (w == WaitResult::kFailed) ctx.log.LogError(false, "WaitForSingleObject");
  {
    std::lock_guard<std::mutex> g(signal_m_);
    if (w != WaitResult::kSignalled) {
      // From now on the thread's start signal is not given; one given since
      // the wait ended is taken off the event below.
      start_abandoned_ = true;
      if (!start_signalled_) return -1;
    }
    exit_event_->Reset();
    // A thread that ended before the start signal was taken keeps its end.
    if (ended_) exit_event_->Set();
  }
  return w == WaitResult::kSignalled ? 1 : -1;
}

void WorkerThread::SignalStarted() {
  std::lock_guard<std::mutex> g(signal_m_);
  if (start_abandoned_) return;
  start_signalled_ = true;
  exit_event_->Set();
}

void WorkerThread::SignalEnded() {
  std::lock_guard<std::mutex> g(signal_m_);
  ended_ = true;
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

// One worker thread with its start-and-end event, shared by the side's I/O
// loop and the delivery thread.
//
// The thread announces its start on its exit event and the creator waits for
// that up to the start wait; the event stays set until the creator takes the
// signal, so an announcement given before the wait begins is not lost. Once
// taken, the event signals only the thread's end (an end that comes before
// the creator took the start signal is kept, see Start()). A start signal
// that comes after the creator gave up waiting is not given at all, so the
// stop never takes it for the end.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "support/context.h"
#include "support/event.h"

namespace blockwire {

// Closes a thread handle; logs "CloseHandle" and "CloseHandleErr" on failure.
// 1 (also for no handle), or -1 with the handle kept.
int CloseHandleLogged(Log& log, platform::ThreadHandle& h);

class WorkerThread {
 public:
  // Makes the exit event (failure: error entry "CreateEvent"), starts the
  // thread (failure: "CreateThread") and waits for its start signal (a failed
  // wait: "WaitForSingleObject"). 1, or -1 when any step failed or the
  // signal did not come in time; what was made stays for Stop().
  int Start(Context& ctx, const std::string& event_name, void (*body)(void*), void* arg);

  // For the thread body: first and last thing it does.
  void SignalStarted();
  void SignalEnded();

  bool has_event() const { return exit_event_ != nullptr; }
  // Waits without limit for the end signal; 1, or -1 after logging
  // "WaitForSingleObject". Then the event is closed.
  int WaitEnd(Context& ctx);
  // Releases the thread handle (CloseHandleLogged).
  int CloseHandle(Context& ctx);

 private:
  std::unique_ptr<Event> exit_event_;
  platform::ThreadHandle thread_ = nullptr;
  // Orders the thread's two signals against the creator's handling of the
  // start signal: the creator may put back an end signal that its Reset took
  // away, but only once the thread has finished giving it, since the stop
  // destroys the event as soon as its wait returns.
  std::mutex signal_m_;
  bool ended_ = false;
  bool start_signalled_ = false;
  bool start_abandoned_ = false;
};

}  // namespace blockwire

// Worker threads: the start and end signals on their one event, starts that
// fail or are not announced in time, and the logged close of a thread
// handle, with failures made through the platform table.
#include "support/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "error_entry.h"
#include "platform/platform.h"
#include "support/context.h"
#include "support/log.h"
#include "threads_fixture.h"
#include "wait_until.h"

namespace blockwire {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::CountingCreateEvent;
using testing::ErrorEntry;
using testing::g_event_fail_on;
using testing::g_start_calls;
using testing::g_start_waits_for;
using testing::kFaultCode;
using testing::MsSince;
using testing::PlatformFaults;
using testing::WaitUntil;

platform::ThreadHandle FailingStartThread(void (*)(void*), void*) {
  ++g_start_calls;
  platform::SetLastSystemError(kFaultCode);
  return nullptr;
}

// Starts the thread and returns only once it has come to the point named by
// g_start_waits_for, so the thread's signals come before the creator waits.
platform::ThreadHandle StartAndWaitForThread(void (*fn)(void*), void* arg) {
  ++g_start_calls;
  platform::ThreadHandle h = platform::DefaultOps().start_thread(fn, arg);
  if (h && g_start_waits_for) WaitUntil([] { return g_start_waits_for->load(); });
  return h;
}

int FailingCloseThread(platform::ThreadHandle) {
  platform::SetLastSystemError(kFaultCode);
  return -1;
}

// What a worker body does, and how far it got.
struct Body {
  WorkerThread* worker = nullptr;
  bool signals_start = true;
  std::atomic<bool> may_signal{true};  // clear: the start signal is held back
  std::atomic<bool> release{false};    // set: the body ends
  std::atomic<bool> started{false};    // start signal given
  std::atomic<bool> finished{false};   // last thing before the end signal
  std::atomic<bool> ended{false};      // end signal given
};

void RunBody(void* p) {
  auto* b = static_cast<Body*>(p);
  WaitUntil([b] { return b->may_signal.load(); }, 10s);
  if (b->signals_start) b->worker->SignalStarted();
  b->started = true;
  WaitUntil([b] { return b->release.load(); }, 10s);
  b->finished = true;
  b->worker->SignalEnded();
  b->ended = true;
}

// Runs WaitEnd on a helper thread so that a lost end signal fails the test
// instead of hanging it; after the limit an extra end signal frees it.
class EndWaiter {
 public:
  EndWaiter(WorkerThread& w, Context& ctx, Body& body) : w_(w) {
    t_ = std::thread([this, &ctx, &body] {
      result_ = w_.WaitEnd(ctx);
      finished_at_return_ = body.finished.load();
      done_ = true;
    });
  }
  ~EndWaiter() { Join(); }
  bool done() const { return done_.load(); }
  // True when WaitEnd returned within the limit.
  bool Join(std::chrono::milliseconds limit = 5s) {
    if (!t_.joinable()) return done();
    bool ok = WaitUntil([this] { return done(); }, limit);
    if (!ok) w_.SignalEnded();
    t_.join();
    return ok;
  }
  int result() const { return result_; }
  bool finished_at_return() const { return finished_at_return_; }

 private:
  WorkerThread& w_;
  std::thread t_;
  std::atomic<bool> done_{false};
  int result_ = 0;
  bool finished_at_return_ = false;
};

enum class Before { kNothing, kStartSignal, kEndSignal };

struct StartCase {
  const char* name;
  Before before_wait;  // what the thread has done when the creator starts to wait
  bool ends_at_once;
};

// The one event carries both signals: a start signal counts whenever it came,
// and it is never taken for the end.
TEST_F(PlatformFaults, WorkerStartAndEndSignalsAreToldApart) {
  const StartCase cases[] = {
      {"long-running thread", Before::kNothing, false},
      {"long-running, started before the wait", Before::kStartSignal, false},
      {"ends right after starting", Before::kNothing, true},
      {"started and ended before the wait", Before::kEndSignal, true},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    WorkerThread w;
    Body body;
    body.worker = &w;
    body.release = c.ends_at_once;
    g_start_waits_for = c.before_wait == Before::kStartSignal ? &body.started
                        : c.before_wait == Before::kEndSignal ? &body.ended
                                                              : nullptr;
    platform::ops().start_thread = StartAndWaitForThread;

    // On failure the thread may still run: the stop below is done anyway.
    EXPECT_EQ(w.Start(ctx_, "1evExitTest", RunBody, &body), 1);
    EXPECT_TRUE(w.has_event());
    {
      EndWaiter waiter(w, ctx_, body);
      if (!c.ends_at_once) {
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(waiter.done()) << "WaitEnd returned while the thread was running";
        body.release = true;
      }
      EXPECT_TRUE(waiter.Join()) << "the end signal was lost";
      EXPECT_EQ(waiter.result(), 1);
      EXPECT_TRUE(waiter.finished_at_return());
    }
    EXPECT_FALSE(w.has_event());
    EXPECT_EQ(w.CloseHandle(ctx_), 1);
    EXPECT_EQ(sink_->Bytes(), "");
    g_start_waits_for = nullptr;
  }
}

// Start and stop back to back, many times, as a host that opens and closes
// a side in a loop does; the end signal and the event's destruction race.
TEST_F(PlatformFaults, WorkerStartsAndStopsRepeatedly) {
  for (int i = 0; i < 200; ++i) {
    WorkerThread w;
    Body body;
    body.worker = &w;
    body.release = true;
    EXPECT_EQ(w.Start(ctx_, "1evExitTest", RunBody, &body), 1) << i;
    EndWaiter waiter(w, ctx_, body);
    EXPECT_TRUE(waiter.Join()) << i;
    EXPECT_EQ(waiter.result(), 1);
    EXPECT_EQ(w.CloseHandle(ctx_), 1);
    if (HasFailure()) break;
  }
  EXPECT_EQ(sink_->Bytes(), "");
}

// A start that is not announced in time fails quietly; what was made stays
// for the stop, which must wait for the real end even if the start signal
// turns up after the creator gave up on it.
TEST_F(PlatformFaults, WorkerWithoutTimelyStartSignalFailsItsStartQuietly) {
  ctx_.timings.thread_start_wait_ms = 100;
  for (bool late : {false, true}) {
    SCOPED_TRACE(late ? "start signal after the start wait" : "no start signal");
    sink_->Clear();
    WorkerThread w;
    Body body;
    body.worker = &w;
    body.signals_start = late;
    body.may_signal = !late;
    auto t0 = Clock::now();
    EXPECT_EQ(w.Start(ctx_, "1evExitTest", RunBody, &body), -1);
    EXPECT_GE(MsSince(t0), 50);
    body.may_signal = true;
    EXPECT_TRUE(WaitUntil([&] { return body.started.load(); }));
    EXPECT_EQ(sink_->Bytes(), "") << "a start time-out is not logged by itself";

    EXPECT_TRUE(w.has_event());
    {
      EndWaiter waiter(w, ctx_, body);
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(waiter.done()) << "WaitEnd returned while the thread was running";
      body.release = true;
      EXPECT_TRUE(waiter.Join());
      EXPECT_EQ(waiter.result(), 1);
      EXPECT_TRUE(waiter.finished_at_return());
    }
    EXPECT_EQ(w.CloseHandle(ctx_), 1);
  }
}

TEST_F(PlatformFaults, WorkerStartFailsWhenItsEventCannotBeMade) {
  platform::ops().create_event = CountingCreateEvent;
  platform::ops().start_thread = StartAndWaitForThread;
  g_event_fail_on = 1;
  WorkerThread w;
  Body body;
  body.worker = &w;
  EXPECT_EQ(w.Start(ctx_, "1evExitTest", RunBody, &body), -1);
  EXPECT_EQ(g_start_calls.load(), 0) << "no thread without its event";
  EXPECT_EQ(sink_->Bytes(), ErrorEntry("CreateEvent", kFaultCode));
  EXPECT_FALSE(w.has_event());
  EXPECT_EQ(w.WaitEnd(ctx_), 1);
  EXPECT_EQ(w.CloseHandle(ctx_), 1);
}

TEST_F(PlatformFaults, WorkerStartFailsWhenTheThreadCannotStart) {
  platform::ops().start_thread = FailingStartThread;
  WorkerThread w;
  Body body;
  body.worker = &w;
  EXPECT_EQ(w.Start(ctx_, "1evExitTest", RunBody, &body), -1);
  EXPECT_EQ(g_start_calls.load(), 1);
  EXPECT_EQ(sink_->Bytes(), ErrorEntry("CreateThread", kFaultCode));
  // The stop meets the event but no thread: it must not wait for an end.
  sink_->Clear();
  EXPECT_TRUE(w.has_event());
  EXPECT_EQ(w.WaitEnd(ctx_), 1);
  EXPECT_EQ(w.CloseHandle(ctx_), 1);
  EXPECT_EQ(sink_->Bytes(), "");
}

void Nothing(void*) {}

TEST_F(PlatformFaults, CloseHandleLogsAFailedCloseAndKeepsTheHandle) {
  platform::ThreadHandle none = nullptr;
  EXPECT_EQ(CloseHandleLogged(ctx_.log, none), 1);
  EXPECT_EQ(sink_->Bytes(), "");

  platform::ThreadHandle h = platform::ops().start_thread(Nothing, nullptr);
  ASSERT_NE(h, nullptr);
  platform::ops().close_thread = FailingCloseThread;
  EXPECT_EQ(CloseHandleLogged(ctx_.log, h), -1);
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(sink_->Bytes(), ErrorEntry("CloseHandle", kFaultCode) + "CloseHandleErr\r\n");

  // The kept handle can still be closed.
  sink_->Clear();
  platform::ops() = platform::DefaultOps();
  EXPECT_EQ(CloseHandleLogged(ctx_.log, h), 1);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(CloseHandleLogged(ctx_.log, h), 1);
  EXPECT_EQ(sink_->Bytes(), "");
}

}  // namespace
}  // namespace blockwire

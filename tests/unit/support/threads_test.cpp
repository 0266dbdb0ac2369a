// The timed lock, events and worker threads with real threads, and their
// failure paths through the platform table.
//
// Every wait here is bounded: a lost signal fails a test instead of hanging
// it. Times are only ever checked from below (a time-out did not end early).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/context.h"
#include "support/event.h"
#include "support/locked_list.h"
#include "support/log.h"
#include "support/worker_thread.h"

namespace blockwire {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Item {
  int id;
};

int64_t MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Polls pred every millisecond up to limit; true once it holds.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Order of what several threads did, as they recorded it.
class Journal {
 public:
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> g(m_);
    events_.push_back(e);
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> g(m_);
    return events_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> events_;
};

constexpr uint32_t kA = 101;
constexpr uint32_t kB = 102;
// Generous, so that only a fault (not a slow machine) makes a lock attempt fail.
constexpr uint32_t kLongWait = 3000;

// --- the timed lock ----------------------------------------------------------

// A lock whose event the test can look at: the event's state shows whether
// an unlock signalled.
struct OpenLock {
  OpenLock() {
    auto ev = Event::Create(false, "1OutLockTest");
    event = ev.get();
    lock = std::make_unique<TimedLock>(std::move(ev));
  }
  Event* event;
  std::unique_ptr<TimedLock> lock;
};

TEST(TimedLock, FreeLockIsTakenWithoutWaiting) {
  auto l = NewLockedList<Item>("1OutLockTest");
  ASSERT_NE(l, nullptr);
  // A wait of 0 leaves no time to wait on the event: only a free flag gives 0.
  EXPECT_EQ(LockList(l.get(), kA, 0), 0);
  EXPECT_TRUE(l->Lock->locked());
  EXPECT_EQ(l->Lock->owner(), kA);
  EXPECT_EQ(l->Lock->waiters(), 0);
  EXPECT_EQ(UnlockList(l.get()), 0);
  EXPECT_FALSE(l->Lock->locked());
  EXPECT_EQ(l->Lock->owner(), kA) << "release keeps the last owner";
}

TEST(TimedLock, AskingForAHeldLockFailsAfterTheWait) {
  auto l = NewLockedList<Item>("1OutLockTest");
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(LockList(l.get(), kA, 0), 0);

  // Not re-entrant: the holder itself is refused.
  auto t0 = Clock::now();
  EXPECT_EQ(LockList(l.get(), kA, 150), 1);
  EXPECT_GE(MsSince(t0), 75);

  // Another thread gives up after one wait without a signal.
  int b_result = -1;
  int64_t b_ms = 0;
  std::thread b([&] {
    auto t1 = Clock::now();
    b_result = LockList(l.get(), kB, 150);
    b_ms = MsSince(t1);
  });
  b.join();
  EXPECT_EQ(b_result, 1);
  EXPECT_GE(b_ms, 75);

  EXPECT_TRUE(l->Lock->locked());
  EXPECT_EQ(l->Lock->owner(), kA);
  EXPECT_EQ(l->Lock->waiters(), 0);
  UnlockList(l.get());
}

TEST(TimedLock, UnlockWithoutWaitersLeavesTheEventClear) {
  OpenLock ol;
  ASSERT_EQ(ol.lock->Lock(kA, 0), 0);
  EXPECT_EQ(ol.lock->Unlock(), 0);
  EXPECT_EQ(ol.event->Wait(0), WaitResult::kTimeout) << "an unlock with nobody waiting signalled";

  // With nobody else asking, the last owner takes it again at once; so does
  // anybody else.
  EXPECT_EQ(ol.lock->Lock(kA, 0), 0);
  ol.lock->Unlock();
  EXPECT_EQ(ol.lock->Lock(kB, 0), 0);
  EXPECT_EQ(ol.lock->owner(), kB);
  ol.lock->Unlock();
  EXPECT_EQ(ol.event->Wait(0), WaitResult::kTimeout);
  EXPECT_EQ(ol.lock->waiters(), 0);
}

// A wake while the flag is still set (a signal meant for another waiter) is
// neither the lock nor the end of the wait: the waiter tests the flag again
// and takes the lock when it is really released.
TEST(TimedLock, WakeWhileHeldWaitsAgain) {
  OpenLock ol;
  ASSERT_EQ(ol.lock->Lock(kA, 0), 0);
  std::atomic<bool> b_done{false};
  int b_result = -1;
  std::thread b([&] {
    b_result = ol.lock->Lock(kB, kLongWait);
    b_done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return ol.lock->waiters() == 1; }));
  std::this_thread::sleep_for(20ms);
  ol.event->Set();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(b_done.load()) << "the waiter ended on a signal while the lock was held";
  EXPECT_EQ(ol.lock->owner(), kA);
  EXPECT_TRUE(ol.lock->locked());

  ol.lock->Unlock();
  b.join();
  EXPECT_EQ(b_result, 0);
  EXPECT_EQ(ol.lock->owner(), kB);
  ol.lock->Unlock();
}

// The hand-over rule: a thread that releases and asks again at once lets the
// thread that was waiting in first, and gets the lock after it.
TEST(TimedLock, ReleaseAndAskAgainHandsTheLockToTheWaiter) {
  auto l = NewLockedList<Item>("1OutLockTest");
  ASSERT_NE(l, nullptr);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(LockList(l.get(), kA, kLongWait), 0);
    Journal journal;
    int b_result = -1;
    std::thread b([&] {
      b_result = LockList(l.get(), kB, kLongWait);
      if (b_result != 0) return;
      journal.Add("B got");
      std::this_thread::sleep_for(10ms);  // A must wait through this
      journal.Add("B releases");
      UnlockList(l.get());
    });
    EXPECT_TRUE(WaitUntil([&] { return l->Lock->waiters() == 1; }));
    UnlockList(l.get());
    const int a_result = LockList(l.get(), kA, kLongWait);
    if (a_result == 0) journal.Add("A got");
    b.join();
    EXPECT_EQ(b_result, 0);
    EXPECT_EQ(a_result, 0);
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"B got", "B releases", "A got"}));
    EXPECT_EQ(l->Lock->owner(), kA);
    EXPECT_EQ(l->Lock->waiters(), 0);
    UnlockList(l.get());
    if (HasFailure()) break;
  }
}

// Threads adding, removing and walking one list under its lock. Mutual
// exclusion is checked directly; the list itself is what ThreadSanitizer
// watches.
TEST(TimedLock, ManyThreadsKeepOneListConsistent) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 400;
  auto l = NewLockedList<Item>("1OutLockHammer");
  ASSERT_NE(l, nullptr);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> failures{0};
  std::vector<int> adds(kThreads, 0), removes(kThreads, 0);

  auto worker = [&](int t) {
    const auto id = static_cast<uint32_t>(200 + t);
    auto own = [t](const Item* it) { return it->id / 100000 == t; };
    for (int r = 0; r < kRounds; ++r) {
      if (r % 10 == 9) {
        // A pass that takes out this thread's first item.
        bool taken = false;
        WalkList(
            l.get(), id, kLongWait,
            [&](TMonoNode<Item>* n, uint8_t& flag) {
              if (inside.fetch_add(1) != 0) ++overlaps;
              inside.fetch_sub(1);
              if (!taken && own(n->Item)) flag = 1;
              return 1;
            },
            [&](TMonoNode<Item>* n, TMonoNode<Item>* prev) {
              taken = true;
              l->List.RemoveFromList(n, prev, [](Item* it) { delete it; });
            });
        if (taken) ++removes[t];
        continue;
      }
      if (LockList(l.get(), id, kLongWait) != 0) {
        ++failures;
        continue;
      }
      if (inside.fetch_add(1) != 0) ++overlaps;
      if (r % 3 == 2) {
        TMonoNode<Item>* found = nullptr;
        TMonoNode<Item>* prev = nullptr;
        if (l->List.FindInList([&](Item* it) { return own(it); }, &found, &prev) == 1) {
          l->List.RemoveFromList(found, prev, [](Item* it) { delete it; });
          ++removes[t];
        }
      } else if (l->List.AddToList(new Item{t * 100000 + r}) == 0) {
        ++adds[t];
      }
      inside.fetch_sub(1);
      UnlockList(l.get());
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();

  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(l->Lock->locked());
  EXPECT_EQ(l->Lock->waiters(), 0);

  std::vector<int> left(kThreads, 0);
  TMonoNode<Item>* last = nullptr;
  size_t nodes = 0;
  for (TMonoNode<Item>* n = l->List.Head; n && n->Item; n = n->Next) {
    ++left[n->Item->id / 100000];
    last = n;
    ++nodes;
  }
  ASSERT_NE(l->List.Tail, nullptr);
  EXPECT_EQ(l->List.Tail->Next, nullptr);
  if (nodes > 0) {
    EXPECT_EQ(l->List.Tail, last);
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(left[t], adds[t] - removes[t]) << "thread " << t;
    EXPECT_GT(adds[t], 0);
  }
  FreeLockedList(l, [](Item* it) { delete it; });
}

// --- events ------------------------------------------------------------------

TEST(Event, ManualResetStaysSignalledUntilReset) {
  auto e = Event::Create(true, "1evManual");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->name(), "1evManual");
  EXPECT_EQ(e->Wait(0), WaitResult::kTimeout);
  e->Set();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(e->Wait(0), WaitResult::kSignalled) << i;
  EXPECT_EQ(e->WaitForever(), WaitResult::kSignalled);
  e->Reset();
  EXPECT_EQ(e->Wait(0), WaitResult::kTimeout);

  // One Set releases every waiter.
  std::vector<WaitResult> results(3, WaitResult::kFailed);
  std::vector<std::thread> waiters;
  for (auto& r : results) waiters.emplace_back([&e, &r] { r = e->Wait(kLongWait); });
  std::this_thread::sleep_for(20ms);
  e->Set();
  for (auto& th : waiters) th.join();
  for (WaitResult r : results) EXPECT_EQ(r, WaitResult::kSignalled);
}

TEST(Event, AutoResetReleasesOneWaitPerSet) {
  auto e = Event::Create(false, "1evAuto");
  ASSERT_NE(e, nullptr);
  // Signals do not add up.
  e->Set();
  e->Set();
  EXPECT_EQ(e->Wait(0), WaitResult::kSignalled);
  EXPECT_EQ(e->Wait(0), WaitResult::kTimeout);

  constexpr int kWaiters = 3;
  std::atomic<int> released{0};
  std::vector<WaitResult> results(kWaiters, WaitResult::kFailed);
  std::vector<std::thread> waiters;
  for (auto& r : results)
    waiters.emplace_back([&] {
      r = e->Wait(kLongWait);
      ++released;
    });
  for (int i = 1; i <= kWaiters; ++i) {
    e->Set();
    EXPECT_TRUE(WaitUntil([&] { return released.load() >= i; })) << i;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(released.load(), i) << "one Set released more than one waiter";
  }
  for (auto& th : waiters) th.join();
  for (WaitResult r : results) EXPECT_EQ(r, WaitResult::kSignalled);
  EXPECT_EQ(e->Wait(0), WaitResult::kTimeout);
}

// The lock's hand-over rests on this: the thread that was waiting gets the
// signal even if the setter (or anybody) waits on the event before the
// released thread has run.
TEST(Event, AutoResetSignalBelongsToTheThreadAlreadyWaiting) {
  auto e = Event::Create(false, "1evAuto");
  ASSERT_NE(e, nullptr);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    WaitResult b_result = WaitResult::kFailed;
    std::thread b([&] { b_result = e->Wait(kLongWait); });
    EXPECT_TRUE(WaitUntil([&] { return e->blocked() == 1; }));
    e->Set();
    EXPECT_EQ(e->Wait(0), WaitResult::kTimeout) << "the setter took the waiter's signal";
    b.join();
    EXPECT_EQ(b_result, WaitResult::kSignalled);
    EXPECT_EQ(e->blocked(), 0);
    if (HasFailure()) return;
  }
  // Released in the order they came.
  std::vector<int> order;
  std::mutex order_m;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      if (e->Wait(kLongWait) != WaitResult::kSignalled) return;
      std::lock_guard<std::mutex> g(order_m);
      order.push_back(i);
    });
    EXPECT_TRUE(WaitUntil([&] { return e->blocked() == i + 1; }));
  }
  for (int i = 0; i < 3; ++i) {
    e->Set();
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> g(order_m);
      return static_cast<int>(order.size()) == i + 1;
    }));
  }
  for (auto& th : waiters) th.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// A worker's end signal is followed at once by the destruction of its event
// (WaitEnd); the setting thread must be done with the event by then. Run
// under the sanitizers, a late touch shows up here.
TEST(Event, CanBeDestroyedAsSoonAsTheWaitItEndedReturns) {
  for (bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    for (int i = 0; i < 300; ++i) {
      auto e = Event::Create(manual, "1evExitTest");
      ASSERT_NE(e, nullptr);
      Event* raw = e.get();
      std::thread setter([raw] { raw->Set(); });
      const WaitResult r = e->Wait(kLongWait);
      e.reset();
      setter.join();
      ASSERT_EQ(r, WaitResult::kSignalled) << i;
    }
  }
}

TEST(Event, TimedWaitTellsTimeoutFromSignal) {
  for (bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    auto e = Event::Create(manual, "1evTimed");
    ASSERT_NE(e, nullptr);
    auto t0 = Clock::now();
    EXPECT_EQ(e->Wait(60), WaitResult::kTimeout);
    EXPECT_GE(MsSince(t0), 30);
    // A Set from another thread during the wait ends it as a signal.
    std::thread setter([&] {
      std::this_thread::sleep_for(20ms);
      e->Set();
    });
    EXPECT_EQ(e->Wait(kLongWait), WaitResult::kSignalled);
    setter.join();
  }
}

// --- failure injection through the platform table ----------------------------

constexpr int32_t kFaultCode = 5;

std::atomic<int> g_event_calls{0};
std::atomic<int> g_event_fail_on{0};  // 0: never
std::atomic<int> g_start_calls{0};
std::atomic<bool>* g_start_waits_for = nullptr;

int CountingCreateEvent() {
  if (++g_event_calls == g_event_fail_on.load()) {
    platform::SetLastSystemError(kFaultCode);
    return -1;
  }
  return platform::DefaultOps().create_event();
}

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

// An error entry as the log writes it: name, the code as four bytes
// (little-endian), the system's text.
std::string ErrorEntry(const std::string& name, int32_t code) {
  std::string text;
  EXPECT_TRUE(platform::ErrorText(code, text)) << "pick a code with a text";
  auto u = static_cast<uint32_t>(code);
  std::string bytes{static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                    static_cast<char>((u >> 16) & 0xFF), static_cast<char>(u >> 24)};
  return name + bytes + text;
}

class PlatformFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    g_event_calls = 0;
    g_event_fail_on = 0;
    g_start_calls = 0;
    g_start_waits_for = nullptr;
    ctx_.log.OpenSink(sink_);
    ctx_.timings.thread_start_wait_ms = 5000;
  }
  void TearDown() override {
    platform::ops() = platform::DefaultOps();
    g_start_waits_for = nullptr;
  }

  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  Context ctx_;
};

TEST_F(PlatformFaults, EventCreationFailsOnTheNthCall) {
  platform::ops().create_event = CountingCreateEvent;
  g_event_fail_on = 2;
  EXPECT_NE(Event::Create(false, "1evA"), nullptr);
  platform::SetLastSystemError(0);
  EXPECT_EQ(Event::Create(true, "1evB"), nullptr);
  EXPECT_EQ(platform::LastSystemError(), kFaultCode);
  EXPECT_NE(Event::Create(false, "1evC"), nullptr);
  EXPECT_EQ(g_event_calls.load(), 3);
}

TEST_F(PlatformFaults, LockedListIsNotMadeWithoutItsEvent) {
  platform::ops().create_event = CountingCreateEvent;
  g_event_fail_on = 1;
  EXPECT_EQ(NewLockedList<Item>("1OutLockTest"), nullptr);
  auto l = NewLockedList<Item>("1OutLockTest");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(LockList(l.get(), kA, 0), 0);
  UnlockList(l.get());
}

// --- worker threads ----------------------------------------------------------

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

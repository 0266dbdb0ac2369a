// The timed lock of the locked lists with real threads: taking it, waiting
// for it, the hand-over to a waiter, many threads on one list, and a list
// that cannot be made without its event.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/event.h"
#include "support/locked_list.h"
#include "threads_fixture.h"
#include "wait_until.h"

namespace blockwire {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::CountingCreateEvent;
using testing::g_event_fail_on;
using testing::kLongWait;
using testing::MsSince;
using testing::PlatformFaults;
using testing::WaitUntil;

struct Item {
  int id;
};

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

// worker(0) .. worker(n - 1), each on a thread of its own; returns when all
// have ended.
template <class F>
void RunOnThreads(int n, F worker) {
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();
}

constexpr uint32_t kA = 101;
constexpr uint32_t kB = 102;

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

// The clock of the lock in the next test, moved on by hand.
std::atomic<int64_t> g_lock_ms{0};
int64_t LockMs() { return g_lock_ms.load(); }

// While other threads keep passing the lock between them, each release wakes
// a waiter that then finds the lock taken again. On a busy machine, or where
// a timed wait ends on a coarse timer tick, each of those wakes comes some
// milliseconds after the last. Here the lock stays held, a thread wakes the
// waiter as those releases would, and the lock's clock moves on kStep before
// each wake: the waiter must give up once its bound has passed since it
// began, however often it was woken.
TEST(TimedLock, AWaiterWokenOverAndOverGivesUpAtItsBound) {
  constexpr uint32_t kBound = 200;
  constexpr int64_t kStep = 3;
  constexpr int64_t kStart = 1000;
  g_lock_ms = kStart;
  auto ev = Event::Create(false, "1OutLockTest");
  ASSERT_NE(ev, nullptr);
  Event* event = ev.get();
  TimedLock lock(std::move(ev), LockMs);
  ASSERT_EQ(lock.Lock(kA, 0), 0);

  std::atomic<bool> done{false};
  std::atomic<int> wakes{0};
  std::thread releases([&] {
    // Ends on its own, long after the waiter should have given up.
    const auto until = Clock::now() + 10s;
    for (int k = 0; k < 50'000'000 && !done.load() && Clock::now() < until; ++k) {
      // One step of the clock per wait, so that each wake sees exactly one.
      if (event->blocked() == 0) {
        std::this_thread::yield();
        continue;
      }
      g_lock_ms += kStep;
      event->Set();
      ++wakes;
    }
  });

  const auto t0 = Clock::now();
  const int result = lock.Lock(kB, kBound);
  const int64_t real_ms = MsSince(t0);
  const int64_t lock_ms = g_lock_ms.load() - kStart;
  done = true;
  releases.join();

  EXPECT_EQ(result, 1);
  EXPECT_GE(lock_ms, kBound / 2) << "gave up early";
  EXPECT_LE(lock_ms, kBound + kStep) << "woken " << wakes.load() << " times";
  EXPECT_LE(real_ms, 3 * kBound);
  EXPECT_GT(wakes.load(), 20);
  EXPECT_EQ(lock.owner(), kA);
  EXPECT_EQ(lock.waiters(), 0);
  lock.Unlock();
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
  RunOnThreads(kThreads, worker);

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

// Holds around the length of the waiters' watch, so that some waiters take
// the lock while watching and others only after sleeping on the event: a
// release that neither a watcher sees nor signals a sleeper (a lost wake)
// leaves a waiter asleep with the lock free, and it fails at its bound.
TEST(TimedLock, WatchersAndSleepersAllGetTheLock) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  auto l = NewLockedList<Item>("1OutLockWatch");
  ASSERT_NE(l, nullptr);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> failures{0};
  auto worker = [&](int t) {
    const auto id = static_cast<uint32_t>(300 + t);
    for (int r = 0; r < kRounds; ++r) {
      // Far beyond any hold here: only a waiter nobody wakes reaches it.
      if (LockList(l.get(), id, 2000) != 0) {
        ++failures;
        continue;
      }
      if (inside.fetch_add(1) != 0) ++overlaps;
      const auto hold = std::chrono::microseconds((r * 7 + t * 13) % (2 * TimedLock::kSpinUs + 1));
      const auto until = Clock::now() + hold;
      while (Clock::now() < until) {
      }
      inside.fetch_sub(1);
      UnlockList(l.get());
      // Now and then the same thread asks again at once: the hand-over.
      if (r % 5 != 0) std::this_thread::sleep_for(std::chrono::microseconds(r % 50));
    }
  };
  RunOnThreads(kThreads, worker);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(l->Lock->locked());
  EXPECT_EQ(l->Lock->waiters(), 0);
  FreeLockedList(l, [](Item* it) { delete it; });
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

}  // namespace
}  // namespace blockwire

// TLockedList: a TMonoList shared between threads behind a timed lock that
// never waits without limit.
//
// The lock is a flag with an auto-reset event on which waiters sleep, after
// watching the flag for a few microseconds. A thread that does not get it
// within the wait gives up (LockList returns 1), and the thread that held it
// last gives way to one that is waiting (the hand-over rule), so a worker
// that relocks at once cannot starve a host thread. The lock is not
// re-entrant. WalkList is the visit-and-remove pass under the lock that the
// worker threads run over their queues.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/event.h"
#include "support/mono_list.h"

namespace blockwire {

class TimedLock {
 public:
  // Milliseconds on a monotonic clock. Tests pass their own to play a
  // machine whose waits wake well after the signal.
  using Clock = int64_t (*)();
  static int64_t SteadyMs();

  // Null when the event cannot be made.
  static std::unique_ptr<TimedLock> Create(std::string name);
  explicit TimedLock(std::unique_ptr<Event> ev, Clock clock = SteadyMs)
      : event_(std::move(ev)), clock_(clock) {}

  // 0 when taken, 1 when not within wait_ms of the call, however often the
  // waiter was woken meanwhile to find the lock taken again.
  int Lock(uint32_t thread_id, uint32_t wait_ms);
  int Unlock();

  bool locked() const { return locked_.load(); }
  uint32_t owner() const { return owner_.load(); }
  int32_t waiters() const { return waiters_.load(); }

  // How long a waiter watches the flag before it sleeps on the event. The
  // lists are held for microseconds at a time, and a sleeper woken on
  // another CPU costs tens of them, with the lock idle all that while.
  static constexpr uint32_t kSpinUs = 30;

 private:
  bool TryTake(uint32_t thread_id);

  // The flag and the counts are atomics, so that a free lock is taken and
  // an uncontended one released without a system call; the event is only
  // touched when somebody sleeps on it.
  std::atomic<bool> locked_{false};
  std::atomic<uint32_t> owner_{0};
  std::atomic<int32_t> waiters_{0};   // in Lock and not holding it
  std::atomic<int32_t> sleepers_{0};  // of those, the ones on the event
  std::unique_ptr<Event> event_;
  const Clock clock_;
};

// The lock of an owner that guards several lists as a whole (a side's
// Context::engine): whoever holds it may take any of them again, so taking a
// list's lock under it costs nothing and never waits. A thread that does not
// hold it and may not wait long (TryLockFor) polls for it: that happens only
// where another thread works on the side, never on the datagram path.
class OwnerLock {
 public:
  void lock() {
    if (m_.try_lock()) return;
    waiting_.fetch_add(1, std::memory_order_relaxed);
    m_.lock();
    waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  // Threads blocked in lock() right now (for tests and diagnostics: a
  // command that waits its turn shows here, one that gave up does not).
  int waiting() const { return waiting_.load(std::memory_order_relaxed); }
  void unlock() { m_.unlock(); }
  bool try_lock() { return m_.try_lock(); }
  bool TryLockFor(uint32_t wait_ms) {
    if (m_.try_lock()) return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (m_.try_lock()) return true;
    }
    return false;
  }

 private:
  std::recursive_mutex m_;
  std::atomic<int> waiting_{0};
};

// A list guarded either by a timed lock of its own (Lock) or by its owner's
// (Owner, with Lock null).
template <class T>
struct TLockedList {
  TMonoList<T> List;
  std::unique_ptr<TimedLock> Lock;
  OwnerLock* Owner = nullptr;
};

template <class T>
using LockedListPtr = std::unique_ptr<TLockedList<T>>;

template <class T>
LockedListPtr<T> NewLockedList(std::string name, Counter* gauge = nullptr) {
  auto lock = TimedLock::Create(std::move(name));
  if (!lock) return nullptr;
  LockedListPtr<T> l(new (std::nothrow) TLockedList<T>);
  if (l) {
    l->Lock = std::move(lock);
    l->List.Gauge = gauge;
  }
  return l;
}

// A list without a lock of its own, guarded by its owner's.
template <class T>
LockedListPtr<T> NewOwnedList(OwnerLock& owner, Counter* gauge = nullptr) {
  LockedListPtr<T> l(new (std::nothrow) TLockedList<T>);
  if (l) {
    l->Owner = &owner;
    l->List.Gauge = gauge;
  }
  return l;
}

// A list that does not exist behaves as one whose lock was not obtained.
template <class T>
int LockList(TLockedList<T>* l, uint32_t thread_id, uint32_t wait_ms) {
  if (!l) return 1;
  if (l->Lock) return l->Lock->Lock(thread_id, wait_ms);
  const bool had = wait_ms == 0 ? l->Owner->try_lock() : l->Owner->TryLockFor(wait_ms);
  return had ? 0 : 1;
}

template <class T>
int UnlockList(TLockedList<T>* l) {
  if (!l) return 0;
  if (l->Lock) return l->Lock->Unlock();
  l->Owner->unlock();
  return 0;
}

// visit(node, uint8_t& remove) returns 0 to end the walk; setting remove has
// remover(node, prev) unlink and free the node. Result: the last visit's
// result, or -1 when the list was empty. The caller holds l's lock (and so
// can tell a lock it did not get from an empty list, or read its clock under
// the lock).
template <class T, class Visit, class Remove>
int WalkLockedList(TLockedList<T>* l, Visit&& visit, Remove&& remover) {
  int result = -1;
  if (!l->List.Empty()) {
    TMonoNode<T>* prev = nullptr;
    TMonoNode<T>* cur = l->List.Head;
    while (cur && result != 0) {
      uint8_t flag = 0;
      result = visit(cur, flag);
      if (flag == 1) {
        TMonoNode<T>* next = cur->Next;
        remover(cur, prev);
        cur = next;
      } else {
        prev = cur;
        cur = cur->Next;
      }
    }
  }
  return result;
}

// The same under the list's own lock: -1 also when it was not obtained.
template <class T, class Visit, class Remove>
int WalkList(TLockedList<T>* l, uint32_t thread_id, uint32_t wait_ms, Visit&& visit,
             Remove&& remover) {
  if (LockList(l, thread_id, wait_ms) != 0) return -1;
  const int result = WalkLockedList(l, visit, remover);
  UnlockList(l);
  return result;
}

// Destroys the list and every item; only after every user thread has ended.
template <class T, class Free>
void FreeLockedList(LockedListPtr<T>& l, Free&& free_item) {
  if (!l) return;
  l->List.ClearList(l->List.Head, free_item);
  l.reset();
}

}  // namespace blockwire

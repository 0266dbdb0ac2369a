// Events for the worker threads and the list locks: manual or auto reset,
// with a timed wait that tells a signal from a time-out from a failure.
//
// Portable (mutex and condition variable on the monotonic clock), as the
// events are never opened by name from outside the library; the name is kept
// for diagnostics only. Creation asks platform::ops().create_event first, so
// tests can make it fail.
//
// A Set on an auto-reset event while threads are blocked in Wait releases the
// longest-waiting one, and that thread owns the signal: a thread that starts
// to wait afterwards (the setter itself, say) cannot take it away. The list
// lock's hand-over depends on this; without it a thread that releases a list
// and asks again at once can keep eating its own signal while the waiter it
// meant to let in sleeps on. A Set also completes under the event's mutex, so
// the event may be destroyed as soon as a wait it ended has returned.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace blockwire {

enum class WaitResult { kSignalled, kTimeout, kFailed };

class Event {
 public:
  // Null when the platform refuses (its system error is then set).
  static std::unique_ptr<Event> Create(bool manual_reset, std::string name);

  bool Set();
  bool Reset();
  // An auto-reset event is consumed by the wait that it ends.
  WaitResult Wait(uint32_t timeout_ms);
  WaitResult WaitForever();
  const std::string& name() const { return name_; }
  // A wait first watches for a Set for up to `us` microseconds without
  // sleeping (0, the default: it sleeps at once). For a wait whose signal
  // often follows within that time, a thread put to sleep and woken on
  // another CPU costs more than the watch. On an auto-reset event a Set
  // while a thread watches is left for a watcher to take, even when others
  // are blocked: it takes the signal without a wake-up (the rule above holds
  // for events without a watch, such as the list locks').
  void SetSpin(uint32_t us) { spin_us_ = us; }
  // Threads blocked in a wait right now, and threads watching (for tests and
  // diagnostics).
  int blocked() const;
  int watching() const { return watching_.load(); }

  Event(bool manual_reset, std::string name) : manual_(manual_reset), name_(std::move(name)) {}

 private:
  // One blocked wait, linked in arrival order.
  struct Waiter {
    bool released = false;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
  };
  void Enqueue(Waiter* w);
  void Unlink(Waiter* w);
  // Blocks until released or the deadline (none: no limit); caller holds m_.
  WaitResult Block(std::unique_lock<std::mutex>& g,
                   const std::chrono::steady_clock::time_point* deadline);

  // Watches signalled_ for up to spin_us_ (see SetSpin), and not past the
  // wait's deadline.
  void Spin(std::chrono::steady_clock::time_point deadline);

  mutable std::mutex m_;
  std::condition_variable cv_;
  // Written under m_; atomic so that a spinning wait may read it without.
  std::atomic<bool> signalled_{false};
  uint32_t spin_us_ = 0;
  std::atomic<int> watching_{0};  // threads in Spin
  Waiter* first_ = nullptr;
  Waiter* last_ = nullptr;
  int blocked_ = 0;
  const bool manual_;
  const std::string name_;
};

}  // namespace blockwire

#include "support/event.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#include "platform/platform.h"

namespace blockwire {

std::unique_ptr<Event> Event::Create(bool manual_reset, std::string name) {
  if (platform::ops().create_event() != 0) return nullptr;
  std::unique_ptr<Event> e(new (std::nothrow) Event(manual_reset, std::move(name)));
  if (!e) platform::SetLastSystemError(8);  // not enough memory
  return e;
}

void Event::Enqueue(Waiter* w) {
  w->prev = last_;
  w->next = nullptr;
  if (last_)
    last_->next = w;
  else
    first_ = w;
  last_ = w;
  ++blocked_;
}

void Event::Unlink(Waiter* w) {
  if (w->prev)
    w->prev->next = w->next;
  else
    first_ = w->next;
  if (w->next)
    w->next->prev = w->prev;
  else
    last_ = w->prev;
  w->prev = w->next = nullptr;
  --blocked_;
}

bool Event::Set() {
  std::lock_guard<std::mutex> g(m_);
  bool released = first_ != nullptr;
  if (manual_) {
    signalled_ = true;
    while (first_) {
      first_->released = true;
      Unlink(first_);
    }
  } else if (first_ && watching_.load() == 0) {
    // Handed straight to the oldest waiter; the event itself stays clear.
    first_->released = true;
    Unlink(first_);
  } else {
    // Left for a watcher: the blocked waiters sleep on.
    signalled_ = true;
    released = false;
  }
  // Notified before the mutex is released, so that nothing of this event is
  // touched once a released waiter can run (and perhaps destroy it).
  if (released) cv_.notify_all();
  return true;
}

bool Event::Reset() {
  std::lock_guard<std::mutex> g(m_);
  signalled_ = false;
  return true;
}

void Event::Spin(std::chrono::steady_clock::time_point deadline) {
  const auto until =
      std::min(deadline, std::chrono::steady_clock::now() + std::chrono::microseconds(spin_us_));
  // Counted before the first look, so that a Set from here on is left set
  // for this watcher (or the next waiter, which looks before it blocks).
  watching_.fetch_add(1);
  // Yielding, so that on a machine with few cores the thread that is to
  // set the event is not kept off one.
  while (!signalled_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  watching_.fetch_sub(1);
}

WaitResult Event::Block(std::unique_lock<std::mutex>& g,
                        const std::chrono::steady_clock::time_point* deadline) {
  if (signalled_) {
    if (!manual_) signalled_ = false;
    return WaitResult::kSignalled;
  }
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return WaitResult::kTimeout;
  Waiter me;
  Enqueue(&me);
  while (!me.released) {
    if (!deadline) {
      cv_.wait(g);
    } else if (cv_.wait_until(g, *deadline) == std::cv_status::timeout && !me.released) {
      Unlink(&me);
      return WaitResult::kTimeout;
    }
  }
  return WaitResult::kSignalled;
}

WaitResult Event::Wait(uint32_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (spin_us_ && timeout_ms) Spin(deadline);
  std::unique_lock<std::mutex> g(m_);
  return Block(g, &deadline);
}

WaitResult Event::WaitForever() {
  if (spin_us_) Spin(std::chrono::steady_clock::time_point::max());
  std::unique_lock<std::mutex> g(m_);
  return Block(g, nullptr);
}

int Event::blocked() const {
  std::lock_guard<std::mutex> g(m_);
  return blocked_;
}

}  // namespace blockwire

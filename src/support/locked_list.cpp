#include "support/locked_list.h"

#include <chrono>
#include <thread>

namespace blockwire {

int64_t TimedLock::SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<TimedLock> TimedLock::Create(std::string name) {
  auto ev = Event::Create(false, std::move(name));
  if (!ev) return nullptr;
  return std::unique_ptr<TimedLock>(new (std::nothrow) TimedLock(std::move(ev)));
}

int TimedLock::Lock(uint32_t thread_id, uint32_t wait_ms) {
  {
    std::lock_guard<std::mutex> g(m_);
    ++waiters_;
  }
  // The bound is on the whole call: a wake that finds the lock taken again
  // waits only for what is left of it, however often that happens.
  const int64_t deadline = clock_() + wait_ms;
  bool taken = false;
  for (;;) {
    bool gave_way = false;
    {
      std::lock_guard<std::mutex> g(m_);
      if (!locked_) {
        if (waiters_ > 1 && owner_ == thread_id) {
          // This thread held the lock last and others wait: let one of them in.
          event_->Set();
          gave_way = true;
        } else {
          locked_ = true;
          owner_ = thread_id;
          taken = true;
        }
      }
    }
    if (taken) break;
    // Our own signal is still pending when the released waiter has not run
    // yet, so the wait below returns at once; without giving up the CPU this
    // loop would spin until that waiter is scheduled and takes the flag.
    if (gave_way) std::this_thread::yield();
    const int64_t left = deadline - clock_();
    if (left <= 0) break;
    if (event_->Wait(static_cast<uint32_t>(left)) != WaitResult::kSignalled) break;
  }
  std::lock_guard<std::mutex> g(m_);
  --waiters_;
  return taken ? 0 : 1;
}

int TimedLock::Unlock() {
  bool signal;
  {
    std::lock_guard<std::mutex> g(m_);
    locked_ = false;
    signal = waiters_ > 0;
  }
  if (signal) event_->Set();
  return 0;
}

bool TimedLock::locked() const {
  std::lock_guard<std::mutex> g(m_);
  return locked_;
}
uint32_t TimedLock::owner() const {
  std::lock_guard<std::mutex> g(m_);
  return owner_;
}
int32_t TimedLock::waiters() const {
  std::lock_guard<std::mutex> g(m_);
  return waiters_;
}

}  // namespace blockwire

#include "support/locked_list.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <chrono>
#include <thread>

namespace blockwire {

namespace {
// Tells the CPU this is a wait loop (it saves power and lets a sibling
// thread of the core run).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}
}  // namespace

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

bool TimedLock::TryTake(uint32_t thread_id) {
  bool free = false;
  if (!locked_.compare_exchange_strong(free, true)) return false;
  owner_.store(thread_id);
  return true;
}

int TimedLock::Lock(uint32_t thread_id, uint32_t wait_ms) {
  if (waiters_.load() == 0 && TryTake(thread_id)) return 0;
  ++waiters_;
  // The bound is on the whole call: a wake that finds the lock taken again
  // waits only for what is left of it, however often that happens.
  const int64_t deadline = clock_() + wait_ms;
  const auto spin_until =
      std::chrono::steady_clock::now() + std::chrono::microseconds(wait_ms ? kSpinUs : 0);
  bool spinning = wait_ms != 0;
  bool taken = false;
  for (uint32_t round = 0;; ++round) {
    bool gave_way = false;
    if (!locked_.load()) {
      if (waiters_.load() > 1 && owner_.load() == thread_id) {
        // This thread held the lock last and others wait: let one of them
        // in, and sleep until it releases. Counted as a sleeper first, so
        // that the release signals it.
        ++sleepers_;
        event_->Set();
        gave_way = true;
      } else if (TryTake(thread_id)) {
        taken = true;
        break;
      }
    }
    if (!gave_way && spinning) {
      if ((round & 31) != 31 || std::chrono::steady_clock::now() < spin_until) {
        CpuRelax();
        continue;
      }
      spinning = false;
    }
    // Our own signal is still pending when no waiter slept, so the wait
    // returns at once; giving up the CPU first lets the one let in run.
    if (gave_way) std::this_thread::yield();
    const int64_t left = deadline - clock_();
    if (!gave_way) {
      if (left <= 0) break;
      // Counted as a sleeper before the flag is looked at again: an Unlock
      // either sees the count and signals, or came before this look.
      ++sleepers_;
    }
    WaitResult w = WaitResult::kSignalled;
    if (left > 0 && (gave_way || locked_.load())) w = event_->Wait(static_cast<uint32_t>(left));
    --sleepers_;
    if (w != WaitResult::kSignalled || left <= 0) break;
  }
  --waiters_;
  return taken ? 0 : 1;
}

int TimedLock::Unlock() {
  locked_.store(false);
  if (sleepers_.load() > 0) event_->Set();
  return 0;
}

}  // namespace blockwire

// The side's resolver thread: host names are looked up one at a time on a
// thread of the side's own, so that a name service that hangs costs each
// caller at most its wait, and no thread of the library outlives the side.
// Work that looks names up without a caller waiting for it (the delivery
// screen's looks) runs there too, as jobs.
//
// The thread starts with the first name and lives until Stop (the pool's
// close, at the end of every stop sequence), which joins it. The callers
// queue their names and wait; there are never more waiting than threads
// that ask (the host's), so the queue stays short. A caller
// that gives up takes its name off the queue; an answer that comes after it
// gave up lands in the name's own record, which the thread holds, and goes
// with it.
//
// One thread means a name that hangs holds up the names behind it: those
// wait their own time and fail as well, as they would have on a name service
// that hangs for every name.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace blockwire {

class Resolver {
 public:
  Resolver() = default;
  ~Resolver() { Stop(); }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The first IPv4 address of `name` through platform::ops().resolve_ipv4
  // (as it is at this call), looked up on the resolver thread, which the
  // first name starts. False when the name does not resolve within wait_ms,
  // after Stop, or when no thread or memory is to be had.
  // On the resolver thread itself (a job's look, below) the name is looked
  // up at once: that thread is the one that waits.
  bool Resolve(const std::string& name, uint32_t wait_ms, uint32_t& addr_be);
  // Runs `job` on the resolver thread, in turn with the names: work that
  // looks names up and must not hold its caller up (the delivery screen's
  // looks). False, with the job dropped, after Stop or when no thread or
  // memory is to be had. Jobs still waiting at Stop are dropped unrun.
  bool Post(std::function<void()> job);

  // Fails the names waiting, refuses new ones and joins the thread, after
  // the look-up under way if there is one. Until Reopen.
  void Stop();
  // Takes names again after a Stop (a side that opens again).
  void Reopen();

  // For tests, to order their steps without sleeping: the names queued
  // and not yet taken by the thread, and whether a Stop has begun.
  size_t waiting() {
    std::lock_guard<std::mutex> g(m_);
    return waiting_.size();
  }
  bool stopped() {
    std::lock_guard<std::mutex> g(m_);
    return stopped_;
  }

 private:
  using ResolveFn = bool (*)(const char* host, uint32_t* addr_be);
  // A name and, under m_, its answer; shared by the caller and the thread,
  // so that either may be gone when the other is done with it.
  struct Ask {
    std::string name;
    ResolveFn resolve = nullptr;
    bool done = false, ok = false;
    uint32_t addr = 0;
    std::function<void()> job;  // a job instead of a name
  };
  // m_ held: queues the ask and starts the thread with the first.
  void Queue(const std::shared_ptr<Ask>& a);

  void Run();
  // m_ held: marks the ask failed unless it has its answer.
  static void Fail(Ask& a);

  // Stop and Reopen one at a time, so that a side that opens again is never
  // served by the thread that its close is still joining.
  std::mutex life_m_;
  std::mutex m_;
  std::condition_variable asked_;     // the thread waits for a name or the stop
  std::condition_variable answered_;  // the callers wait for their answers
  std::deque<std::shared_ptr<Ask>> waiting_;
  std::shared_ptr<Ask> current_;  // the name being looked up
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};
  bool stopped_ = false;
};

}  // namespace blockwire

// Holds a side's state lock on a thread of its own until destroyed: what the
// side's tables and queues meet while another thread works on the side.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/locked_list.h"

namespace blockwire::testing {

class HeldElsewhere {
 public:
  explicit HeldElsewhere(OwnerLock& lock) {
    thread_ = std::thread([this, &lock] {
      std::lock_guard<OwnerLock> held(lock);
      std::unique_lock<std::mutex> g(m_);
      taken_ = true;
      cv_.notify_all();
      cv_.wait(g, [this] { return released_; });
    });
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [this] { return taken_; });
  }
  ~HeldElsewhere() {
    {
      std::lock_guard<std::mutex> g(m_);
      released_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  HeldElsewhere(const HeldElsewhere&) = delete;
  HeldElsewhere& operator=(const HeldElsewhere&) = delete;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool taken_ = false, released_ = false;
  std::thread thread_;
};

}  // namespace blockwire::testing

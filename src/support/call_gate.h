// The host's calls inside a side, counted so that a close can refuse new
// ones and wait for those already inside before it frees what they use.
// Shut until the side runs; the side's start opens it.
#pragma once

#include <condition_variable>
#include <mutex>

namespace blockwire {

class CallGate {
 public:
  // True, with the call counted, while the gate is open; a true Enter is
  // matched by one Leave.
  bool Enter() {
    std::lock_guard<std::mutex> g(m_);
    if (!open_) return false;
    ++inside_;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> g(m_);
    if (--inside_ == 0) cv_.notify_all();
  }
  void Open() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
  }
  // Refuses the calls that come from now on and waits until none is inside.
  // The calls inside are short: they hold the side's state, never a wait
  // (a take that waits for a message is sent away before, by EndTakes).
  void Shut() {
    std::unique_lock<std::mutex> g(m_);
    open_ = false;
    cv_.wait(g, [this] { return inside_ == 0; });
  }
  bool open() const {
    std::lock_guard<std::mutex> g(m_);
    return open_;
  }

  // One call's time inside: `if (CallGate::Pass p{gate}; p) ...`.
  class Pass {
   public:
    explicit Pass(CallGate& gate) : gate_(gate.Enter() ? &gate : nullptr) {}
    ~Pass() {
      if (gate_) gate_->Leave();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    CallGate* gate_;
  };

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

}  // namespace blockwire

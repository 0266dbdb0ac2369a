// Events for the worker threads and the list locks: manual or auto reset,
// with a timed wait that tells a signal from a time-out from a failure.
//
// Portable (mutex and condition variable on the monotonic clock), as the
// events are never opened by name from outside the library; the name is kept
// for diagnostics only. Creation asks platform::ops().create_event first, so
// tests can make it fail.
#pragma once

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

  Event(bool manual_reset, std::string name) : manual_(manual_reset), name_(std::move(name)) {}

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool signalled_ = false;
  const bool manual_;
  const std::string name_;
};

}  // namespace blockwire

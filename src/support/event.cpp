#include "support/event.h"

#include <chrono>
#include <new>

#include "platform/platform.h"

namespace blockwire {

std::unique_ptr<Event> Event::Create(bool manual_reset, std::string name) {
  if (platform::ops().create_event() != 0) return nullptr;
  std::unique_ptr<Event> e(new (std::nothrow) Event(manual_reset, std::move(name)));
  if (!e) platform::SetLastSystemError(8);  // not enough memory
  return e;
}

bool Event::Set() {
  {
    std::lock_guard<std::mutex> g(m_);
    signalled_ = true;
  }
  if (manual_)
    cv_.notify_all();
  else
    cv_.notify_one();
  return true;
}

bool Event::Reset() {
  std::lock_guard<std::mutex> g(m_);
  signalled_ = false;
  return true;
}

WaitResult Event::Wait(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> g(m_);
  if (!cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return signalled_; }))
    return WaitResult::kTimeout;
  if (!manual_) signalled_ = false;
  return WaitResult::kSignalled;
}

WaitResult Event::WaitForever() {
  std::unique_lock<std::mutex> g(m_);
  cv_.wait(g, [this] { return signalled_; });
  if (!manual_) signalled_ = false;
  return WaitResult::kSignalled;
}

}  // namespace blockwire

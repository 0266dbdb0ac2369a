#include "support/resolver.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace blockwire {

void Resolver::Fail(Ask& a) {
  if (a.done) return;
  a.done = true;
  a.ok = false;
}

void Resolver::Queue(const std::shared_ptr<Ask>& a) {
  waiting_.push_back(a);
  if (!thread_.joinable()) thread_ = std::thread(&Resolver::Run, this);
}

bool Resolver::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (stopped_) return false;
    std::shared_ptr<Ask> a;
    try {
      a = std::make_shared<Ask>();
      a->job = std::move(job);
      Queue(a);
    } catch (const std::exception&) {
      if (a) waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), a), waiting_.end());
      return false;
    }
  }
  asked_.notify_one();
  return true;
}

bool Resolver::Resolve(const std::string& name, uint32_t wait_ms, uint32_t& addr_be) {
  if (thread_id_.load() == std::this_thread::get_id())
    return platform::ops().resolve_ipv4(name.c_str(), &addr_be);
  std::unique_lock<std::mutex> g(m_);
  if (stopped_) return false;
  std::shared_ptr<Ask> a;
  try {
    a = std::make_shared<Ask>();
    a->name = name;
    // Taken here: tests change the table while sides live.
    a->resolve = platform::ops().resolve_ipv4;
    Queue(a);
  } catch (const std::exception&) {
    // No memory or no thread to be had: as if the name did not resolve.
    if (a) waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), a), waiting_.end());
    return false;
  }
  asked_.notify_one();
  if (!answered_.wait_for(g, std::chrono::milliseconds(wait_ms), [&] { return a->done; })) {
    // Nobody waits for it any more: the thread need not look it up.
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), a), waiting_.end());
    return false;
  }
  if (a->ok) addr_be = a->addr;
  return a->ok;
}

void Resolver::Run() {
  thread_id_.store(std::this_thread::get_id());
  std::unique_lock<std::mutex> g(m_);
  for (;;) {
    asked_.wait(g, [this] { return stopped_ || !waiting_.empty(); });
    if (stopped_) {
      // Another thread may come to have this id once this one ended.
      thread_id_.store(std::thread::id{});
      return;
    }
    std::shared_ptr<Ask> a = std::move(waiting_.front());
    waiting_.pop_front();
    if (a->job) {
      g.unlock();
      try {
        a->job();
      } catch (const std::exception&) {
        // A job that could not finish (no memory) leaves its entry to its
        // owner's own bound.
      }
      g.lock();
      continue;
    }
    current_ = a;
    g.unlock();
    uint32_t addr = 0;
    // The name and the function are the ask's own: the caller may be gone.
    const bool ok = a->resolve(a->name.c_str(), &addr);
    g.lock();
    current_.reset();
    if (!a->done) {
      a->done = true;
      a->ok = ok;
      a->addr = addr;
      answered_.notify_all();
    }
  }
}

void Resolver::Stop() {
  std::lock_guard<std::mutex> life(life_m_);
  std::thread t;
  {
    std::lock_guard<std::mutex> g(m_);
    stopped_ = true;
    for (const std::shared_ptr<Ask>& a : waiting_) Fail(*a);
    waiting_.clear();
    if (current_) Fail(*current_);
    t = std::move(thread_);
  }
  asked_.notify_all();
  answered_.notify_all();
  // A look-up under way is waited for: the platform's resolver returns
  // within its own time-outs (getaddrinfo gives up after the attempts and
  // time-outs that the system's resolver configuration sets, a few seconds
  // a server), so a close during a look-up waits at most that long.
  if (t.joinable()) t.join();
}

void Resolver::Reopen() {
  std::lock_guard<std::mutex> life(life_m_);
  std::lock_guard<std::mutex> g(m_);
  stopped_ = false;
}

}  // namespace blockwire

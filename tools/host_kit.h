// For hosts that stay on the bare C API to measure or check it (the network
// benchmark, the lossy-path exchange host): the inbox between the library's
// delivery thread and a server's answering threads, for a host that answers
// on several threads at once (the callback may answer by itself, inside),
// and the owner of a client's TNetResult buffer. blockwire-server and blockwire-client use
// blockwire.hpp instead. Header only, so that those hosts need not link the
// tools' library.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "blockwire.h"
#include "say.h"

namespace blockwire::tools {

// One registration or request as the callback got it.
struct Message {
  std::vector<uint8_t> data;
  uint32_t peer;
  uint32_t block;
  uint32_t type;

  // The callback's arguments as a message: ids and the type keep their low
  // bits, as the library passes them.
  static Message From(const uint8_t* data, uint32_t size, uint32_t peer, uint32_t block,
                      uint32_t type) {
    return Message{std::vector<uint8_t>(data, data + size), peer & 0xffff, block & 0xffff,
                   type & 0xff};
  }
};

// The callback pushes and returns at once, so that the library's delivery
// thread goes on to the next message; workers pop and answer, several at
// once.
class Inbox {
 public:
  void Push(Message m) {
    {
      std::lock_guard<std::mutex> g(m_);
      q_.push_back(std::move(m));
    }
    cv_.notify_one();
  }
  // The next message; nullopt once closed and empty (what is queued is still
  // answered, so that no client waits for nothing).
  std::optional<Message> Pop() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [this] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    Message m = std::move(q_.front());
    q_.pop_front();
    return m;
  }
  // The callback's whole work: 0, or -1 when memory ran out (the message
  // goes unanswered, and the library's time-out tells its client so). No
  // exception may reach the library's thread.
  int32_t PushFromCallback(const uint8_t* data, uint32_t size, uint32_t peer, uint32_t block,
                           uint32_t type) {
    try {
      Push(Message::From(data, size, peer, block, type));
    } catch (...) {
      return -1;
    }
    return 0;
  }
  void Close() {
    {
      std::lock_guard<std::mutex> g(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Message> q_;
  bool closed_ = false;
};

// A client's answer record; the library's buffer is released with
// FreeMem_DK whatever becomes of it. Status -1 stays when the library never
// touched the record.
class Reply {
 public:
  Reply() = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    if (rec_.Data) FreeMem_DK(rec_.Data);
  }
  TNetResult& rec() { return rec_; }
  const uint8_t* data() const { return rec_.Data; }
  uint32_t size() const { return rec_.Data ? rec_.Size : 0; }

 private:
  TNetResult rec_{nullptr, 0, -1};
};

// WaitInitNetClient with `name` as the registration's data, the answer in r;
// returns how long it took in ms.
inline double Register(const std::string& name, Reply& r) {
  TNetResult* rec = &r.rec();
  const auto t0 = Clock::now();
  WaitInitNetClient(reinterpret_cast<const uint8_t*>(name.data()),
                    static_cast<uint32_t>(name.size()), &rec);
  return MillisSince(t0);
}

}  // namespace blockwire::tools

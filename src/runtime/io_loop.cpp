#include "runtime/io_loop.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "transport/receiver.h"

namespace blockwire {

int IoLoop::Start() {
  bool ok = false;
  do {
    if (pool_.Sockets.empty()) break;
    try {
      slots_.resize(kBatch);
      ready_.resize(pool_.Sockets.size());
      out_.Reserve(kBatch, size_t{kBatch} * kDatagramSize);
      send_slots_.reserve(kBatch);
    } catch (const std::bad_alloc&) {
      break;
    }
    buffers_.reset(new (std::nothrow) uint8_t[size_t{kBatch} * kReceiveBuffer]);
    if (!buffers_) break;
    for (uint32_t i = 0; i < kBatch; ++i) {
      slots_[i].buf = buffers_.get() + size_t{i} * kReceiveBuffer;
      slots_[i].cap = kReceiveBuffer;
    }
    poller_.store(platform::ops().create_poller(pool_.Sockets.data(),
                                                static_cast<uint32_t>(pool_.Sockets.size())));
    if (!poller_.load()) {
      ctx_.log.LogError(true, "WSACreateEvent");
      break;
    }
    stop_.store(false);
    const std::string prefix = std::to_string(platform::CurrentThreadId());
    ok = thread_.Start(ctx_, prefix + "evExitBuildThr", &IoLoop::ThreadMain, this) == 1;
  } while (false);
  if (!ok) {
    ctx_.log.LogLine("CreateRecvThr");
    return -1;
  }
  return 1;
}

int IoLoop::Stop() {
  if (!poller_.load() && !thread_.has_event()) return 1;
  bool ok = true;
  stop_.store(true);
  if (thread_.has_event()) {
    Wake();
    if (thread_.WaitEnd(ctx_) != 1) ok = false;
    if (thread_.CloseHandle(ctx_) != 1) ok = false;
  }
  // What the last turn left in the batch goes out on this thread now.
  Flush();
  std::lock_guard<OwnerLock> state(ctx_.engine);
  if (platform::Poller* p = poller_.exchange(nullptr); p && platform::ops().close_poller(p) != 0)
    ok = false;
  if (!ok) {
    ctx_.log.LogLine("TerminateRecvThr");
    return -1;
  }
  return 1;
}

void IoLoop::Wake() {
  platform::Poller* p = poller_.load();
  if (OnThisThread() || !p) return;
  if (platform::ops().poll_wake(p) != 0) ctx_.log.LogError(true, "WSASetEvent");
}

void IoLoop::ThreadMain(void* self) { static_cast<IoLoop*>(self)->Run(); }

void IoLoop::Run() {
  thread_id_.store(platform::CurrentThreadId());
  thread_.SignalStarted();
  uint32_t wait_ms = 0;
  uint32_t ready = 0;
  bool woken = false;
  while (!stop_.load()) {
    {
      std::lock_guard<OwnerLock> state(ctx_.engine);
      side_.BeginTurn();
      ReadReady(ready_.data(), ready);
      wait_ms = side_.OnTime(ctx_.Now());
    }
    side_.EndTurn();
    // Rare (a full socket met a host thread's send): looked at without its
    // mutex first, so that a turn takes no second lock.
    if (later_waiting_.exchange(false)) {
      std::lock_guard<std::mutex> g(later_m_);
      // Without memory they wait for the next turn.
      if (!out_.Take(later_)) later_waiting_.store(true);
    }
    // Sent with the state let go: the sockets take them without waiting,
    // and the host threads need not wait for that.
    Flush();
    // A full socket is offered what waits again soon.
    if (!out_.empty()) wait_ms = std::min<uint32_t>(wait_ms, 1);
    if (stop_.load()) break;
    const bool traffic = ready > 0 || woken;
    ready = 0;
    woken = false;
    if (traffic && ctx_.loop.busy_poll_us && BusyPoll(wait_ms, ready, woken)) continue;
    if (platform::ops().poll_wait(poller_.load(), wait_ms, ready_.data(), &ready, &woken) != 0) {
      ctx_.log.LogError(true, "WSAWaitForMultipleEvents");
      break;
    }
  }
  thread_id_.store(0);
  thread_.SignalEnded();
}

bool IoLoop::BusyPoll(uint32_t wait_ms, uint32_t& ready, bool& woken) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::microseconds(std::min<uint64_t>(
                                             ctx_.loop.busy_poll_us, uint64_t{wait_ms} * 1000));
  do {
    if (platform::ops().poll_wait(poller_.load(), 0, ready_.data(), &ready, &woken) != 0)
      return false;
    if (ready > 0 || woken) return true;
    // Yielding, so that on a machine with few cores the threads that are to
    // send are not kept off one.
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < until && !stop_.load());
  return false;
}

void IoLoop::ReadReady(const uint16_t* ready, uint32_t count) {
  const bool active = ReceivesAt(ctx_.stage());
  for (uint32_t k = 0; k < count; ++k) {
    const platform::SocketHandle s = pool_.Sockets[ready[k]];
    for (uint32_t b = 0; b < kBatchesPerTurn; ++b) {
      const int n = platform::ops().recv_batch(s, slots_.data(), kBatch);
      if (n < 0) {
        // Any sender can cause some (a port that answered with an ICMP
        // error): limited.
        ctx_.log.LimitedError(true, "recvfrom", ctx_.Now());
        break;
      }
      // Before the side runs, what comes is a former process's: dropped, so
      // that it does not keep the wait awake.
      if (active)
        for (int i = 0; i < n; ++i)
          side_.OnDatagram(slots_[i].buf, static_cast<int>(slots_[i].len), slots_[i].from);
      if (static_cast<uint32_t>(n) < kBatch) break;
    }
  }
}

int IoLoop::SendFromHost(uint16_t socket, const uint8_t* d, uint32_t len,
                         const platform::SockAddrIn& to) {
  const int sent = platform::ops().send_to(pool_.Sockets[socket], d, len, to);
  if (sent >= 0 || platform::LastSocketError() != platform::kWsaEwouldblock || !running())
    return sent;
  {
    std::lock_guard<std::mutex> g(later_m_);
    if (!later_.Add(socket, d, len, to)) return sent;
    later_waiting_.store(true);
  }
  Wake();
  return static_cast<int>(len);
}

int IoLoop::SendDatagram(uint16_t socket, const uint8_t* d, uint32_t len,
                         const platform::SockAddrIn& to) {
  if (!OnThisThread()) {
    HeldSends* held = HeldSends::current();
    if (held && held->Keep(this, socket, d, len, to)) return static_cast<int>(len);
    return SendFromHost(socket, d, len, to);
  }
  if (out_.size() >= kBatch) Flush();
  // No memory to keep it: lost as a send that failed, and sent again with
  // its block's next pass.
  return out_.Add(socket, d, len, to) ? static_cast<int>(len) : -1;
}

void IoLoop::SendHeld(uint16_t socket, const uint8_t* d, uint32_t len,
                      const platform::SockAddrIn& to) {
  if (socket < pool_.Sockets.size() && SendFromHost(socket, d, len, to) >= 0) return;
  // Lost, as a send that failed at once would have left it: its block's
  // next pass sends the packet again.
  ctx_.log.LogError(true, "sendto");
  ctx_.log.LogLine("SendBuffer");
  Drop(ctx_.stats.datagrams_sent);
}

void IoLoop::Flush() {
  const std::vector<DatagramBatch::Entry>& out = out_.entries();
  size_t i = 0;
  bool full = false;
  while (i < out.size() && !full) {
    // A run of datagrams from one socket goes in one call.
    const uint16_t socket = out[i].socket;
    send_slots_.clear();
    size_t j = i;
    for (; j < out.size() && out[j].socket == socket; ++j)
      send_slots_.push_back(platform::SendSlot{out_.bytes(out[j]), out[j].len, out[j].to});
    const auto n = static_cast<uint32_t>(send_slots_.size());
    uint32_t done = 0;
    while (done < n) {
      const int sent =
          platform::ops().send_batch(pool_.Sockets[socket], send_slots_.data() + done, n - done);
      if (sent > 0) {
        done += static_cast<uint32_t>(sent);
        continue;
      }
      if (platform::LastSocketError() == platform::kWsaEwouldblock && full_turns_ < kFullTurns) {
        // The socket's buffer is full: the rest waits for the next turn.
        full = true;
        break;
      }
      // This datagram is lost, as a send that failed at once would have
      // left it; the packet goes again at its block's next pass.
      ctx_.log.LogError(true, "sendto");
      ctx_.log.LogLine("SendBuffer");
      Drop(ctx_.stats.datagrams_sent);
      ++done;
    }
    i = full ? i + done : j;
  }
  if (!full) {
    full_turns_ = 0;
    out_.Clear();
    return;
  }
  ++full_turns_;
  out_.DropFront(i);
}

}  // namespace blockwire

// What the platform tests share: loopback addresses, a bounded check that a
// datagram has been queued which does not use the wait under test, a guard
// for calls that could block, sockets tied to events, and a directory for
// file tests. The contract suite and the tests of each implementation use
// the same fixtures, so their setup cannot drift apart.
//
// Everything that could block forever if the code under test were wrong runs
// under a bounded wait that unblocks it and fails the test instead of hanging.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <poll.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "loopback.h"
#include "platform/platform.h"
#include "temp_dir.h"
#include "test_ports.h"

namespace blockwire::testing {

namespace pf = platform;

constexpr auto kBound = std::chrono::seconds(5);  // for anything expected "at once"

// Waits (bounded) until the system has queued a datagram on the socket, with
// the system's own call, so that the wait under test is not its own oracle.
inline bool Arrived(pf::SocketHandle s) {
  const auto secs = std::chrono::seconds(kBound).count();
#ifdef _WIN32
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(s), &set);
  timeval tv{static_cast<long>(secs), 0};
  return ::select(0, &set, nullptr, nullptr, &tv) == 1;
#else
  pollfd p{static_cast<int>(s), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(secs * 1000)) == 1;
#endif
}

// Runs fn on its own thread; if it has not returned within kBound, calls
// release to unblock it and fails the test, so a blocking fault cannot hang.
template <class R>
R Bounded(std::function<R()> fn, std::function<void()> release) {
  auto f = std::async(std::launch::async, std::move(fn));
  if (f.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "call did not return within the bound";
    release();
  }
  return f.get();
}

// Spins until step holds want, for at most kBound. It makes no system call
// between checks of the clock, so a thread's last error survives it.
inline bool SpinUntil(const std::atomic<int>& step, int want) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (uint64_t i = 0; i < 100'000'000'000ull && step.load() != want; ++i)
    if (i % 4096 == 0 && std::chrono::steady_clock::now() > deadline) return false;
  return step.load() == want;
}

// Sockets bound on consecutive loopback ports of a block, each tied to its own
// event with select_read, plus an unbound sender. Everything is closed through
// the real calls at the end.
class SocketSet {
 public:
  SocketSet() = default;
  SocketSet(const SocketSet&) = delete;
  SocketSet& operator=(const SocketSet&) = delete;
  ~SocketSet() {
    const pf::Ops real = pf::DefaultOps();
    for (pf::NetEvent* e : events_)
      if (e) real.close_net_event(e);
    for (pf::SocketHandle s : socks_)
      if (s != pf::kInvalidSocket) real.close_socket(s);
    if (sender_ != pf::kInvalidSocket) real.close_socket(sender_);
  }

  ::testing::AssertionResult Open(const PortBlock& ports, uint16_t count) {
    ports_ = &ports;
    sender_ = pf::ops().udp_socket();
    if (sender_ == pf::kInvalidSocket) return ::testing::AssertionFailure() << "sender socket";
    for (uint16_t i = 0; i < count; ++i) {
      socks_.push_back(pf::ops().udp_socket());
      events_.push_back(pf::ops().create_net_event());
      if (socks_.back() == pf::kInvalidSocket || !events_.back())
        return ::testing::AssertionFailure() << "socket/event " << i;
      if (pf::ops().bind(socks_.back(), LoopbackTo(ports.port(i))) != 0)
        return ::testing::AssertionFailure()
               << "bind port " << ports.port(i) << ": " << pf::LastSocketError();
      if (pf::ops().select_read(socks_.back(), events_.back()) != 0)
        return ::testing::AssertionFailure() << "select_read " << i;
    }
    return ::testing::AssertionSuccess();
  }

  pf::SocketHandle sock(size_t i) const { return socks_[i]; }
  pf::NetEvent* event(size_t i) const { return events_[i]; }
  uint16_t port(size_t i) const { return ports_->port(static_cast<uint16_t>(i)); }

  // Sends from the unbound sender to socket j and waits until it is queued.
  bool Send(size_t j, const std::vector<uint8_t>& data) {
    return pf::ops().send_to(sender_, data.data(), static_cast<uint32_t>(data.size()),
                             LoopbackTo(port(j))) == static_cast<int>(data.size()) &&
           Arrived(socks_[j]);
  }

  // Binds the sender to socket j's port, which j holds: -1 as it should be.
  int BindSenderTo(size_t j) { return pf::ops().bind(sender_, LoopbackTo(port(j))); }

  // Reads one datagram from socket i; its length, or -1.
  int Recv(size_t i) {
    uint8_t buf[2048];
    return pf::ops().recv_from(socks_[i], buf, sizeof buf, nullptr);
  }

  // What the receive thread does with a reported index: reset the event,
  // then read one datagram. Its length, or -1 (-2 when the reset failed).
  int ResetAndRecv(size_t i) {
    if (pf::ops().reset_net_event(events_[i]) != 0) return -2;
    return Recv(i);
  }

  int Wait(uint32_t count, uint32_t timeout_ms) const {
    return pf::ops().wait_net_events(events_.data(), count, timeout_ms);
  }

  // Closes socket i now; the set then leaves it alone.
  int CloseSocket(size_t i) {
    int r = pf::ops().close_socket(socks_[i]);
    socks_[i] = pf::kInvalidSocket;
    return r;
  }

 private:
  const PortBlock* ports_ = nullptr;
  pf::SocketHandle sender_ = pf::kInvalidSocket;
  std::vector<pf::SocketHandle> socks_;
  std::vector<pf::NetEvent*> events_;
};

// Sockets started for the whole test, as the socket pool does before its
// first socket; a no-op where the system needs no start. As a base its
// member outlives the sockets of the fixtures built on it.
class SocketsTest : public ::testing::Test {
 protected:
  struct Started {
    Started() : ok(pf::ops().socket_startup() == 0) {}
    ~Started() {
      if (ok) pf::ops().socket_cleanup();
    }
    bool ok;
  };
  void SetUp() override { ASSERT_TRUE(started_.ok) << "socket_startup"; }

  Started started_;
};

// Two bound sockets; socket 0 sends to socket 1.
class UdpTest : public SocketsTest {
 protected:
  void SetUp() override {
    SocketsTest::SetUp();
    ASSERT_TRUE(set_.Open(ports_, 2));
  }

  // Sends from socket 0 to socket 1 and waits until it is queued there.
  void SendToOne(const void* data, uint32_t len) {
    ASSERT_EQ(pf::ops().send_to(set_.sock(0), data, len, LoopbackTo(set_.port(1))),
              static_cast<int>(len));
    ASSERT_TRUE(Arrived(set_.sock(1)));
  }

  PortBlock ports_;
  SocketSet set_;
};

// Three sockets with their events, for the wait.
class NetEventsTest : public SocketsTest {
 protected:
  void SetUp() override {
    SocketsTest::SetUp();
    ASSERT_TRUE(set_.Open(ports_, 3));
  }
  int Wait(uint32_t timeout_ms = 20) const { return set_.Wait(3, timeout_ms); }

  PortBlock ports_;
  SocketSet set_;
};

// A fresh directory per test, removed afterwards.
class FilesTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return dir_.path() + "/" + name; }
  static std::string ReadAll(const std::string& path) {
    std::vector<uint8_t> out;
    if (pf::DefaultOps().read_file(path.c_str(), out) != 0) return "<unreadable>";
    return std::string(out.begin(), out.end());
  }
  static bool WriteText(pf::FileHandle f, const std::string& s) {
    return pf::ops().write_file(f, s.data(), static_cast<uint32_t>(s.size())) == 0;
  }

  TempDir dir_{"blockwire-platform-"};
};

}  // namespace blockwire::testing

// What the tests of the I/O loop's calls share (io_loop_test.cpp for both
// platforms, posix_test.cpp for Linux's own): sockets made and bound as the
// pool makes them for a Poller (udp_socket and bind, no select_read), a
// bound sender, the Poller over them, and a wait whose results are gathered
// into one value.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "loopback.h"
#include "platform/platform.h"
#include "platform_fixture.h"
#include "test_ports.h"

namespace blockwire::testing {

// What one poll_wait gave.
struct PollResult {
  int r = 99;
  std::vector<uint16_t> ready;
  bool woken = false;
};

inline PollResult PollOnce(pf::Poller* p, uint32_t timeout_ms,
                           uint32_t count = pf::kMaxPollSockets) {
  PollResult out;
  std::vector<uint16_t> ready(count + 1, 0xFFFF);
  uint32_t n = 12345;
  out.woken = true;  // must be overwritten
  out.r = pf::ops().poll_wait(p, timeout_ms, ready.data(), &n, &out.woken);
  if (n > count) {
    ADD_FAILURE() << "ready count " << n << " above the socket count " << count;
    n = 0;
  }
  out.ready.assign(ready.begin(), ready.begin() + n);
  return out;
}

// count receiving sockets on loopback ports of a block plus a sender bound to
// the block's last port, all made with the real calls and closed at the end
// (after the Poller, which the fixture closes first).
class IoLoopTest : public SocketsTest {
 protected:
  static constexpr uint16_t kSockets = 3;

  void SetUp() override {
    SocketsTest::SetUp();
    ASSERT_TRUE(Open(kSockets));
  }

  void TearDown() override {
    const pf::Ops real = pf::DefaultOps();
    if (poller_) {
      EXPECT_EQ(real.close_poller(poller_), 0);
    }
    poller_ = nullptr;
    for (pf::SocketHandle s : socks_) real.close_socket(s);
    socks_.clear();
    if (sender_ != pf::kInvalidSocket) real.close_socket(sender_);
    sender_ = pf::kInvalidSocket;
  }

  ::testing::AssertionResult Open(uint16_t count) {
    for (uint16_t i = 0; i < count; ++i) {
      pf::SocketHandle s = pf::ops().udp_socket();
      if (s == pf::kInvalidSocket) return ::testing::AssertionFailure() << "socket " << i;
      socks_.push_back(s);
      if (pf::ops().bind(s, LoopbackTo(ports_.port(i))) != 0)
        return ::testing::AssertionFailure() << "bind " << i << ": " << pf::LastSocketError();
    }
    sender_ = pf::ops().udp_socket();
    if (sender_ == pf::kInvalidSocket) return ::testing::AssertionFailure() << "sender";
    if (pf::ops().bind(sender_, LoopbackTo(SenderPort())) != 0)
      return ::testing::AssertionFailure() << "bind sender: " << pf::LastSocketError();
    poller_ = pf::ops().create_poller(socks_.data(), count);
    if (!poller_)
      return ::testing::AssertionFailure() << "create_poller: " << pf::LastSocketError();
    return ::testing::AssertionSuccess();
  }

  uint16_t port(size_t i) const { return ports_.port(static_cast<uint16_t>(i)); }
  uint16_t SenderPort() const { return ports_.port(static_cast<uint16_t>(ports_.size() - 1)); }
  pf::SocketHandle sock(size_t i) const { return socks_[i]; }

  // Sends from the sender to socket j and waits (bounded, with the system's
  // own call) until something is queued there.
  bool SendTo(size_t j, const std::vector<uint8_t>& data) {
    return pf::ops().send_to(sender_, data.data(), static_cast<uint32_t>(data.size()),
                             LoopbackTo(port(j))) == static_cast<int>(data.size()) &&
           Arrived(socks_[j]);
  }

  PollResult Poll(uint32_t timeout_ms) const { return PollOnce(poller_, timeout_ms, kMaxReady); }

  // Reads from socket i until want datagrams came or kBound passed, in
  // batches of at most `batch`; what came, in order.
  std::vector<std::vector<uint8_t>> ReadAll(size_t i, size_t want, uint32_t batch = 8,
                                            std::vector<pf::SockAddrIn>* from = nullptr) {
    std::vector<std::vector<uint8_t>> got;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    std::vector<std::vector<uint8_t>> bufs(batch, std::vector<uint8_t>(2048));
    std::vector<pf::RecvSlot> slots(batch);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
      for (uint32_t k = 0; k < batch; ++k) {
        slots[k].buf = bufs[k].data();
        slots[k].cap = static_cast<uint32_t>(bufs[k].size());
      }
      const int n = pf::ops().recv_batch(socks_[i], slots.data(), batch);
      if (n < 0) {
        ADD_FAILURE() << "recv_batch: " << pf::LastSocketError();
        break;
      }
      for (int k = 0; k < n; ++k) {
        got.emplace_back(bufs[k].begin(), bufs[k].begin() + slots[k].len);
        if (from) from->push_back(slots[k].from);
      }
    }
    return got;
  }

  static constexpr uint32_t kMaxReady = pf::kMaxPollSockets;

  PortBlock ports_;
  std::vector<pf::SocketHandle> socks_;
  pf::SocketHandle sender_ = pf::kInvalidSocket;
  pf::Poller* poller_ = nullptr;
};

}  // namespace blockwire::testing

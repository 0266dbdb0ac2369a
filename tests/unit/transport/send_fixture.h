// The send queue of a Node on loopback, for the tests of the send thread,
// its walk and the packet sender: datagrams are caught on plain UDP sockets
// (or seen by the sender's tap) and compared byte for byte with what a packet
// of the block must be; the queue's entries are read and changed under its
// own lock, as the receipt side does; a stand-in receive queue records the
// failure entries.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "bytes.h"
#include "node.h"
#include "platform/platform.h"
#include "queue_view.h"
#include "support/bytes.h"
#include "support/log.h"
#include "temp_dir.h"
#include "test_ports.h"
#include "test_socket.h"
#include "transport/block_rec.h"
#include "transport/datagram.h"
#include "transport/send_queue.h"

namespace blockwire::testing {

// Long enough that no re-send falls due while a test runs.
constexpr uint32_t kLong = 3600000;

inline void Le(std::vector<uint8_t>& v, uint32_t x, int bytes) {
  for (int k = 0; k < bytes; ++k) v.push_back(static_cast<uint8_t>(x >> (8 * k)));
}

// The datagram that packet i of a block must be, built byte by byte.
inline std::vector<uint8_t> Expected(uint16_t peer_id, uint16_t block_no, uint32_t i,
                                     const std::vector<uint8_t>& data, char kind, uint16_t ref) {
  std::vector<uint8_t> d(4, 0);
  Le(d, block_no, 2);
  Le(d, peer_id, 2);
  Le(d, i, 4);
  Le(d, static_cast<uint32_t>(data.size()), 4);
  d.push_back(static_cast<uint8_t>(kind));
  if (kind != 'Q') Le(d, ref, 2);
  const size_t p = kind == 'Q' ? 1007 : 1005;
  const size_t from = i * p;
  const size_t to = std::min(data.size(), from + p);
  d.insert(d.end(), data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(to));
  return d;
}

// A log line as the log writes it: CP1251 text, the number, its blank, the
// closing blank and CR LF.
inline std::string LogLineOf(const char* utf8, uint32_t number) {
  return Cp1251(utf8) + std::to_string(number) + "  \r\n";
}

struct Datagram {
  std::vector<uint8_t> bytes;
  uint16_t from_port = 0;
  uint32_t key() const { return GetU32(bytes.data() + kOffBlockNo); }
  uint32_t index() const { return GetU32(bytes.data() + kOffIndex); }
  char kind() const { return static_cast<char>(bytes[kOffKind]); }
};

// A plain UDP socket on a loopback port that the library sends to.
class Capture {
 public:
  explicit Capture(uint16_t port) { ok_ = sock_.Bind(port); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  bool ok() const { return ok_; }

  // The next datagram, or none within the limit. Anything longer than 1024
  // bytes shows as such (the buffer is larger).
  std::optional<Datagram> Next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto d = sock_.Recv(limit);
    if (!d) return std::nullopt;
    return Datagram{std::move(d->bytes), d->from_port};
  }
  // Up to n datagrams, each waited for at most the limit.
  std::vector<Datagram> Take(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::vector<Datagram> out;
    while (out.size() < n) {
      auto d = Next(limit);
      if (!d) break;
      out.push_back(std::move(*d));
    }
    return out;
  }
  // Everything that arrives until the socket has been quiet for `gap`.
  std::vector<Datagram> Drain(std::chrono::milliseconds gap = std::chrono::milliseconds(100)) {
    std::vector<Datagram> out;
    for (int k = 0; k < 1000; ++k) {
      auto d = Next(gap);
      if (!d) break;
      out.push_back(std::move(*d));
    }
    return out;
  }
  bool Quiet(std::chrono::milliseconds gap = std::chrono::milliseconds(200)) { return !Next(gap); }

 private:
  RawUdpSocket sock_;
  bool ok_ = false;
};

// Stands in for the receive queue: records the failure entries.
class FakeReceived : public ReceivedSink {
 public:
  struct Call {
    bool had_data;
    uint32_t size;
    int32_t id1;
    uint32_t id2;
    bool operator==(const Call&) const = default;
  };
  int QueueReceived(uint8_t* data, uint32_t size, int32_t id1, uint32_t id2) override {
    std::lock_guard<std::mutex> g(m_);
    calls_.push_back(Call{data != nullptr, size, id1, id2});
    if (refuse_ > 0) {
      --refuse_;
      return -1;  // as a receive queue whose lock was not had
    }
    std::free(data);
    return 1;
  }
  // The next n entries are refused.
  void Refuse(int n) {
    std::lock_guard<std::mutex> g(m_);
    refuse_ = n;
  }
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> g(m_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    calls_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<Call> calls_;
  int refuse_ = 0;
};

inline void PrintTo(const FakeReceived::Call& c, std::ostream* os) {
  *os << "{data " << c.had_data << ", size " << c.size << ", id1 " << c.id1 << ", id2 " << c.id2
      << "}";
}

// One Node with its pool on ports 0.. of a block and capture sockets on the
// ports from 8 on.
class SendQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    n_.ctx.log.OpenSink(log_);
    n_.send.SetReceivedSink(&received_);
  }
  void TearDown() override {
    n_.loop.Stop();
    n_.send.Stop();
    n_.pool.Close();
    platform::ops() = platform::DefaultOps();
  }

  void Start(uint16_t stage = 4, uint16_t sockets = 2) {
    ASSERT_EQ(n_.pool.Open("127.0.0.1", ports_.port(0), sockets), 1);
    ASSERT_EQ(n_.send.Start(), 1);
    n_.ctx.set_stage(stage);
    // The loop walks the queue, as it does in a running side.
    ASSERT_EQ(n_.StartLoop(), 1);
  }
  uint16_t CapturePort(uint16_t k) const { return ports_.port(static_cast<uint16_t>(8 + k)); }
  // A peer in the table whose single port is capture port k.
  PeerRef Peer(uint16_t id, uint16_t k = 0) {
    PeerRef p = n_.peers.NewPeer("127.0.0.1", CapturePort(k), id);
    EXPECT_TRUE(p);
    if (p) {
      EXPECT_EQ(n_.peers.AddPeer(p), 1);
    }
    return p;
  }
  int Send(TNetPeer& p, const std::vector<uint8_t>& d, char kind, uint16_t ref = 0,
           uint32_t resend = kLong) {
    return n_.send.SendBlock(d.data(), static_cast<uint32_t>(d.size()), p, ref, kind, resend, 5);
  }
  // f(entries in queue order) under the queue's lock; false when not had.
  template <class F>
  bool Locked(F&& f) {
    return WithItems(n_.send.list(), std::forward<F>(f));
  }
  size_t QueueSize() {
    size_t n = SIZE_MAX;
    Locked([&](std::vector<TBlockRec*>& v) { n = v.size(); });
    return n;
  }
  // Takes every entry off, as the receipt side does with finished ones.
  void ClearQueue() {
    WalkList(
        n_.send.list(), platform::CurrentThreadId(), 2000,
        [](TMonoNode<TBlockRec>*, uint8_t& remove) {
          remove = 1;
          return 1;
        },
        [&](TMonoNode<TBlockRec>* node, TMonoNode<TBlockRec>* prev) {
          n_.send.RemoveSentBlock(node, prev);
        });
  }
  std::string Log() const { return log_->Bytes(); }

  PortBlock ports_{16};
  TempDir dir_{"blockwire-sendq-"};
  FakeReceived received_;
  std::shared_ptr<MemoryLogSink> log_ = std::make_shared<MemoryLogSink>();
  Node n_{dir_.path()};
};

}  // namespace blockwire::testing

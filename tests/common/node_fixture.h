// Two transport Nodes on loopback, each in its own temporary directory, for
// integration tests: a server (delivery thread, NetMode 'S') and a client,
// with the client's record of the server and the server's record of the
// client registered by hand, as a completed registration leaves them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blockwire.h"
#include "bytes.h"
#include "node.h"
#include "temp_dir.h"
#include "test_ports.h"

namespace blockwire::testing {

// Collects what the server's delivery thread hands over.
// The transport's deliveries as they come, for tests of the transport: the
// type byte apart and the rest unparsed (the connection layer would read a
// registration's description first). An unregistration needs no answer.
template <HostDispatch H>
bool RawDelivery(void* ctx, const uint8_t* block, uint32_t size, uint16_t peer, uint16_t block_no) {
  H(ctx, block + 1, size - 1, peer, block_no, block[0]);
  return block[0] == kMsgUnregistration;
}

struct Delivered {
  std::mutex m;
  std::condition_variable cv;
  struct Msg {
    std::vector<uint8_t> data;
    uint16_t peer;
    uint16_t block;
    uint8_t type;
  };
  std::vector<Msg> msgs;

  static int32_t Handler(void* self, const uint8_t* d, uint32_t n, uint16_t peer, uint16_t block,
                         uint8_t type) {
    auto* me = static_cast<Delivered*>(self);
    std::lock_guard<std::mutex> g(me->m);
    me->msgs.push_back(Msg{std::vector<uint8_t>(d, d + n), peer, block, type});
    me->cv.notify_all();
    return 1;
  }
  // Waits (bounded) until at least n messages came.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, limit, [&] { return msgs.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return msgs.size();
  }
  // The latest message; call only once one came.
  Msg last() {
    std::lock_guard<std::mutex> g(m);
    return msgs.back();
  }
};

class NodePair {
 public:
  static constexpr uint16_t kClientId = 7;

  explicit NodePair(uint16_t sockets = 3, Timings t = Timings{})
      : server_(std::make_unique<Node>(sdir_.path())),
        client_(std::make_unique<Node>(cdir_.path())) {
    server_->ctx.timings = t;
    client_->ctx.timings = t;
    server_->ctx.net_mode.store('S');
    server_log_ = std::make_shared<MemoryLogSink>();
    client_log_ = std::make_shared<MemoryLogSink>();
    server_->ctx.log.OpenSink(server_log_);
    client_->ctx.log.OpenSink(client_log_);
    sockets_ = sockets;
  }
  ~NodePair() {
    client_->Stop();
    server_->Stop();
  }

  // Opens both pools and threads, registers each side's record of the other
  // under kClientId, and runs both at stage 5.
  void Start() {
    ASSERT_EQ(server_->pool.Open("127.0.0.1", ports_.port(0), sockets_), 1);
    ASSERT_EQ(client_->pool.Open("127.0.0.1", ports_.port(8), sockets_), 1);
    ASSERT_EQ(server_->StartTransport(true), 1);
    ASSERT_EQ(client_->StartTransport(false), 1);
    server_->delivery.SetHandler(&RawDelivery<&Delivered::Handler>, &delivered);
    to_client_ = Describe(*server_, *client_);
    to_server_ = Describe(*client_, *server_);
    ASSERT_TRUE(to_client_ && to_server_);
    ASSERT_EQ(server_->peers.AddPeer(to_client_), 1);
    ASSERT_EQ(client_->peers.AddPeer(to_server_), 1);
    server_->ctx.set_stage(kStageRunning);
    client_->ctx.set_stage(kStageRunning);
  }

  Node& server() { return *server_; }
  Node& client() { return *client_; }
  TNetPeer& to_server() { return *to_server_; }
  TNetPeer& to_client() { return *to_client_; }
  MemoryLogSink& server_log() { return *server_log_; }
  MemoryLogSink& client_log() { return *client_log_; }
  PortBlock& ports() { return ports_; }

  // Waits (bounded) for the client's next receive-queue entry.
  int32_t WaitReply(TAnswer& r, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    r = TAnswer{nullptr, 0, BLOCKWIRE_E_FAILED};
    while (std::chrono::steady_clock::now() < until) {
      if (client_->recv.received()->Wait(100) == WaitResult::kSignalled) {
        client_->recv.received()->Reset();
        int32_t s = client_->recv.TakeReply(r);
        if (s != BLOCKWIRE_E_FAILED || r.Status != BLOCKWIRE_E_NO_ANSWER) return s;
      }
    }
    return -100;
  }

  Delivered delivered;

 private:
  // The record `at` keeps of `of`: of's pool as an endpoint description.
  PeerRef Describe(Node& at, Node& of) {
    std::vector<uint8_t> d(4 + of.pool.LocalHostName.size() + 3 * of.pool.PortRanges.size());
    uint32_t c = 0;
    WriteText(d.data(), of.pool.LocalHostName, c);
    for (const TPortRange& r : of.pool.PortRanges) {
      PutU16(d.data() + c, r.FirstPort);
      d[c + 2] = r.PortCount;
      c += 3;
    }
    PeerRef p = at.peers.PeerFromDescriptor(d.data(), c);
    if (p) p->Id = kClientId;
    return p;
  }

  PortBlock ports_{16};
  TempDir sdir_, cdir_;
  std::unique_ptr<Node> server_, client_;
  std::shared_ptr<MemoryLogSink> server_log_, client_log_;
  PeerRef to_client_, to_server_;
  uint16_t sockets_;
};

}  // namespace blockwire::testing

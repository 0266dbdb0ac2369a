// A Node for the tests of the queues' drivers: its pool open on loopback,
// its send and receive threads started but held at stage 3, so that what is
// queued stays queued while a test drives the steps by hand, and one peer
// (kPeer) on a port of the test's block that nobody binds.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "node_fixture.h"
#include "queue_view.h"

namespace blockwire::testing {

// The id of the held Node's peer.
constexpr uint16_t kPeer = 7;

class HeldNodeTest : public ::testing::Test {
 protected:
  // A fresh Node with these timings, held at stage 3; with `takers`, its
  // receive event made for host threads that take deliveries.
  void StartHeld(Timings t = Timings{}, bool takers = false) {
    node_ = std::make_unique<Node>(dir_.path());
    node_->recv.SetTakers(takers);
    log_ = std::make_shared<MemoryLogSink>();
    node_->ctx.log.OpenSink(log_);
    node_->ctx.timings = t;
    ASSERT_EQ(node_->pool.Open("127.0.0.1", ports_.port(0), 1), 1);
    ASSERT_EQ(node_->send.Start(), 1);
    ASSERT_EQ(node_->receiver.Start(), 1);
    ASSERT_EQ(node_->ctx.stage(), kStageReceiveQueues);
    peer_ = AddPeer(kPeer);
  }
  void TearDown() override {
    if (node_) node_->Stop();
  }

  PeerRef AddPeer(uint16_t id, char mark = 'Y') {
    PeerRef p = node_->peers.NewPeer("127.0.0.1", ports_.port(1), id);
    EXPECT_TRUE(p);
    if (!p) return p;
    p->RegMark.store(mark);
    EXPECT_EQ(node_->peers.AddPeer(p), 1);
    return p;
  }

  std::vector<Sent> SendQueue() { return SentEntries(node_->send); }
  size_t SendQueueLength() { return SendQueue().size(); }
  // f(the send queue's entry of the key with that kind, or null) under the
  // queue's lock.
  template <class F>
  void WithSentEntry(uint32_t key, char kind, F&& f) {
    ASSERT_TRUE(WithItems(node_->send.list(), [&](std::vector<TBlockRec*>& v) {
      TBlockRec* found = nullptr;
      for (TBlockRec* e : v)
        if (e->Key == key && e->Kind == kind) found = e;
      f(found);
    }));
  }

  PortBlock ports_{16};
  TempDir dir_;
  std::unique_ptr<Node> node_;
  std::shared_ptr<MemoryLogSink> log_;
  PeerRef peer_;
};

}  // namespace blockwire::testing

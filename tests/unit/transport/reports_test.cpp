// Reports at the sending side, applied to the send queue of a Node whose
// threads are held at stage 3 (entries stay as queued while a test looks at
// them). One test lets the send thread run, with a tap that drops every
// datagram, to see a receipt report bring the next burst at once.
#include "transport/reports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "held_node.h"
#include "records.h"
#include "transport/datagram.h"

namespace blockwire::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kPayloadQ = 1007;
constexpr uint32_t kPayload = 1005;

const std::vector<uint8_t> kComplete = {'O'};

class ReportsTest : public HeldNodeTest {
 protected:
  void SetUp() override { StartHeld(); }

  // Queues a block for a peer; its block number.
  uint16_t Queue(char kind, uint32_t size, TNetPeer& peer) {
    const uint16_t no = peer.NextBlockNo;
    std::vector<uint8_t> d = Pattern(size, size);
    EXPECT_EQ(node_->send.SendBlock(d.data(), size, peer, 0, kind, 1000, 5), 1);
    return no;
  }

  int Receipt(const std::vector<uint8_t>& r, uint16_t block, uint16_t peer = kPeer) {
    return node_->reports.OnReceiptReport(r.data(), static_cast<uint32_t>(r.size()), peer, block);
  }
  void Progress(uint16_t block, uint16_t value = 0) {
    uint8_t p[2];
    PutU16(p, value);
    node_->reports.OnProgressReport(p, 2, kPeer, block);
  }

  // Runs f on the send-queue entry of (peer, block) with its kind, under
  // the queue's lock; f gets null when there is none.
  template <class F>
  void WithEntry(uint16_t block, char kind, F&& f) {
    WithEntryOf(kPeer, block, kind, std::forward<F>(f));
  }
  template <class F>
  void WithEntryOf(uint16_t peer, uint16_t block, char kind, F&& f) {
    WithSentEntry(MakeBlockKey(peer, block), kind, std::forward<F>(f));
  }
  // The tick count lies between two readings around a call.
  bool Between(uint32_t t, uint32_t from, uint32_t to) { return t - from <= to - from; }
};

TEST_F(ReportsTest, CompleteReceiptDeliversARequestAndKeepsItWaiting) {
  const uint16_t b = Queue('Q', 6 * kPayloadQ + 1, *peer_);
  WithEntry(b, 'Q', [](TBlockRec* e) {
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->PacketCount, 7u);
    // One packet already confirmed: the complete receipt covers the rest.
    e->Status[3] = 'Y';
    e->Outstanding = 6;
  });
  const uint32_t t0 = node_->ctx.Now();
  // Nothing is left to send, so the send thread is not woken.
  EXPECT_EQ(Receipt(kComplete, b), -1);
  const uint32_t t1 = node_->ctx.Now();
  WithEntry(b, 'Q', [&](TBlockRec* e) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Outstanding, 0u);
    EXPECT_EQ(e->Data, nullptr);
    EXPECT_EQ(e->Status, nullptr);
    EXPECT_TRUE(Between(e->ActivityTime, t0, t1));
  });
  EXPECT_EQ(SendQueueLength(), 1u);
}

TEST_F(ReportsTest, ReceiptReportBringsTheNextBurstAtOnce) {
  // A timer pass only every ten minutes, so any pass seen here was woken.
  node_->Stop();
  Timings t;
  t.send_period_ms = 600000;
  StartHeld(t);
  std::mutex m;
  std::vector<uint32_t> sent;  // packet indices of the reply, in order
  node_->send.sender().SetTap([&](const uint8_t* d, uint32_t len) {
    std::lock_guard<std::mutex> g(m);
    if (len >= 19 && d[16] == 'A') sent.push_back(GetU32(d + 8));
    return TapDecision{TapDecision::kDrop, 1};
  });
  auto sent_now = [&] {
    std::lock_guard<std::mutex> g(m);
    return sent;
  };
  auto wait_for = [&](size_t n) {
    for (int k = 0; k < 500 && sent_now().size() < n; ++k) std::this_thread::sleep_for(10ms);
    return sent_now().size();
  };
  node_->ctx.set_stage(kStageTraffic);
  const uint16_t b = Queue('A', 11 * kPayload + 1, *peer_);
  ASSERT_EQ(wait_for(5), 5u);
  EXPECT_EQ(Receipt(Runs({{'T', 4}}), b), 1);
  EXPECT_EQ(wait_for(10), 10u);
  node_->ctx.set_stage(kStageReceiveQueues);
  EXPECT_EQ(sent_now(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Taking the lock also waits out the pass that is still in the tap.
  WithEntry(b, 'A', [](TBlockRec* e) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Outstanding, 7u);
  });
  node_->send.sender().SetTap(nullptr);
}

TEST_F(ReportsTest, SecondCompleteReceiptOnlyRefreshesTheRequest) {
  node_->ctx.log.SetSwitches(false, false, true);
  const uint16_t b = Queue('Q', 6 * kPayloadQ + 1, *peer_);
  EXPECT_EQ(Receipt(kComplete, b), -1);
  WithEntry(b, 'Q', [](TBlockRec* e) {
    ASSERT_NE(e, nullptr);
    e->ActivityTime = 5;
  });
  const uint32_t t0 = node_->ctx.Now();
  EXPECT_EQ(Receipt(kComplete, b), -1);
  const uint32_t t1 = node_->ctx.Now();
  WithEntry(b, 'Q', [&](TBlockRec* e) {
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(Between(e->ActivityTime, t0, t1));
    EXPECT_EQ(e->Outstanding, 0u);
    EXPECT_EQ(e->Data, nullptr);
  });
  EXPECT_EQ(SendQueueLength(), 1u);
  const std::string log = log_->Bytes();
  const std::string key = std::to_string(MakeBlockKey(kPeer, b)) + " ";
  EXPECT_EQ(Occurrences(log, Cp1251("ПЗ ") + key), 2u);
  EXPECT_EQ(Occurrences(log, Cp1251("ВсеД ") + key), 2u);
}

TEST_F(ReportsTest, ProgressReportCountsAsTheRequestsFullReceipt) {
  node_->ctx.log.SetSwitches(false, false, true);
  const uint16_t q = Queue('Q', 6 * kPayloadQ + 1, *peer_);
  const uint16_t a = Queue('A', 6 * kPayload + 1, *peer_);
  WithEntry(q, 'Q', [](TBlockRec* e) { e->ActivityTime = 5; });
  WithEntry(a, 'A', [](TBlockRec* e) { e->ActivityTime = 5; });
  const uint32_t t0 = node_->ctx.Now();
  Progress(q, 1);
  const uint32_t t1 = node_->ctx.Now();
  WithEntry(q, 'Q', [&](TBlockRec* e) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Outstanding, 0u);
    EXPECT_EQ(e->Data, nullptr);
    EXPECT_EQ(e->Status, nullptr);
    EXPECT_TRUE(Between(e->ActivityTime, t0, t1));
  });
  // A later one only keeps it alive.
  WithEntry(q, 'Q', [](TBlockRec* e) { e->ActivityTime = 5; });
  Progress(q, 1);
  WithEntry(q, 'Q', [&](TBlockRec* e) {
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->ActivityTime, 5u);
  });
  // Servers report progress on requests only.
  Progress(a, 1);
  WithEntry(a, 'A', [](TBlockRec* e) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Outstanding, 7u);
    EXPECT_EQ(e->ActivityTime, 5u);
  });
  const std::string log = log_->Bytes();
  EXPECT_EQ(Occurrences(log, Cp1251("Получ. % вып. работ для блока Id") +
                                 std::to_string(MakeBlockKey(kPeer, q)) + " "),
            2u);
  EXPECT_EQ(Occurrences(log, Cp1251("ВсеД ")), 1u);
  EXPECT_EQ(SendQueueLength(), 2u);
}

TEST_F(ReportsTest, ConfirmedReplyEndsAPeerThatWasOnlyForThisExchange) {
  const struct {
    uint16_t id;
    char mark;
    bool stays;
  } cases[] = {{21, 'N', false}, {22, 'U', false}, {23, 'Y', true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mark);
    PeerRef p = AddPeer(c.id, c.mark);
    const uint16_t b = Queue('A', 2 * kPayload, *p);
    EXPECT_EQ(Receipt(Runs({{'T', 0}}), b, c.id), 1);
    EXPECT_TRUE(node_->peers.FindPeer(c.id));
    EXPECT_EQ(Receipt(Runs({{'F', 1}}), b, c.id), -1);
    WithEntryOf(c.id, b, 'A', [](TBlockRec* e) { EXPECT_EQ(e, nullptr); });
    EXPECT_EQ(static_cast<bool>(node_->peers.FindPeer(c.id)), c.stays);
    // The record itself outlives its removal while someone holds it.
    EXPECT_EQ(p->Id, c.id);
    EXPECT_EQ(p->Removed.load(), c.stays ? 0 : 1);
  }
}

TEST_F(ReportsTest, ReceiptForAnOtherKindOrUnknownKeyChangesNothing) {
  node_->ctx.log.SetSwitches(false, false, true);
  // Reports are not acknowledged themselves.
  const uint16_t n = Queue('N', 3, *peer_);
  WithEntry(n, 'N', [](TBlockRec* e) { e->ActivityTime = 5; });
  EXPECT_EQ(Receipt(kComplete, n), -1);
  WithEntry(n, 'N', [](TBlockRec* e) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Outstanding, 1u);
    EXPECT_EQ(e->ActivityTime, 5u);
  });
  EXPECT_EQ(log_->Bytes().find(Cp1251("ПЗ ")), std::string::npos);

  const uint32_t t0 = node_->ctx.Now();
  EXPECT_EQ(Receipt(kComplete, 400), -1);
  const uint32_t t1 = node_->ctx.Now();
  const std::string log = log_->Bytes();
  const std::string head = Cp1251("ПЗ(неизв) ") + std::to_string(MakeBlockKey(kPeer, 400)) + " ";
  const size_t at = log.find(head);
  ASSERT_NE(at, std::string::npos);
  const size_t end = log.find(' ', at + head.size());
  ASSERT_NE(end, std::string::npos);
  const uint32_t tick =
      static_cast<uint32_t>(std::stoul(log.substr(at + head.size(), end - at - head.size())));
  EXPECT_TRUE(Between(tick, t0, t1));
  EXPECT_EQ(log.substr(end, 4), "  \r\n");
  EXPECT_EQ(SendQueueLength(), 1u);
}

TEST_F(ReportsTest, OnlyARequestIsTakenForItsReply) {
  // A reply of this side and a request under one key (the counter set back):
  // the reply that arrives takes the request, never the pending reply.
  const uint16_t b = Queue('A', 10, *peer_);
  peer_->NextBlockNo = b;
  ASSERT_EQ(Queue('Q', 10, *peer_), b);
  EXPECT_EQ(node_->reports.TakeRequestForReply(kPeer, b), 1);
  WithEntry(b, 'Q', [](TBlockRec* e) { EXPECT_EQ(e, nullptr); });
  WithEntry(b, 'A', [](TBlockRec* e) { EXPECT_NE(e, nullptr); });
  // A second reply finds no request: each request yields one reply.
  EXPECT_EQ(node_->reports.TakeRequestForReply(kPeer, b), -1);
  WithEntry(b, 'A', [](TBlockRec* e) { EXPECT_NE(e, nullptr); });
  EXPECT_EQ(node_->reports.TakeRequestForReply(kPeer, static_cast<uint16_t>(b + 100)), -1);
  EXPECT_EQ(SendQueueLength(), 1u);
}

TEST_F(ReportsTest, PacketThatRefersToABlockKeepsItAlive) {
  const uint16_t b = Queue('Q', 10, *peer_);
  WithEntry(b, 'Q', [](TBlockRec* e) { e->ActivityTime = 5; });
  node_->reports.TouchSentBlock(kPeer, static_cast<uint16_t>(b + 2));
  WithEntry(b, 'Q', [](TBlockRec* e) { EXPECT_EQ(e->ActivityTime, 5u); });
  const uint32_t t0 = node_->ctx.Now();
  node_->reports.TouchSentBlock(kPeer, b);
  const uint32_t t1 = node_->ctx.Now();
  WithEntry(b, 'Q', [&](TBlockRec* e) { EXPECT_TRUE(Between(e->ActivityTime, t0, t1)); });
}

}  // namespace
}  // namespace blockwire::testing

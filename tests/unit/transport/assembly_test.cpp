// The assembly queue on a Node whose threads are held at stage 3, so that
// entries stay put while the test drives the steps by hand (what storing a
// packet decides is tested without a queue in packet_store_test.cpp). The
// receipts the queue sends are read off the send queue (kind 'N'); complete
// blocks are caught by a recording dispatcher.
#include "transport/assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "held_node.h"
#include "transport/datagram.h"
#include "transport/pacing.h"

namespace blockwire::testing {
namespace {

constexpr uint32_t kPayloadQ = 1007;
constexpr uint32_t kPayload = 1005;

uint32_t PayloadOf(char kind) { return kind == 'Q' ? kPayloadQ : kPayload; }

// A datagram with an explicit payload (which may disagree with the header).
std::vector<uint8_t> RawPacket(char kind, uint16_t peer, uint16_t block, uint32_t index,
                               uint32_t size, uint16_t ref, const uint8_t* payload,
                               uint32_t payload_len) {
  const uint32_t hl = kind == 'Q' ? 17 : 19;
  std::vector<uint8_t> d(hl + payload_len);
  WriteHeader(d.data(), MakeBlockKey(peer, block), index, size, kind, ref);
  if (payload_len) std::memcpy(d.data() + hl, payload, payload_len);
  return d;
}

// Packet `index` of `bytes`, cut as a sender cuts it.
std::vector<uint8_t> Packet(char kind, uint16_t peer, uint16_t block, uint32_t index,
                            const std::vector<uint8_t>& bytes, uint16_t ref = 0) {
  const size_t start = static_cast<size_t>(index) * PayloadOf(kind);
  const size_t len = std::min<size_t>(PayloadOf(kind), bytes.size() - start);
  return RawPacket(kind, peer, block, index, static_cast<uint32_t>(bytes.size()), ref,
                   bytes.data() + start, static_cast<uint32_t>(len));
}

// --- the queue ---------------------------------------------------------------

class RecordingDispatcher : public BlockDispatcher {
 public:
  struct Block {
    char kind;
    std::vector<uint8_t> data;
    uint16_t peer_id, block_no, ref_block_no;
    char reg_mark;
  };
  void DispatchBlock(char kind, uint8_t*& data, uint32_t size, uint16_t peer_id, uint16_t block_no,
                     uint16_t ref_block_no, char reg_mark) override {
    blocks.push_back(Block{kind, std::vector<uint8_t>(data, data + size), peer_id, block_no,
                           ref_block_no, reg_mark});
  }
  void QueueFailure(uint32_t key, int32_t code) override { failures.push_back({key, code}); }

  std::vector<Block> blocks;
  std::vector<std::pair<uint32_t, int32_t>> failures;
};

constexpr int kRefused = -100;  // Feed: no entry could be opened
constexpr uint32_t kTimeout = 60000;

class AssemblyTest : public HeldNodeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHeld({.block_timeout_ms = kTimeout}));
    node_->assembly.SetDispatcher(&rec_);
  }
  void TearDown() override {
    if (node_) node_->assembly.SetDispatcher(&node_->receiver);
    HeldNodeTest::TearDown();
  }

  // What the receive thread does with a packet of a block of several: find
  // or open the entry, then store the packet.
  int Feed(const std::vector<uint8_t>& d) {
    DatagramHeader h;
    EXPECT_TRUE(ParseHeader(d.data(), static_cast<uint32_t>(d.size()), h));
    AssemblyQueue& a = node_->assembly;
    EXPECT_TRUE(a.Lock());
    TMonoNode<TBlockRec>* prev = nullptr;
    TMonoNode<TBlockRec>* n = a.Find(h.Key, &prev);
    if (!n && a.AddAssembly(h, *peer_)) n = a.Find(h.Key, &prev);
    const int r =
        n ? a.StorePacket(d.data(), static_cast<uint32_t>(d.size()), n, prev, h) : kRefused;
    a.Unlock();
    return r;
  }

  // A request to the peer, waiting for its reply; its block number.
  uint16_t QueueRequest() {
    const uint16_t no = peer_->NextBlockNo;
    const uint8_t req[] = {'Q', 1, 2, 3};
    EXPECT_EQ(node_->send.SendBlock(req, sizeof req, *peer_, 0, 'Q', 1000, 5), 1);
    return no;
  }

  std::vector<Sent> Receipts() {
    std::vector<Sent> out;
    for (const Sent& s : SendQueue())
      if (s.kind == 'N') out.push_back(s);
    return out;
  }

  // Runs f on the assembly entry of a key (null when there is none).
  template <class F>
  void WithEntry(uint32_t key, F&& f) {
    AssemblyQueue& a = node_->assembly;
    ASSERT_TRUE(a.Lock());
    TMonoNode<TBlockRec>* prev = nullptr;
    TMonoNode<TBlockRec>* n = a.Find(key, &prev);
    f(n ? n->Item : nullptr);
    a.Unlock();
  }
  size_t Entries() {
    size_t k = 0;
    EXPECT_TRUE(
        WithItems(node_->assembly.list(), [&](std::vector<TBlockRec*>& v) { k = v.size(); }));
    return k;
  }

  RecordingDispatcher rec_;
};

TEST_F(AssemblyTest, ReplyIn201GetsOneCompleteReceiptAndIsDispatchedOnce) {
  const uint16_t req = QueueRequest();
  const std::vector<uint8_t> reply = Pattern(2 * kPayload + 77, 1);
  EXPECT_EQ(Feed(Packet('A', kPeer, 5, 2, reply, req)), 1);
  // Its first packet took the request off: a request yields one reply.
  for (const Sent& s : SendQueue()) EXPECT_NE(s.kind, 'Q');
  EXPECT_EQ(Feed(Packet('A', kPeer, 5, 0, reply, req)), 1);
  EXPECT_TRUE(Receipts().empty());
  EXPECT_EQ(Feed(Packet('A', kPeer, 5, 1, reply, req)), 2);

  const std::vector<Sent> sent = SendQueue();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, 'N');
  EXPECT_EQ(sent[0].ref, 5);
  EXPECT_EQ(sent[0].hex, "4F");
  ASSERT_EQ(rec_.blocks.size(), 1u);
  EXPECT_EQ(rec_.blocks[0].kind, 'A');
  EXPECT_EQ(rec_.blocks[0].data, reply);
  EXPECT_EQ(rec_.blocks[0].peer_id, kPeer);
  EXPECT_EQ(rec_.blocks[0].block_no, 5);
  EXPECT_EQ(rec_.blocks[0].ref_block_no, req);
  EXPECT_EQ(rec_.blocks[0].reg_mark, 'Y');
  EXPECT_EQ(Entries(), 0u);
}

TEST_F(AssemblyTest, TwelvePacketRequestGetsT4ThenT9ThenCompleteReceipt) {
  node_->ctx.log.SetSwitches(false, true, true);
  const std::vector<uint8_t> req = Pattern(11 * kPayloadQ + 500, 2);
  std::vector<std::string> seen;
  for (uint32_t i = 0; i < 12; ++i) {
    EXPECT_EQ(Feed(Packet('Q', kPeer, 40, i, req)), i == 11 ? 2 : 1) << i;
    const std::vector<Sent> r = Receipts();
    // A receipt follows the 5th, the 10th and the last packet, no other.
    const size_t expected = i < 4 ? 0 : i < 9 ? 1 : i < 11 ? 2 : 3;
    ASSERT_EQ(r.size(), expected) << "after packet " << i;
    for (const Sent& s : r) EXPECT_EQ(s.ref, 40);
    if (r.size() > seen.size()) seen.push_back(r.back().hex);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"54 04 00 00 00", "54 09 00 00 00", "4F"}));
  ASSERT_EQ(rec_.blocks.size(), 1u);
  EXPECT_EQ(rec_.blocks[0].kind, 'Q');
  EXPECT_EQ(rec_.blocks[0].data, req);
  EXPECT_EQ(Entries(), 0u);
  const std::string log = log_->Bytes();
  const std::string key = std::to_string(MakeBlockKey(kPeer, 40));
  EXPECT_EQ(Occurrences(log, Cp1251("ОЗ ") + key + " "), 2u);
  EXPECT_EQ(Occurrences(log, Cp1251("ОЗ(вп)") + key + " "), 1u);
  EXPECT_EQ(Occurrences(log, Cp1251("ДвОС ") + key + " "), 1u);
  EXPECT_EQ(Occurrences(log, Cp1251("УиОС ") + key + " "), 1u);
}

// A side with FastResend tells its senders more: a report after every second
// packet at once, one that saw a hole at the end of the loop's turn, and any
// other within a millisecond; the last packet still gets the complete
// receipt at once.
TEST_F(AssemblyTest, FastReceiptsComeEverySecondPacketAtAHoleAndWithinAMillisecond) {
  node_->ctx.pacing.fast_resend = true;
  uint32_t now = 5000;
  node_->ctx.ticks.Pin(now);
  const std::vector<uint8_t> req = Pattern(11 * kPayloadQ + 500, 4);
  AssemblyQueue& a = node_->assembly;
  auto feed = [&](uint32_t i) { return Feed(Packet('Q', kPeer, 41, i, req)); };
  auto last = [&] { return Receipts().empty() ? std::string() : Receipts().back().hex; };

  EXPECT_EQ(feed(0), 1);
  EXPECT_TRUE(Receipts().empty());
  EXPECT_EQ(a.SendPendingReceipts(now), 1u);  // due within a millisecond
  EXPECT_TRUE(Receipts().empty());
  EXPECT_EQ(feed(1), 1);  // the second: at once
  ASSERT_EQ(Receipts().size(), 1u);
  EXPECT_EQ(last(), "54 01 00 00 00");
  EXPECT_EQ(a.SendPendingReceipts(now), kNeverDue);

  // Packet 3 past the hole at 2: at the end of the turn, not at once.
  EXPECT_EQ(feed(3), 1);
  EXPECT_EQ(Receipts().size(), 1u);
  EXPECT_EQ(a.SendPendingReceipts(now), kNeverDue);
  ASSERT_EQ(Receipts().size(), 2u);
  EXPECT_EQ(last(), "54 01 00 00 00 52 03 00 00 00 03 00 00 00");

  // The hole filled, then one more in order: that one waits its millisecond.
  EXPECT_EQ(feed(2), 1);
  EXPECT_EQ(feed(4), 1);
  ASSERT_EQ(Receipts().size(), 3u);
  EXPECT_EQ(last(), "54 04 00 00 00");
  EXPECT_EQ(feed(5), 1);
  EXPECT_EQ(a.SendPendingReceipts(now), 1u);
  EXPECT_EQ(Receipts().size(), 3u);
  node_->ctx.ticks.Pin(++now);
  EXPECT_EQ(a.SendPendingReceipts(now), kNeverDue);
  ASSERT_EQ(Receipts().size(), 4u);
  EXPECT_EQ(last(), "54 05 00 00 00");

  for (uint32_t i = 6; i < 12; ++i) EXPECT_EQ(feed(i), i == 11 ? 2 : 1) << i;
  EXPECT_EQ(last(), "4F");
  ASSERT_EQ(rec_.blocks.size(), 1u);
  EXPECT_EQ(rec_.blocks[0].data, req);
  EXPECT_EQ(a.SendPendingReceipts(now), kNeverDue);
}

TEST_F(AssemblyTest, RepeatsOfOnePacketCountOnceTowardsTheNextReport) {
  const uint16_t req = QueueRequest();
  const std::vector<uint8_t> reply = Pattern(7 * kPayload - 5, 3);
  const auto packet = [&](uint32_t i) { return Packet('A', kPeer, 9, i, reply, req); };
  // Packet 3, then nine copies of it: two counted, no report.
  for (int k = 0; k < 10; ++k) EXPECT_EQ(Feed(packet(3)), 1) << k;
  EXPECT_TRUE(Receipts().empty());
  EXPECT_EQ(Feed(packet(0)), 1);
  EXPECT_EQ(Feed(packet(0)), 1);  // a repeat of another packet counts
  EXPECT_TRUE(Receipts().empty());
  EXPECT_EQ(Feed(packet(1)), 1);  // the fifth
  std::vector<Sent> r = Receipts();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].ref, 9);
  EXPECT_EQ(r[0].hex, "54 01 00 00 00 52 03 00 00 00 03 00 00 00");
  // The count starts again after a report, and so do the noted repeats.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(Feed(packet(3)), 1);
  EXPECT_EQ(Receipts().size(), 1u);
  WithEntry(MakeBlockKey(kPeer, 9), [](TBlockRec* e) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Outstanding, 4u);
    EXPECT_EQ(e->SinceReport, 4);
    EXPECT_EQ(e->CountedSinceReport, 1);
  });
  EXPECT_TRUE(rec_.blocks.empty());
}

TEST_F(AssemblyTest, LongReportIsAssembledButNeverAcknowledged) {
  // A run list of many gaps can take several packets; reports get no
  // receipts, neither every fifth packet nor at the end.
  const std::vector<uint8_t> report = Pattern(5 * kPayload + 40, 12);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(Feed(Packet('N', kPeer, 81, 2, report, 6)), 1);
  for (uint32_t i : {0, 1, 3, 4}) EXPECT_EQ(Feed(Packet('N', kPeer, 81, i, report, 6)), 1);
  EXPECT_EQ(Feed(Packet('N', kPeer, 81, 5, report, 6)), 2);
  EXPECT_TRUE(SendQueue().empty());
  ASSERT_EQ(rec_.blocks.size(), 1u);
  EXPECT_EQ(rec_.blocks[0].kind, 'N');
  EXPECT_EQ(rec_.blocks[0].ref_block_no, 6);
  EXPECT_EQ(rec_.blocks[0].data, report);
}

TEST_F(AssemblyTest, ReplyPacketForARequestEntryOfTheSameKeyIsDropped) {
  const uint16_t req = QueueRequest();
  const std::vector<uint8_t> q = Pattern(2 * kPayloadQ + 10, 4);
  const std::vector<uint8_t> a = Pattern(2 * kPayload + 10, 5);
  const uint32_t key = MakeBlockKey(kPeer, 20);
  EXPECT_EQ(Feed(Packet('Q', kPeer, 20, 0, q)), 1);
  WithEntry(key, [](TBlockRec* e) {
    ASSERT_NE(e, nullptr);
    e->ActivityTime = 1234;
  });
  EXPECT_EQ(Feed(Packet('A', kPeer, 20, 1, a, req)), -1);
  WithEntry(key, [](TBlockRec* e) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e->Status), e->PacketCount), "YNN");
    EXPECT_EQ(e->SinceReport, 1);
    EXPECT_EQ(e->ActivityTime, 1234u);
  });
  // The stray packet did not take the waiting request off either.
  size_t requests = 0;
  for (const Sent& s : SendQueue()) requests += s.kind == 'Q';
  EXPECT_EQ(requests, 1u);
  EXPECT_EQ(Feed(Packet('Q', kPeer, 20, 1, q)), 1);
  EXPECT_EQ(Feed(Packet('Q', kPeer, 20, 2, q)), 2);
  ASSERT_EQ(rec_.blocks.size(), 1u);
  EXPECT_EQ(rec_.blocks[0].data, q);
}

TEST_F(AssemblyTest, ReplyWhoseRequestIsNotWaitingOpensNothing) {
  // Under the reply's reference waits nothing at first, then only another
  // reply of this side (same key, kind 'A'): neither is a request to answer.
  const std::vector<uint8_t> reply = Pattern(3 * kPayload, 6);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    uint16_t ref = 30;
    if (round == 1) {
      ref = peer_->NextBlockNo;
      const uint8_t own[] = {1, 2, 3};
      ASSERT_EQ(node_->send.SendBlock(own, sizeof own, *peer_, 0, 'A', 1000, 5), 1);
    }
    for (uint32_t i = 0; i < 3; ++i)
      EXPECT_EQ(Feed(Packet('A', kPeer, 11, i, reply, ref)), kRefused);
    EXPECT_EQ(Entries(), 0u);
    EXPECT_TRUE(Receipts().empty());
    EXPECT_TRUE(rec_.blocks.empty());
    if (round == 1) {
      const std::vector<Sent> sent = SendQueue();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].kind, 'A');
    }
  }
}

TEST_F(AssemblyTest, HugeClaimedSizeIsRefusedOrNeverWrittenOutside) {
  // A header may claim any Size. Either the memory is not had (refused, as
  // on a 32-bit build), or the entry takes only packets of exactly their
  // share; under ASan a write past Data would show here. The peer's bound
  // is raised as far as the key allows, which is above the claim.
  node_->ctx.limits.max_assembly_mib = kMaxAssemblyMiB;
  const uint32_t size = 0xFFFFFFF0u;
  const uint64_t count = (uint64_t{size} + kPayloadQ - 1) / kPayloadQ;
  const uint32_t last = static_cast<uint32_t>(count - 1);
  const uint32_t tail = static_cast<uint32_t>(size - uint64_t{last} * kPayloadQ);
  std::vector<uint8_t> full(kPayloadQ, 0xA5);
  const int first = Feed(RawPacket('Q', kPeer, 50, 0, size, 0, full.data(), kPayloadQ));
  RecordProperty("allocated", first == kRefused ? "no" : "yes");
  if (first == kRefused) {
    EXPECT_EQ(Entries(), 0u);
    EXPECT_TRUE(Receipts().empty());
    return;
  }
  EXPECT_EQ(first, 1);
  EXPECT_EQ(Feed(RawPacket('Q', kPeer, 50, last, size, 0, full.data(), kPayloadQ)), -1);
  EXPECT_EQ(Feed(RawPacket('Q', kPeer, 50, last + 1, size, 0, full.data(), tail)), -1);
  EXPECT_EQ(Feed(RawPacket('Q', kPeer, 50, last, size, 0, full.data(), tail)), 1);
  WithEntry(MakeBlockKey(kPeer, 50), [&](TBlockRec* e) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->PacketCount, count);
    EXPECT_EQ(e->Outstanding, count - 2);
    EXPECT_EQ(e->Data[size - 1], 0xA5);
  });
  ASSERT_TRUE(node_->assembly.Lock());
  TMonoNode<TBlockRec>* prev = nullptr;
  TMonoNode<TBlockRec>* n = node_->assembly.Find(MakeBlockKey(kPeer, 50), &prev);
  ASSERT_NE(n, nullptr);
  node_->assembly.RemoveAssembly(n, prev);
  node_->assembly.Unlock();
  EXPECT_EQ(Entries(), 0u);
}

TEST_F(AssemblyTest, APeersClaimsComeBackWhenItsBlocksCompleteOrStall) {
  node_->ctx.limits.max_assembly_mib = 1;
  const std::vector<uint8_t> big = Pattern(600 * 1000, 4);  // 596 packets
  const auto claimed = [&] {
    EXPECT_TRUE(node_->assembly.Lock());
    const uint64_t c = node_->assembly.claimed_by(*peer_);
    node_->assembly.Unlock();
    return c;
  };
  EXPECT_EQ(Feed(Packet('Q', kPeer, 80, 0, big)), 1);
  EXPECT_EQ(claimed(), big.size());
  // A second one passes the bound: refused at each of its packets, logged once.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(Feed(Packet('Q', kPeer, 82, i, big)), kRefused);
  EXPECT_EQ(Entries(), 1u);
  EXPECT_EQ(Occurrences(log_->Bytes(), "MaxAssemblyMiB"), 1u);
  // Many blocks refused in a burst write a few lines a second, not one each.
  for (uint16_t b = 0; b < 40; ++b)
    EXPECT_EQ(Feed(Packet('Q', kPeer, static_cast<uint16_t>(200 + 2 * b), 0, big)), kRefused);
  EXPECT_LE(Occurrences(log_->Bytes(), "MaxAssemblyMiB"), EntryLimiter::kPerWindow + 1);
  // The first completes: the second may open.
  const uint32_t n = PacketCount(static_cast<uint32_t>(big.size()), 'Q');
  for (uint32_t i = 1; i + 1 < n; ++i) ASSERT_EQ(Feed(Packet('Q', kPeer, 80, i, big)), 1) << i;
  EXPECT_EQ(Feed(Packet('Q', kPeer, 80, n - 1, big)), 2);
  EXPECT_EQ(claimed(), 0u);
  EXPECT_EQ(Feed(Packet('Q', kPeer, 82, 0, big)), 1);
  EXPECT_EQ(claimed(), big.size());
  // It stalls: the walk takes it off, and its claim with it.
  WithEntry(MakeBlockKey(kPeer, 82),
            [&](TBlockRec* e) { e->ActivityTime = node_->ctx.Now() - kTimeout - 5000; });
  node_->assembly.TimeoutWalk();
  EXPECT_EQ(Entries(), 0u);
  EXPECT_EQ(claimed(), 0u);
  EXPECT_EQ(Feed(Packet('Q', kPeer, 84, 0, big)), 1);
}

// --- time-outs ---------------------------------------------------------------

TEST_F(AssemblyTest, TimeoutCheckRemovesOnlyPastTheLimit) {
  const uint16_t req = QueueRequest();
  EXPECT_EQ(Feed(Packet('A', kPeer, 61, 0, Pattern(3 * kPayload, 7), req)), 1);
  EXPECT_EQ(Feed(Packet('Q', kPeer, 62, 0, Pattern(3 * kPayloadQ, 8), 0)), 1);
  // Also across the 32-bit wrap of the tick count.
  for (uint32_t at : {1000u, 0xFFFFFFFFu - 100}) {
    SCOPED_TRACE(at);
    rec_.failures.clear();
    for (uint16_t block : {61, 62}) {
      WithEntry(MakeBlockKey(kPeer, block), [&](TBlockRec* e) {
        ASSERT_NE(e, nullptr);
        e->ActivityTime = at;
        EXPECT_EQ(node_->assembly.AssemblyTimeoutCheck(*e, at + kTimeout), 0);
      });
    }
    EXPECT_TRUE(rec_.failures.empty());
    for (uint16_t block : {61, 62}) {
      WithEntry(MakeBlockKey(kPeer, block), [&](TBlockRec* e) {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(node_->assembly.AssemblyTimeoutCheck(*e, at + kTimeout + 1), 1);
      });
    }
    // Only the reply's client waits for anything.
    ASSERT_EQ(rec_.failures.size(), 1u);
    EXPECT_EQ(rec_.failures[0].first, MakeBlockKey(kPeer, 61));
    EXPECT_EQ(rec_.failures[0].second, -12);
  }
}

TEST_F(AssemblyTest, IdleWalkDropsStalledBlocksAndTellsTheReplysClient) {
  node_->ctx.log.SetSwitches(false, true, true);
  node_->assembly.SetDispatcher(&node_->receiver);  // the real path to the receive queue
  const uint16_t req1 = QueueRequest();
  const uint16_t req2 = QueueRequest();
  EXPECT_EQ(Feed(Packet('A', kPeer, 71, 0, Pattern(3 * kPayload, 9), req1)), 1);
  EXPECT_EQ(Feed(Packet('A', kPeer, 73, 1, Pattern(3 * kPayload, 10), req2)), 1);
  EXPECT_EQ(Feed(Packet('Q', kPeer, 74, 2, Pattern(3 * kPayloadQ, 11), 0)), 1);
  // 71 and 74 stalled well past the limit; 73 is half-way there. Real time
  // passing during the test only makes the stalled ones older.
  const uint32_t now = node_->ctx.Now();
  WithEntry(MakeBlockKey(kPeer, 71),
            [&](TBlockRec* e) { e->ActivityTime = now - kTimeout - 5000; });
  WithEntry(MakeBlockKey(kPeer, 73), [&](TBlockRec* e) { e->ActivityTime = now - kTimeout / 2; });
  WithEntry(MakeBlockKey(kPeer, 74),
            [&](TBlockRec* e) { e->ActivityTime = now - kTimeout - 5000; });
  node_->assembly.TimeoutWalk();

  EXPECT_EQ(Entries(), 1u);
  WithEntry(MakeBlockKey(kPeer, 73), [](TBlockRec* e) { EXPECT_NE(e, nullptr); });
  TAnswer r{reinterpret_cast<uint8_t*>(1), 99, 0};
  EXPECT_EQ(node_->recv.TakeReply(r), -12);
  EXPECT_EQ(r.Status, -12);
  EXPECT_EQ(r.Data, nullptr);
  EXPECT_EQ(r.Size, 0u);
  // The stalled request left nothing behind.
  EXPECT_EQ(node_->recv.TakeReply(r), -1);
  EXPECT_EQ(r.Status, -5);
  // The failure entry carries the stalled entry's key.
  const std::string log = log_->Bytes();
  EXPECT_NE(log.find(Cp1251("ДвОП ") + std::to_string(MakeBlockKey(kPeer, 71)) + " -12 0 "),
            std::string::npos);
  for (uint16_t block : {71, 74}) {
    const std::string key = std::to_string(MakeBlockKey(kPeer, block));
    EXPECT_EQ(Occurrences(log, Cp1251("Таймаут в оч. сборки блок Id ") + key + " "), 1u);
    EXPECT_EQ(Occurrences(log, Cp1251("УиОС ") + key + " "), 1u);
  }
  EXPECT_EQ(Occurrences(log, Cp1251("Таймаут в оч. сборки блок Id ")), 2u);
}

}  // namespace
}  // namespace blockwire::testing

// What a sender can make a running server hold or send, by crafted datagrams
// on loopback: the blocks a registered peer claims stay within its bound,
// a packet of a block that completed is answered and opens nothing, and a
// peer that has not registered draws no more report bytes than it sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "node_fixture.h"
#include "raw_wire.h"

namespace blockwire::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// A server with a raw socket: registered under kRawId, or a stranger.
class Claims : public ::testing::Test {
 protected:
  void Start(bool registered) {
    ASSERT_TRUE(raw_.ok());
    w_.server_wire.Decide([this](const uint8_t* d, uint32_t n) {
      Count(d, n);
      return TapDecision{};
    });
    w_.Start();
    if (HasFatalFailure() || !registered) return;
    PeerRef p = server().peers.NewPeer("127.0.0.1", raw_port(), kRawId);
    ASSERT_TRUE(p);
    ASSERT_EQ(server().peers.AddPeer(p), 1);
  }

  Node& server() { return w_.server(); }
  uint16_t raw_port() { return w_.pair.ports().port(12); }
  // Paced: the server's socket buffer never overflows, so what was sent
  // arrived.
  void FromRaw(const Bytes& d) {
    ASSERT_TRUE(raw_.SendTo(w_.server_port(), d));
    sent_bytes_ += d.size();
    if (++sent_ % 5 == 0) std::this_thread::sleep_for(1ms);
  }
  // A request of the raw peer after the datagrams under test: once it is
  // delivered and acknowledged, they have all been read and answered.
  void Sentinel(uint16_t block) {
    ASSERT_TRUE(raw_.SendTo(w_.server_port(),
                            Datagram(kKindRequest, kRawId, block, 0, 6, BytesOf("Qsent."))));
    ASSERT_TRUE(AwaitSentinel(w_.pair.delivered, w_.server_wire, block));
  }
  // Waits until the server has sent nothing for a while.
  void AwaitQuiet() {
    size_t last = SIZE_MAX;
    for (int k = 0; k < 200; ++k) {
      std::this_thread::sleep_for(100ms);
      const size_t now = Snapshot().datagrams;
      if (now == last) return;
      last = now;
    }
    ADD_FAILURE() << "the server did not fall quiet";
  }

  struct Reports {
    size_t datagrams = 0;
    uint64_t bytes = 0;  // receipt datagrams, headers included
    size_t blocks = 0;   // distinct reports (a long one takes several datagrams)
    size_t complete = 0;
  };
  Reports Snapshot() {
    std::lock_guard<std::mutex> g(m_);
    return reports_;
  }

  // The entries of the assembly queue, their claims summed.
  struct Held {
    size_t entries = 0;
    uint64_t claimed = 0;
  };
  Held Assembly() {
    Held h;
    ForEachIn(server().assembly.list(), [&](const TBlockRec& e) {
      ++h.entries;
      h.claimed += e.Size;
    });
    return h;
  }

  void Count(const uint8_t* d, uint32_t n) {
    if (n < kHeader || d[kOffKind] != kKindReceipt) return;
    std::lock_guard<std::mutex> g(m_);
    ++reports_.datagrams;
    reports_.bytes += n;
    if (report_blocks_.insert(GetU16(d + kOffBlockNo)).second) ++reports_.blocks;
    if (n == kHeader + 1 && d[kHeader] == 'O') ++reports_.complete;
  }

  // Declared before the pair: its send thread counts into them until it stops.
  std::mutex m_;
  Reports reports_;
  std::set<uint16_t> report_blocks_;

  WiredPair w_;
  RawSocket raw_{kLoopbackV4, w_.pair.ports().port(12)};
  uint64_t sent_bytes_ = 0;
  uint32_t sent_ = 0;
};

// First packets of blocks that each claim 4 GiB, then of blocks of 100 MiB:
// none of the 4 GiB ones is held, and the 100 MiB ones only up to the
// peer's bound (256 MiB by default). The peer's honest request still goes
// through, and the refusals are in the log under the key's name.
TEST_F(Claims, ARegisteredPeersClaimsStayWithinItsBound) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  const Bytes first = Pattern(kMaxPayloadQ, 4);
  uint16_t block = 100;
  for (int k = 0; k < 40; ++k, block += 2)
    ASSERT_NO_FATAL_FAILURE(FromRaw(Datagram(kKindRequest, kRawId, block, 0, 0xFFFFFFFFu, first)));
  for (int k = 0; k < 5; ++k, block += 2)
    ASSERT_NO_FATAL_FAILURE(FromRaw(
        Datagram(kKindRequest, kRawId, block, 0, static_cast<uint32_t>(100 * kMiB), first)));
  ASSERT_NO_FATAL_FAILURE(Sentinel(block));
  block += 2;
  const Held h = Assembly();
  EXPECT_EQ(h.entries, 2u);
  EXPECT_EQ(h.claimed, 200 * kMiB);
  EXPECT_LE(h.claimed, 256 * kMiB);
  EXPECT_NE(w_.pair.server_log().Bytes().find("MaxAssemblyMiB"), std::string::npos);

  Bytes body = Pattern(2500, 7);
  body[0] = 'Q';
  for (const Bytes& d : Packets(kKindRequest, kRawId, block, body))
    ASSERT_NO_FATAL_FAILURE(FromRaw(d));
  ASSERT_TRUE(AwaitCompleteReceipt(raw_, block));
  ASSERT_TRUE(w_.pair.delivered.WaitFor(2));
  EXPECT_EQ(w_.pair.delivered.last().data, Bytes(body.begin() + 1, body.end()));
}

// A packet that comes after its block completed is answered with the
// complete receipt, once per pass of its sender, and opens no entry; the
// block is not delivered again. After a stranger's request from the same
// address (a client registering anew, which numbers its blocks from the
// start again) the same key is a new block.
TEST_F(Claims, ALatePacketOfACompletedBlockIsAnsweredAndOpensNothing) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  Bytes body = Pattern(2500, 8);
  body[0] = 'Q';
  const std::vector<Bytes> packets = Packets(kKindRequest, kRawId, 300, body);
  ASSERT_EQ(packets.size(), 3u);
  for (const Bytes& d : packets) ASSERT_NO_FATAL_FAILURE(FromRaw(d));
  ASSERT_TRUE(AwaitCompleteReceipt(raw_, 300));
  ASSERT_TRUE(w_.pair.delivered.WaitFor(1));

  ASSERT_NO_FATAL_FAILURE(FromRaw(packets[1]));
  EXPECT_TRUE(AwaitCompleteReceipt(raw_, 300, 5s)) << "the late packet got no complete receipt";
  // The whole block once more: one complete receipt for its three packets.
  for (const Bytes& d : packets) ASSERT_NO_FATAL_FAILURE(FromRaw(d));
  ASSERT_NO_FATAL_FAILURE(Sentinel(302));
  EXPECT_EQ(Assembly().entries, 0u);
  EXPECT_EQ(w_.server_wire.CompleteReceipts(300), 3u);
  EXPECT_EQ(w_.server_wire.Receipts(300), 3u) << "a late packet drew a run report";
  EXPECT_EQ(DeliveredBlocks(w_.pair.delivered), (std::vector<uint16_t>{300, 302}));

  // A registration without a peer id from the raw socket's address: the
  // server opens a provisional peer for it.
  ASSERT_NO_FATAL_FAILURE(FromRaw(Datagram(kKindRequest, 0, 0, 0, 12, BytesOf("Rregistering"))));
  ASSERT_TRUE(WaitUntil([&] { return PeerCount(server()) == 3; }));
  ASSERT_NO_FATAL_FAILURE(FromRaw(packets[0]));
  ASSERT_NO_FATAL_FAILURE(Sentinel(304));
  EXPECT_EQ(Assembly().entries, 1u) << "the block of a client registered anew was taken as late";
  EXPECT_EQ(w_.server_wire.CompleteReceipts(300), 3u);
}

// A stranger opens a 32 MiB request and sends every other packet of its
// first part, so that each report lists hundreds of runs, then repeats of
// one packet, then repeats going round the packets it sent. Each report
// takes no more bytes than the stranger's packets brought since the last
// one, plus one datagram; repeats of one packet draw none.
TEST_F(Claims, AStrangerDrawsNoMoreReportBytesThanItSent) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  constexpr uint32_t kSize = 32u << 20;
  constexpr uint32_t kHeld = 2000;
  const Bytes part = Pattern(kMaxPayloadQ, 6);
  auto packet = [&](uint32_t i) { return Datagram(kKindRequest, 0, 40, i, kSize, part); };

  for (uint32_t k = 0; k < kHeld; ++k) ASSERT_NO_FATAL_FAILURE(FromRaw(packet(2 * k)));
  ASSERT_NO_FATAL_FAILURE(AwaitQuiet());
  const Reports fresh = Snapshot();
  const uint64_t fresh_in = sent_bytes_;
  EXPECT_GT(fresh.blocks, 0u);
  EXPECT_LE(fresh.bytes, fresh_in + fresh.blocks * kDatagramSize);
  EXPECT_EQ(Assembly().entries, 1u);

  for (int k = 0; k < 100; ++k) ASSERT_NO_FATAL_FAILURE(FromRaw(packet(0)));
  ASSERT_NO_FATAL_FAILURE(AwaitQuiet());
  const Reports one = Snapshot();
  EXPECT_LE(one.blocks - fresh.blocks, 1u) << "repeats of one packet drew reports";

  for (uint32_t k = 0; k < 500; ++k) ASSERT_NO_FATAL_FAILURE(FromRaw(packet(2 * (k % kHeld))));
  ASSERT_NO_FATAL_FAILURE(AwaitQuiet());
  const Reports all = Snapshot();
  EXPECT_GT(all.blocks, one.blocks) << "repeats of held packets drew no report at all";
  EXPECT_LE(all.bytes, sent_bytes_ + all.blocks * kDatagramSize);
  EXPECT_EQ(all.complete, 0u);
}

}  // namespace
}  // namespace blockwire::testing

// Storing a packet into its block and what the assembly queue does next,
// and the strangers' budget: plain functions over a record, with no queue,
// socket or thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"
#include "records.h"
#include "transport/assembly.h"

namespace blockwire::testing {
namespace {

constexpr uint32_t kPayloadQ = kMaxPayloadQ;
constexpr uint32_t kPayload = kMaxPayload;
uint32_t PayloadOf(char kind) { return MaxPayload(kind); }

// A reply of three packets: 1005 + 1005 + 10 bytes. Packets named in
// `before` are stored first at tick 100, then the packet under test comes at
// tick 200.
constexpr uint32_t kThreeSize = 2 * kPayload + 10;

struct StoreCase {
  const char* name;
  std::vector<uint32_t> before;
  char kind;
  uint32_t index;
  uint32_t len;
  StoreResult result;
  uint32_t activity;
  uint16_t since;
  const char* status;
};

class StorePacketDataTable : public ::testing::TestWithParam<StoreCase> {};

TEST_P(StorePacketDataTable, StoresCountsOrRejects) {
  const StoreCase& c = GetParam();
  TBlockRec* e = NewBlockRec(MakeBlockKey(7, 1), 1, 0, 'A', kThreeSize, 0, nullptr, 5);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->PacketCount, 3u);
  std::vector<std::vector<uint8_t>> stored(3);
  for (uint32_t i : c.before) {
    stored[i].assign(PayloadOf('A') * (i + 1) <= kThreeSize ? PayloadOf('A') : 10,
                     static_cast<uint8_t>(0x10 + i));
    ASSERT_NE(
        StorePacketData(*e, 'A', i, stored[i].data(), static_cast<uint32_t>(stored[i].size()), 100),
        StoreResult::kRejected);
  }
  const uint32_t outstanding_before = e->Outstanding;
  // Exactly len bytes, so that reading past the payload shows under ASan too.
  std::vector<uint8_t> payload(c.len, 0xEE);
  EXPECT_EQ(StorePacketData(*e, c.kind, c.index, payload.data(), c.len, 200), c.result);
  EXPECT_EQ(e->ActivityTime, c.activity);
  EXPECT_EQ(e->SinceReport, c.since);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(e->Status), 3), c.status);
  const bool took = c.result == StoreResult::kStored || c.result == StoreResult::kCompleted;
  EXPECT_EQ(e->Outstanding, outstanding_before - (took ? 1 : 0));
  // Whatever came before at that place is still there unless this packet
  // was taken.
  for (uint32_t i = 0; i < 3; ++i) {
    const uint8_t* at = e->Data + i * PayloadOf('A');
    if (took && i == c.index) {
      EXPECT_EQ(Hex(at, c.len), Hex(payload.data(), c.len)) << "packet " << i;
    } else if (!stored[i].empty()) {
      EXPECT_EQ(Hex(at, stored[i].size()), Hex(stored[i].data(), stored[i].size()))
          << "packet " << i;
    }
  }
  FreeBlockRec(e);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StorePacketDataTable,
    ::testing::Values(
        // Another kind under the same key is not this block's: not even its
        // activity time moves.
        StoreCase{"KindDiffers", {0}, 'Q', 1, 1005, StoreResult::kRejected, 100, 1, "YNN"},
        StoreCase{"KindDiffersUntouched", {}, 'N', 0, 1005, StoreResult::kRejected, 0, 0, "NNN"},
        // The right kind with a wrong index still shows the sender is alive.
        StoreCase{"IndexAtCount", {0}, 'A', 3, 10, StoreResult::kRejected, 200, 1, "YNN"},
        StoreCase{
            "IndexFarBeyond", {0}, 'A', 0xFFFFFFFFu, 10, StoreResult::kRejected, 200, 1, "YNN"},
        // A payload that is not exactly the packet's share is neither stored
        // nor counted towards the next receipt.
        StoreCase{"ShortPayload", {0}, 'A', 1, 1004, StoreResult::kRejected, 200, 1, "YNN"},
        StoreCase{"EmptyPayload", {0}, 'A', 1, 0, StoreResult::kRejected, 200, 1, "YNN"},
        StoreCase{"LastPacketOneByteLong", {0}, 'A', 2, 11, StoreResult::kRejected, 200, 1, "YNN"},
        StoreCase{"LastPacketFullLength", {0}, 'A', 2, 1005, StoreResult::kRejected, 200, 1, "YNN"},
        StoreCase{"LastPacketShort", {0}, 'A', 2, 9, StoreResult::kRejected, 200, 1, "YNN"},
        StoreCase{
            "ShortRepeatNotCounted", {0, 1}, 'A', 1, 1000, StoreResult::kRejected, 200, 2, "YYN"},
        StoreCase{"NewPacket", {0}, 'A', 2, 10, StoreResult::kStored, 200, 2, "YNY"},
        // A repeat counts towards the next receipt but never overwrites.
        StoreCase{"Repeat", {0, 1}, 'A', 1, 1005, StoreResult::kRepeat, 200, 3, "YYN"},
        StoreCase{"LastMissing", {0, 2}, 'A', 1, 1005, StoreResult::kCompleted, 200, 3, "YYY"}),
    [](const ::testing::TestParamInfo<StoreCase>& i) { return std::string(i.param.name); });

struct OrderCase {
  char kind;
  uint32_t size;
};

class StoreOutOfOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(StoreOutOfOrder, Packets201AssembleInByteOrder) {
  const OrderCase c = GetParam();
  const std::vector<uint8_t> bytes = Pattern(c.size, c.size);
  TBlockRec* e = NewBlockRec(MakeBlockKey(3, 10), 10, 0, c.kind, c.size, 0, nullptr, 5);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->PacketCount, 3u);
  const StoreResult expected[] = {StoreResult::kStored, StoreResult::kStored,
                                  StoreResult::kCompleted};
  const uint32_t order[] = {2, 0, 1};
  for (int k = 0; k < 3; ++k) {
    const uint32_t i = order[k];
    const size_t start = static_cast<size_t>(i) * PayloadOf(c.kind);
    const uint32_t len =
        static_cast<uint32_t>(std::min<size_t>(PayloadOf(c.kind), bytes.size() - start));
    EXPECT_EQ(StorePacketData(*e, c.kind, i, bytes.data() + start, len, 5), expected[k]) << i;
  }
  EXPECT_EQ(e->Outstanding, 0u);
  EXPECT_EQ(std::vector<uint8_t>(e->Data, e->Data + c.size), bytes);
  FreeBlockRec(e);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoreOutOfOrder,
                         ::testing::Values(OrderCase{'Q', 2 * kPayloadQ + 3},  // 1007-byte cut
                                           OrderCase{'A', 3 * kPayload},       // last one full
                                           OrderCase{'N', 2 * kPayload + 1}),
                         [](const ::testing::TestParamInfo<OrderCase>& i) {
                           return std::string(1, i.param.kind);
                         });

TEST(AfterStore, ReportsAfterEachBurstOfPacketsAndCompletesOnTheLast) {
  PeerRef peer = LonePeer();
  struct Case {
    char kind;
    StoreResult stored;
    uint16_t counted;  // packets counted since the last report, this one included
    PacketStep step;
  };
  const Case cases[] = {
      {'A', StoreResult::kRejected, 5, PacketStep::kRejected},
      {'A', StoreResult::kStored, 4, PacketStep::kWait},
      {'A', StoreResult::kStored, 5, PacketStep::kReport},
      {'Q', StoreResult::kRepeat, 5, PacketStep::kReport},  // a repeat that counted
      {'A', StoreResult::kCompleted, 3, PacketStep::kCompleted},
      // Reports are never acknowledged, however many packets came.
      {'N', StoreResult::kStored, 9, PacketStep::kWait},
      {'R', StoreResult::kRepeat, 5, PacketStep::kWait},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.kind) + " counted " + std::to_string(c.counted));
    Record e = MakeRecord(*peer, c.kind, 8);
    ASSERT_TRUE(e);
    e->CountedSinceReport = c.counted;
    EXPECT_EQ(AfterStore(c.stored, *e), c.step);
  }
}

// A sequence of packets into a 12-packet reply, a report taken whenever one
// is due: how many reports the sequence draws, and the counts left after it.
// New packets count; a repeat of a held packet counts once until the next
// report, so repeating one packet draws nothing, while repeating the packets
// a lost report confirmed (as a sender that never saw it does) still draws
// the next report.
struct CountCase {
  const char* name;
  std::vector<uint32_t> indices;
  uint32_t reports;
  uint16_t counted;  // after the sequence
  uint16_t since;    // every stored or repeated packet since the last report
};

class ReportCounting : public ::testing::TestWithParam<CountCase> {};

TEST_P(ReportCounting, NewPacketsAndFirstRepeatsCount) {
  const CountCase& c = GetParam();
  PeerRef peer = LonePeer();
  Record e = MakeRecord(*peer, 'A', 12);
  ASSERT_TRUE(e);
  const std::vector<uint8_t> payload(kPayload, 0x5A);
  uint32_t reports = 0;
  for (uint32_t i : c.indices) {
    const StoreResult r = StorePacketData(*e, 'A', i, payload.data(), kPayload, 1);
    ASSERT_NE(r, StoreResult::kRejected) << i;
    if (AfterStore(r, *e) == PacketStep::kReport) {
      ++reports;
      StartReportCount(*e);
    }
  }
  EXPECT_EQ(reports, c.reports);
  EXPECT_EQ(e->CountedSinceReport, c.counted);
  EXPECT_EQ(e->SinceReport, c.since);
}

std::vector<uint32_t> Times(uint32_t index, uint32_t n) { return std::vector<uint32_t>(n, index); }
std::vector<uint32_t> Then(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ReportCounting,
    ::testing::Values(
        // The letter of the protocol: a report after every fifth new packet.
        CountCase{"NewPacketsOnly", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 2, 1, 1},
        // One packet a hundred times: new once, repeated once.
        CountCase{"OnePacketAgainAndAgain", Times(0, 100), 0, 2, 100},
        CountCase{"NewPacketsAmongRepeats", Then(Times(3, 50), {0, 1}), 0, 4, 52},
        // The repeat that made the fifth count brings the report; its
        // further copies count once more after it.
        CountCase{"FourNewThenRepeats", Then({0, 1, 2, 3}, Times(2, 40)), 1, 1, 39},
        // After the report that the sender did not see, it sends the same
        // five packets again: each counts once, so the report comes again.
        CountCase{"ResentBurstAfterALostReport", {0, 1, 2, 3, 4, 0, 1, 2, 3, 4}, 2, 0, 0},
        // A repeat counts again once a report went.
        CountCase{"RepeatAfterAReport", Then({0, 1, 2, 3, 4}, Times(0, 7)), 1, 1, 7}),
    [](const ::testing::TestParamInfo<CountCase>& i) { return std::string(i.param.name); });

TEST(ReportCounting, RepeatsBeyondTheNotedOnesStillCount) {
  // A report held back (a stranger's, for its size) leaves the noted
  // repeats full; what comes then counts rather than being lost track of.
  PeerRef peer = LonePeer();
  Record e = MakeRecord(*peer, 'A', 12);
  ASSERT_TRUE(e);
  for (uint32_t i = 0; i < kBurst; ++i) EXPECT_TRUE(NoteRepeat(*e, i)) << i;
  EXPECT_FALSE(NoteRepeat(*e, 0));
  EXPECT_FALSE(NoteRepeat(*e, kBurst - 1));
  EXPECT_TRUE(NoteRepeat(*e, kBurst));
  EXPECT_TRUE(NoteRepeat(*e, kBurst));
  StartReportCount(*e);
  EXPECT_TRUE(NoteRepeat(*e, 0));
}

TEST(ReportCounting, BytesOfAcceptedPacketsAreCountedUntilTheReport) {
  PeerRef peer = LonePeer();
  const uint32_t size = 2 * kPayloadQ + 10;
  TBlockRec* e = NewBlockRec(MakeBlockKey(7, 2), 2, 0, 'Q', size, 0, peer.get(), 5);
  ASSERT_NE(e, nullptr);
  const std::vector<uint8_t> full(kPayloadQ, 1), last(10, 2);
  ASSERT_EQ(StorePacketData(*e, 'Q', 0, full.data(), kPayloadQ, 1), StoreResult::kStored);
  ASSERT_EQ(StorePacketData(*e, 'Q', 0, full.data(), kPayloadQ, 1), StoreResult::kRepeat);
  // Rejected: neither counted nor paid for.
  ASSERT_EQ(StorePacketData(*e, 'Q', 1, last.data(), 10, 1), StoreResult::kRejected);
  ASSERT_EQ(StorePacketData(*e, 'Q', 2, last.data(), 10, 1), StoreResult::kStored);
  EXPECT_EQ(e->BytesSinceReport, 2 * kDatagramSize + kHeaderQ + 10);
  StartReportCount(*e);
  EXPECT_EQ(e->BytesSinceReport, 0u);
  FreeBlockRec(e);
}

// What a due report may take on the wire: bounded by what a stranger's
// packets brought, plus one datagram; anything for a registered peer. A
// report held back is built again only once the allowance reaches its need.
TEST(ReportAllowance, AStrangerIsSentNoMoreThanItSent) {
  PeerRef peer = LonePeer('N');
  Record e = MakeRecord(*peer, 'Q', 20);
  ASSERT_TRUE(e);
  e->BytesSinceReport = 5 * kDatagramSize;
  EXPECT_EQ(ReportAllowance(*e, 'N'), 6u * kDatagramSize);
  EXPECT_EQ(ReportAllowance(*e, 'Y'), UINT64_MAX);
  EXPECT_EQ(ReportAllowance(*e, 'U'), UINT64_MAX);
  e->BytesSinceReport = 0xFFFFFFFFu;  // saturated: no wrap
  EXPECT_EQ(ReportAllowance(*e, 'N'), 0xFFFFFFFFull + kDatagramSize);

  e->BytesSinceReport = 5 * kDatagramSize;
  EXPECT_TRUE(ReportWorthBuilding(*e, ReportAllowance(*e, 'N')));
  e->ReportNeeds = 6 * kDatagramSize + 1;
  EXPECT_FALSE(ReportWorthBuilding(*e, ReportAllowance(*e, 'N')));
  EXPECT_TRUE(ReportWorthBuilding(*e, ReportAllowance(*e, 'Y')));
  e->BytesSinceReport += 1;
  EXPECT_TRUE(ReportWorthBuilding(*e, ReportAllowance(*e, 'N')));
}

TEST(StrangerBudget, RefusesAClaimThatWouldPassTheLimitAndTakesOneThatFits) {
  StrangerBudget b(3000);
  EXPECT_TRUE(b.Claim(1000));
  EXPECT_TRUE(b.Claim(2000));  // exactly at the limit
  EXPECT_FALSE(b.Claim(1));
  EXPECT_EQ(b.claimed(), 3000u);
  b.Release(2000);
  EXPECT_FALSE(b.Claim(2001));
  EXPECT_TRUE(b.Claim(2000));
  b.Clear();
  EXPECT_EQ(b.claimed(), 0u);
  // A header may claim any size: the largest does not wrap the sum round.
  EXPECT_TRUE(b.Claim(1));
  EXPECT_FALSE(b.Claim(0xFFFFFFFFu));
  EXPECT_EQ(b.claimed(), 1u);
  EXPECT_FALSE(StrangerBudget().Claim(0xFFFFFFFFu));  // the default limit is 64 MiB
}

TEST(AdmitBlock, BoundsOnePeersClaimsAndWhatTheAddressSpaceCanHold) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  constexpr uint64_t kBound = 256 * kMiB;
  // kMaxBlockClaim of a 64-bit and of a 32-bit build.
  constexpr uint64_t k64Bit = 0xFFFFFFFFu;
  constexpr uint64_t k32Bit = uint64_t{1} << 30;
  struct Case {
    const char* name;
    uint32_t size;
    uint64_t claimed;
    uint64_t max_block;
    Admission want;
  };
  const Case cases[] = {
      {"first block", 3000, 0, k64Bit, Admission::kAdmit},
      {"up to the bound", 56 * kMiB, 200 * kMiB, k64Bit, Admission::kAdmit},
      {"one byte past it", 56 * kMiB + 1, 200 * kMiB, k64Bit, Admission::kPeerFull},
      {"4 GiB claim", 0xFFFFFFFFu, 0, k64Bit, Admission::kPeerFull},
      {"full peer, small block", 2000, kBound, k64Bit, Admission::kPeerFull},
      {"1.9 GB on 32 bits", 1900000000u, 0, k32Bit, Admission::kTooLarge},
      {"1 GiB on 32 bits", 1u << 30, 0, k32Bit, Admission::kPeerFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AdmitBlock(c.size, c.claimed, kBound, c.max_block), c.want);
  }
  // Past the address space even under the largest bound a key can set.
  EXPECT_EQ(AdmitBlock(1900000000u, 0, uint64_t{kMaxAssemblyMiB} << 20, k32Bit),
            Admission::kTooLarge);
  EXPECT_EQ(AdmitBlock(0xFFFFFFFFu, 0, uint64_t{kMaxAssemblyMiB} << 20, k64Bit), Admission::kAdmit);
  if (sizeof(void*) < 8) {
    EXPECT_EQ(kMaxBlockClaim, k32Bit);
  } else {
    EXPECT_EQ(kMaxBlockClaim, k64Bit);
  }
}

TEST(PeerClaims, EachPeerHasItsOwnSumAndIsForgottenAtZero) {
  PeerRef a = LonePeer('Y', 3), b = LonePeer('Y', 3);  // one id, two records
  PeerClaims c;
  c.Add(a.get(), 1000);
  c.Add(a.get(), 0xFFFFFFFFu);
  c.Add(b.get(), 7);
  EXPECT_EQ(c.of(a.get()), 0xFFFFFFFFull + 1000);  // no wrap
  EXPECT_EQ(c.of(b.get()), 7u);
  EXPECT_EQ(c.peers(), 2u);
  c.Release(a.get(), 0xFFFFFFFFu);
  EXPECT_EQ(c.of(a.get()), 1000u);
  c.Release(a.get(), 1000);
  EXPECT_EQ(c.of(a.get()), 0u);
  EXPECT_EQ(c.peers(), 1u);
  c.Release(a.get(), 5);  // nothing claimed: nothing happens
  EXPECT_EQ(c.peers(), 1u);
  c.Clear();
  EXPECT_EQ(c.of(b.get()), 0u);
}

// --- completed blocks ----------------------------------------------------

constexpr uint32_t kKeep = 120000;

DatagramHeader Header(char kind, uint16_t peer, uint16_t block, uint32_t index, uint32_t size,
                      uint16_t ref = 0) {
  DatagramHeader h;
  h.Kind = kind;
  h.PeerId = peer;
  h.BlockNo = block;
  h.Key = MakeBlockKey(peer, block);
  h.Index = index;
  h.Size = size;
  h.RefBlockNo = kind == kKindRequest ? 0 : ref;
  return h;
}

// A completed request of `packets` packets of peer 7, block 40.
struct Completed {
  explicit Completed(uint32_t packets, char kind = 'Q', uint16_t ref = 0)
      : peer(LonePeer('Y', 7)),
        e(NewBlockRec(MakeBlockKey(7, 40), 40, ref, kind, (packets - 1) * MaxPayload(kind) + 9, 0,
                      peer.get(), 5)) {}
  ~Completed() { FreeBlockRec(e); }
  DatagramHeader Of(uint32_t index) const {
    return Header(e->Kind, 7, 40, index, e->Size, e->RefBlockNo);
  }
  uint32_t PayloadOf(uint32_t index) const { return PacketPayload(e->Size, e->Kind, index); }
  PeerRef peer;
  TBlockRec* e;
};

// The generation of the peer record the completed blocks are remembered for.
constexpr uint32_t kGen = 5;

TEST(CompletedBlocks, LatePacketsAreAnsweredOncePerPassAndStoreNothing) {
  struct Case {
    uint32_t packets;
    const char* steps;  // of ten late packets: A answer, q quiet
  };
  // A whole block of up to five packets sent again draws one answer, as its
  // first arrival did; a longer one, one in every five late packets.
  const Case cases[] = {{2, "AqAqAqAqAq"}, {3, "AqqAqqAqqA"}, {40, "AqqqqAqqqq"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packets);
    Completed b(c.packets);
    ASSERT_NE(b.e, nullptr);
    CompletedBlocks done;
    done.Remember(7, kGen, 0x0100007F, *b.e, 1000);
    std::string got;
    for (uint32_t k = 0; k < 10; ++k) {
      const uint32_t i = k % c.packets;
      const LateStep s = done.Late(b.Of(i), kGen, b.PayloadOf(i), 1000 + k, kKeep);
      got += s == LateStep::kAnswer ? 'A' : s == LateStep::kQuiet ? 'q' : 'n';
    }
    EXPECT_EQ(got, c.steps);
  }
}

TEST(CompletedBlocks, OnlyAnExactPacketOfTheSameBlockInTimeIsLate) {
  Completed b(3, 'A', 12);
  ASSERT_NE(b.e, nullptr);
  CompletedBlocks done;
  const uint32_t at = 0xFFFFFF00u;  // the tick wraps within the keep time
  done.Remember(7, kGen, 0x0100007F, *b.e, at);
  const uint32_t size = b.e->Size;
  struct Case {
    const char* name;
    DatagramHeader h;
    uint32_t payload;
    uint32_t now;
    LateStep want;
  };
  const Case cases[] = {
      {"exact packet", b.Of(1), kPayload, at + 10, LateStep::kAnswer},
      {"the last packet, at the keep time", b.Of(2), 9, at + kKeep, LateStep::kQuiet},
      {"after the keep time", b.Of(1), kPayload, at + kKeep + 1, LateStep::kNew},
      {"another size", Header('A', 7, 40, 1, size + 1, 12), kPayload, at + 1, LateStep::kNew},
      {"another kind", Header('N', 7, 40, 1, size, 12), kPayload, at + 1, LateStep::kNew},
      {"answers another request", Header('A', 7, 40, 1, size, 13), kPayload, at + 1,
       LateStep::kNew},
      {"another block", Header('A', 7, 42, 1, size, 12), kPayload, at + 1, LateStep::kNew},
      {"another peer", Header('A', 8, 40, 1, size, 12), kPayload, at + 1, LateStep::kNew},
      {"short payload", b.Of(1), kPayload - 1, at + 1, LateStep::kNew},
      {"index beyond the count", b.Of(3), 9, at + 1, LateStep::kNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(done.Late(c.h, kGen, c.payload, c.now, kKeep), c.want);
  }
}

TEST(CompletedBlocks, ReportsAreNeverAnswered) {
  Completed b(4, 'N', 5);
  ASSERT_NE(b.e, nullptr);
  CompletedBlocks done;
  done.Remember(7, kGen, 1, *b.e, 50);
  for (uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(done.Late(b.Of(i), kGen, b.PayloadOf(i), 60, kKeep), LateStep::kQuiet);
}

TEST(CompletedBlocks, KeepsTheLatestBlocksOfEachPeerForTheKeepTime) {
  CompletedBlocks done;
  PeerRef peer = LonePeer('Y', 7);
  const uint32_t size = 2 * kPayloadQ;
  std::vector<Record> blocks;
  for (uint16_t k = 0; k <= CompletedBlocks::kKept; ++k) {
    blocks.emplace_back(NewBlockRec(MakeBlockKey(7, 2 * k), 2 * k, 0, 'Q', size, 0, peer.get(), 5));
    ASSERT_TRUE(blocks.back());
    done.Remember(7, kGen, 1, *blocks.back(), 100 + k);
  }
  // The oldest went when the seventeenth came.
  EXPECT_EQ(done.Late(Header('Q', 7, 0, 0, size), kGen, kPayloadQ, 200, kKeep), LateStep::kNew);
  EXPECT_EQ(done.Late(Header('Q', 7, 2, 0, size), kGen, kPayloadQ, 200, kKeep), LateStep::kAnswer);
  EXPECT_EQ(done.Late(Header('Q', 7, 32, 0, size), kGen, kPayloadQ, 200, kKeep), LateStep::kAnswer);
  done.Remember(9, kGen, 2, *blocks.front(), 5000);
  EXPECT_EQ(done.peers(), 2u);
  // Peer 7's newest is 116 + kKeep old at this tick, peer 9's is younger.
  done.Prune(116 + kKeep + 1, kKeep);
  EXPECT_EQ(done.peers(), 1u);
  EXPECT_EQ(done.Late(Header('Q', 9, 0, 0, size), kGen, kPayloadQ, 5001, kKeep), LateStep::kAnswer);
}

TEST(CompletedBlocks, ARegistrationFromAnAddressForgetsItsOtherPeers) {
  CompletedBlocks done;
  Completed b(2);
  ASSERT_NE(b.e, nullptr);
  done.Remember(7, kGen, 0x0100007F, *b.e, 10);  // registered, at 127.0.0.1
  done.Remember(8, kGen, 0x0100007F, *b.e, 10);  // the stranger asking
  done.Remember(9, kGen, 0x0200007F, *b.e, 10);  // another address
  done.ForgetAddress(0x0100007F, 8);
  auto late = [&](uint16_t peer) {
    return done.Late(Header('Q', peer, 40, 0, b.e->Size), kGen, kPayloadQ, 11, kKeep);
  };
  EXPECT_EQ(late(7), LateStep::kNew);
  EXPECT_EQ(late(8), LateStep::kAnswer);
  EXPECT_EQ(late(9), LateStep::kAnswer);
  EXPECT_TRUE(MayRegisterAnew('Q', 'N'));
  EXPECT_FALSE(MayRegisterAnew('Q', 'Y'));
  EXPECT_FALSE(MayRegisterAnew('N', 'N'));
}

// A packet for an id's next record is that record's, whatever the id's
// last record completed under the same key.
TEST(CompletedBlocks, ANewRecordUnderTheIdStartsAfresh) {
  Completed b(2);
  ASSERT_NE(b.e, nullptr);
  CompletedBlocks done;
  done.Remember(7, kGen, 0x0100007F, *b.e, 10);
  EXPECT_EQ(done.Late(b.Of(0), kGen, b.PayloadOf(0), 11, kKeep), LateStep::kAnswer);
  EXPECT_EQ(done.Late(b.Of(0), kGen + 1, b.PayloadOf(0), 11, kKeep), LateStep::kNew);
  done.Remember(7, kGen + 1, 0x0100007F, *b.e, 12);
  EXPECT_EQ(done.Late(b.Of(1), kGen, b.PayloadOf(1), 13, kKeep), LateStep::kNew)
      << "the old record is gone";
}

}  // namespace
}  // namespace blockwire::testing

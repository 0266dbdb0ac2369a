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
    uint16_t since;  // packets since the last report, this one included
    PacketStep step;
  };
  const Case cases[] = {
      {'A', StoreResult::kRejected, 5, PacketStep::kRejected},
      {'A', StoreResult::kStored, 4, PacketStep::kWait},
      {'A', StoreResult::kStored, 5, PacketStep::kReport},
      {'Q', StoreResult::kRepeat, 5, PacketStep::kReport},  // a repeat counts too
      {'A', StoreResult::kCompleted, 3, PacketStep::kCompleted},
      // Reports are never acknowledged, however many packets came.
      {'N', StoreResult::kStored, 9, PacketStep::kWait},
      {'R', StoreResult::kRepeat, 5, PacketStep::kWait},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.kind) + " since " + std::to_string(c.since));
    Record e = MakeRecord(*peer, c.kind, 8);
    ASSERT_TRUE(e);
    e->SinceReport = c.since;
    EXPECT_EQ(AfterStore(c.stored, *e), c.step);
  }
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

}  // namespace
}  // namespace blockwire::testing

// The memory behind "each request is delivered once", as a plain value: what
// it remembers, for how long, and for how many blocks.
#include "transport/delivered_once.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace blockwire {
namespace {

constexpr uint16_t kPeer = 7;
constexpr uint32_t kKeep = 60000;
constexpr uint32_t kGen = 3;  // the generation of the peer's record

TEST(DeliveredOnce, RemembersPerPeerForTheKeepingTimeAcrossTheTickWrap) {
  const uint32_t t0 = 0xFFFFFF00u;  // the tick wraps while it is kept
  DeliveredOnce d;
  EXPECT_FALSE(d.Seen(kPeer, kGen, 10, t0, kKeep));
  d.Remember(kPeer, kGen, 10, t0);
  EXPECT_TRUE(d.Seen(kPeer, kGen, 10, t0, kKeep));
  EXPECT_TRUE(d.Seen(kPeer, kGen, 10, t0 + kKeep, kKeep));
  EXPECT_FALSE(d.Seen(kPeer, kGen, 10, t0 + kKeep + 1, kKeep));
  // Another peer's block of that number, and another block, are not it.
  EXPECT_FALSE(d.Seen(kPeer + 1, kGen, 10, t0, kKeep));
  EXPECT_FALSE(d.Seen(kPeer, kGen, 11, t0, kKeep));
}

TEST(DeliveredOnce, SixtyFourNewerDeliveriesPushABlockOut) {
  DeliveredOnce d;
  d.Remember(kPeer, kGen, 10, 5);
  for (uint16_t b = 12; b < 12 + 2 * 63; b += 2) d.Remember(kPeer, kGen, b, 5);
  // 63 newer: still remembered; another peer's deliveries do not count.
  EXPECT_TRUE(d.Seen(kPeer, kGen, 10, 5, kKeep));
  d.Remember(kPeer + 1, kGen, 500, 5);
  EXPECT_TRUE(d.Seen(kPeer, kGen, 10, 5, kKeep));
  d.Remember(kPeer, kGen, 12 + 2 * 63, 5);
  EXPECT_FALSE(d.Seen(kPeer, kGen, 10, 5, kKeep));
  EXPECT_TRUE(d.Seen(kPeer, kGen, 12, 5, kKeep));
  EXPECT_TRUE(d.Seen(kPeer, kGen, 12 + 2 * 63, 5, kKeep));
}

TEST(DeliveredOnce, BlockNumbersAcrossTheirWrapAreKeptApart) {
  DeliveredOnce d;
  for (uint16_t b : {65534, 0, 2}) d.Remember(kPeer, kGen, b, 1);
  for (uint16_t b : {65534, 0, 2}) EXPECT_TRUE(d.Seen(kPeer, kGen, b, 1, kKeep)) << b;
  for (uint16_t b : {65532, 4, 65535}) EXPECT_FALSE(d.Seen(kPeer, kGen, b, 1, kKeep)) << b;
}

TEST(DeliveredOnce, ForgetAndPruneDropWholePeers) {
  DeliveredOnce d;
  d.Remember(1, kGen, 10, 1000);
  d.Remember(2, kGen, 10, 1000);
  d.Remember(2, kGen, 12, 5000);  // its newest delivery keeps the peer
  d.Remember(3, kGen, 10, 1000);
  d.Forget(3);
  EXPECT_FALSE(d.Seen(3, kGen, 10, 1000, kKeep));
  d.Prune(1000 + kKeep + 1, kKeep);
  EXPECT_EQ(d.peers(), 1u);
  EXPECT_FALSE(d.Seen(1, kGen, 10, 1000, kKeep));
  EXPECT_TRUE(d.Seen(2, kGen, 12, 5000, kKeep));
  d.Clear();
  EXPECT_EQ(d.peers(), 0u);
}

// An id's next record is another peer: what the last one had delivered is
// no repeat for it, and the memory starts afresh for it.
TEST(DeliveredOnce, ANewRecordUnderTheIdStartsAfresh) {
  DeliveredOnce d;
  d.Remember(kPeer, kGen, 0, 100);
  d.Remember(kPeer, kGen, 2, 100);
  EXPECT_FALSE(d.Seen(kPeer, kGen + 1, 0, 100, kKeep));
  d.Remember(kPeer, kGen + 1, 4, 200);
  EXPECT_TRUE(d.Seen(kPeer, kGen + 1, 4, 200, kKeep));
  EXPECT_FALSE(d.Seen(kPeer, kGen + 1, 2, 200, kKeep));
  EXPECT_FALSE(d.Seen(kPeer, kGen, 4, 200, kKeep)) << "the old record is gone";
}

}  // namespace
}  // namespace blockwire

// The doubling growth of TGrowBuffer, which long receipt run lists use: the
// capacity doubles from its first size, the bytes in use stay, and a growth
// that cannot be had leaves the buffer as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "support/bytes.h"

namespace blockwire {
namespace {

TEST(GrowBufferDoubling, DoublesFromTheFirstSizeAndKeepsTheBytesInUse) {
  TGrowBuffer b;
  ASSERT_EQ(GrowBufferDoubling(b, 0, 1, 100), 0);
  EXPECT_EQ(b.Capacity, 100u);
  std::memset(b.Data, 0xAB, 60);
  ASSERT_EQ(GrowBufferDoubling(b, 60, 100, 100), 0);  // fits: unchanged
  EXPECT_EQ(b.Capacity, 100u);
  ASSERT_EQ(GrowBufferDoubling(b, 60, 101, 100), 0);
  EXPECT_EQ(b.Capacity, 200u);
  ASSERT_EQ(GrowBufferDoubling(b, 60, 1000, 100), 0);  // several doublings at once
  EXPECT_EQ(b.Capacity, 1600u);
  EXPECT_EQ(std::vector<uint8_t>(b.Data, b.Data + 60), std::vector<uint8_t>(60, 0xAB));
}

TEST(GrowBufferDoubling, AppendsCostGrowthsInTheLogarithmOfTheLength) {
  TGrowBuffer b;
  uint32_t cursor = 0, growths = 0, capacity = 0;
  const uint8_t item[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (int k = 0; k < 100000; ++k) {
    ASSERT_EQ(AppendBytesDoubling(b, cursor, item, 9, 100), 1);
    if (b.Capacity != capacity) ++growths;
    capacity = b.Capacity;
  }
  EXPECT_EQ(cursor, 900000u);
  EXPECT_EQ(growths, 15u);  // 100 << 14 is the first to hold 900000
  EXPECT_EQ(b.Capacity, 100u << 14);
  EXPECT_EQ(b.Data[cursor - 1], 9);
}

TEST(GrowBufferDoubling, ACursorThatWouldWrapChangesNothing) {
  TGrowBuffer b;
  uint32_t cursor = 0;
  const uint8_t x[4] = {1, 2, 3, 4};
  ASSERT_EQ(AppendBytesDoubling(b, cursor, x, 4, 100), 1);
  uint8_t* before = b.Data;
  uint32_t at = 0xFFFFFFFEu;
  EXPECT_EQ(AppendBytesDoubling(b, at, x, 4, 100), -1);
  EXPECT_EQ(at, 0xFFFFFFFEu);
  EXPECT_EQ(b.Data, before);
  EXPECT_EQ(b.Capacity, 100u);
  EXPECT_EQ(AppendBytesDoubling(b, cursor, nullptr, 0, 100), 1);
  EXPECT_EQ(cursor, 4u);
}

}  // namespace
}  // namespace blockwire

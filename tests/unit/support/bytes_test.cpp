// Byte helpers: little-endian get/put, the step-grown buffer, the cursor
// writers and the bounded cursor readers (their source comes off the network),
// and TimeToMs.
#include "support/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bytes.h"

namespace blockwire {
namespace {

using testing::Hex;

// The values put set high bits in several bytes, so a reader that sign-extends a byte before
// combining it would give a different number. PutU16 starts at b + 4, directly behind the four
// bytes of PutU32, so one hex string also shows that neither write spills into the other.
TEST(LittleEndianTest, PutAndGetUseLeastSignificantFirst) {
  uint8_t b[6] = {};
  PutU32(b, 0x80FF0102u);
  PutU16(b + 4, 0xFE01u);
  EXPECT_EQ(Hex(b, 6), "02 01 FF 80 01 FE");
  EXPECT_EQ(GetU32(b), 0x80FF0102u);
  EXPECT_EQ(GetU16(b + 4), 0xFE01u);
  const uint8_t ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(GetU32(ones), 0xFFFFFFFFu);
  EXPECT_EQ(GetU16(ones), 0xFFFFu);
}

// Only the first 60 bytes are declared in use, so only those must survive the growth. The rest of
// the block has no promised content.
TEST(GrowBufferTest, GrowsByWholeStepsAndKeepsTheBytesInUse) {
  TGrowBuffer b;
  ASSERT_EQ(GrowBuffer(b, 0, 100, 100), 0);
  ASSERT_EQ(b.Capacity, 100u);
  // 7 shares no factor with 256, so the 60 values all differ and a shifted or partly copied block
  // cannot pass.
  for (uint32_t i = 0; i < 60; ++i) b.Data[i] = static_cast<uint8_t>(i * 7 + 1);

  // Two steps in one call, to 300, not doubled to 400.
  EXPECT_EQ(GrowBuffer(b, 60, 250, 100), 0);
  EXPECT_EQ(b.Capacity, 300u);
  for (uint32_t i = 0; i < 60; ++i) ASSERT_EQ(b.Data[i], static_cast<uint8_t>(i * 7 + 1)) << i;
  b.Data[299] = 0xAA;  // the whole capacity is usable (ASan checks it)
}

TEST(GrowBufferTest, CapacityAfterGrowth) {
  struct Case {
    uint32_t capacity, needed, step, want;
  };
  // Growth counts whole steps from the current capacity: {7, 30, 7} goes 7, 14, 21, 28, 35 and
  // stops at the first value that reaches 30. A need below the capacity, as in {100, 50, 100},
  // must not shrink the buffer.
  const Case cases[] = {
      {0, 1, 100, 100},     {0, 100, 100, 100},  {100, 100, 100, 100}, {100, 101, 100, 200},
      {100, 250, 100, 300}, {100, 50, 100, 100}, {7, 30, 7, 35},       {0, 1000, 1, 1000},
  };
  for (const auto& c : cases) {
    TGrowBuffer b;
    // A step equal to the wanted capacity gets there in exactly one step. Capacity 0 is tested on
    // a fresh buffer that has never been allocated.
    if (c.capacity) {
      ASSERT_EQ(GrowBuffer(b, 0, c.capacity, c.capacity), 0);
    }
    ASSERT_EQ(b.Capacity, c.capacity);
    const uint8_t* before = b.Data;
    EXPECT_EQ(GrowBuffer(b, 0, c.needed, c.step), 0);
    EXPECT_EQ(b.Capacity, c.want) << c.capacity << " " << c.needed << " " << c.step;
    // The pointer is compared only when the need already fits, since a real growth may or may not
    // move the block.
    if (c.needed <= c.capacity) {
      EXPECT_EQ(b.Data, before) << "reallocated without need";
    }
  }
}

TEST(GrowBufferTest, ImpossibleGrowthLeavesTheBufferAsItWas) {
  TGrowBuffer b;
  ASSERT_EQ(GrowBuffer(b, 0, 100, 100), 0);
  b.Data[0] = 0x5A;
  uint8_t* before = b.Data;
  // A zero step would never reach the need; a step past 4 GiB cannot be held.
  EXPECT_EQ(GrowBuffer(b, 1, 101, 0), -1);
  // One step gives 0x80000064, still short of the need. A second would give 0x100000064, which
  // wraps to 100 in 32 bits, so an unchecked sum would never get there.
  EXPECT_EQ(GrowBuffer(b, 1, 0xFFFFFFFFu, 0x80000000u), -1);
  EXPECT_EQ(b.Capacity, 100u);
  EXPECT_EQ(b.Data, before);
  EXPECT_EQ(b.Data[0], 0x5A);
}

TEST(AppendBytesTest, AppendsAtTheCursorGrowingByTheStep) {
  TGrowBuffer b;
  uint32_t cursor = 0;
  std::vector<uint8_t> want;
  // 25 chunks of 10 bytes make 250, so the buffer grows at the first, eleventh and twenty-first
  // chunk, to 100, 200 and 300. The byte values run from 0 to 249 without repeating, so a lost or
  // misplaced chunk shows.
  for (uint32_t chunk = 0; chunk < 25; ++chunk) {
    uint8_t part[10];
    for (uint32_t i = 0; i < 10; ++i) {
      part[i] = static_cast<uint8_t>(chunk * 10 + i);
      want.push_back(part[i]);
    }
    // Success is 1 here, whereas GrowBuffer returns 0 for it.
    ASSERT_EQ(AppendBytes(b, cursor, part, 10, 100), 1);
  }
  EXPECT_EQ(cursor, 250u);
  EXPECT_EQ(b.Capacity, 300u);
  EXPECT_EQ(Hex(b.Data, cursor), Hex(want));

  // Release hands the block to the caller and leaves the buffer empty, so the block has to be
  // freed below with std::free.
  uint8_t* data = b.Release();
  EXPECT_EQ(b.Data, nullptr);
  EXPECT_EQ(b.Capacity, 0u);
  EXPECT_EQ(Hex(data, 250), Hex(want));
  std::free(data);
}

TEST(AppendBytesTest, CountZeroChangesNothing) {
  TGrowBuffer empty;
  uint32_t cursor = 0;
  EXPECT_EQ(AppendBytes(empty, cursor, nullptr, 0, 100), 1);
  EXPECT_EQ(cursor, 0u);
  EXPECT_EQ(empty.Capacity, 0u);
  EXPECT_EQ(empty.Data, nullptr);

  // A full buffer stays full and in place.
  TGrowBuffer full;
  uint32_t at = 0;
  const uint8_t bytes[4] = {1, 2, 3, 4};
  ASSERT_EQ(AppendBytes(full, at, bytes, 4, 4), 1);
  uint8_t* before = full.Data;
  // Cursor 4 plus count 0 needs just the 4 bytes already there, so a full buffer must not take
  // another step.
  EXPECT_EQ(AppendBytes(full, at, bytes, 0, 4), 1);
  EXPECT_EQ(at, 4u);
  EXPECT_EQ(full.Capacity, 4u);
  EXPECT_EQ(full.Data, before);
  EXPECT_EQ(Hex(full.Data, 4), "01 02 03 04");
}

TEST(AppendBytesTest, CursorThatWouldWrapIsRefused) {
  TGrowBuffer b;
  // Adding 32 wraps to 0x10, which a single step of 100 would seem to cover while the copy went to
  // an offset near 4 GiB. The refusal has to come before any allocation, hence the null Data
  // below.
  uint32_t cursor = 0xFFFFFFF0u;
  const uint8_t bytes[32] = {};
  EXPECT_EQ(AppendBytes(b, cursor, bytes, 32, 100), -1);
  EXPECT_EQ(cursor, 0xFFFFFFF0u);
  EXPECT_EQ(b.Data, nullptr);
}

TEST(WriteTest, BytesAndTextsGoAtTheCursor) {
  std::vector<uint8_t> dst(16, 0xEE);
  uint32_t cursor = 0;
  const uint8_t head[2] = {0x01, 0x02};
  WriteBytes(dst.data(), head, cursor, 2);
  WriteText(dst.data(), "abc", cursor);
  WriteText(dst.data(), "", cursor);
  WriteBytes(dst.data(), nullptr, cursor, 0);
  // 2 head bytes, 4 + 3 for "abc", 4 + 0 for the empty text and nothing for the last write make
  // 13. The three EE bytes left over show that no terminator is written.
  EXPECT_EQ(cursor, 13u);
  EXPECT_EQ(Hex(dst), "01 02 03 00 00 00 61 62 63 00 00 00 00 EE EE EE");
}

TEST(ReadTextTest, ReadsBackWhatWriteTextWrote) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {"abc", "03 00 00 00 61 62 63"},
      {"", "00 00 00 00"},
      // Host names are 8-bit bytes; a zero inside is just a byte.
      {std::string("\xC0\x00\xFF", 3), "03 00 00 00 C0 00 FF"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buf(4 + c.text.size());
    uint32_t w = 0;
    WriteText(buf.data(), c.text, w);
    ASSERT_EQ(Hex(buf), c.bytes);

    // Old content shows that the text is replaced, not appended to, and that an empty text clears
    // it.
    std::string text = "previous";
    uint32_t cursor = 0;
    EXPECT_EQ(ReadText(text, buf.data(), static_cast<uint32_t>(buf.size()), cursor), 0);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(cursor, buf.size());
  }
}

TEST(ReadTextTest, ReadsFromTheMiddleOfAMessage) {
  const uint8_t msg[] = {0x09, 0x02, 0x00, 0x00, 0x00, 'p', 'c', 0x77};
  std::string text;
  // Starting behind the 0x09, the read takes 4 length bytes and 2 characters, so the cursor ends
  // at 7 and 0x77 stays unread.
  uint32_t cursor = 1;
  EXPECT_EQ(ReadText(text, msg, sizeof msg, cursor), 0);
  EXPECT_EQ(text, "pc");
  EXPECT_EQ(cursor, 7u);
}

TEST(ReadTextTest, LengthBeyondTheSourceGivesNoText) {
  struct Case {
    const char* what;
    std::vector<uint8_t> src;
    uint32_t cursor;
  };
  std::vector<uint8_t> says1000 = {0xE8, 0x03, 0x00, 0x00};  // 1000
  says1000.resize(14, 'x');                                  // 10 bytes behind it
  // In the wrapping case 4 + 0xFFFFFFFF becomes 3, which would look as if it fitted in the 6
  // bytes.
  const Case cases[] = {
      {"length 1000, 10 bytes behind", says1000, 0},
      {"one byte short", {0x03, 0x00, 0x00, 0x00, 'a', 'b'}, 0},
      {"length field cut off", {0x03, 0x00, 0x00}, 0},
      {"length that wraps a 32-bit sum", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'}, 0},
      {"cursor at the end", {0x00, 0x00, 0x00, 0x00}, 4},
      {"cursor past the end", {0x00, 0x00, 0x00, 0x00}, 9},
  };
  for (const auto& c : cases) {
    std::string text = "untouched";
    uint32_t cursor = c.cursor;
    EXPECT_EQ(ReadText(text, c.src.data(), static_cast<uint32_t>(c.src.size()), cursor), -1)
        << c.what;
    // Even when the length field itself was readable, a failure must not leave the cursor behind
    // it.
    EXPECT_EQ(cursor, c.cursor) << c.what;
    EXPECT_EQ(text, "untouched") << c.what;
  }
}

TEST(ReadBytesTest, ReadsOnlyWhatTheSourceHolds) {
  struct Case {
    uint32_t length, cursor, count;
    int want;
  };
  // A count of zero is allowed with the cursor exactly at the end, but not one past it.
  const Case cases[] = {
      {10, 0, 10, 0},           {10, 10, 0, 0},  {10, 4, 6, 0},
      {10, 6, 5, -1},           {10, 11, 0, -1},  // cursor already past the end
      {10, 0xFFFFFFFFu, 2, -1},                   // cursor + count wraps to 1
      {10, 4, 0xFFFFFFFFu, -1},                   // cursor + count wraps to 3
      {10, 0, 0x80000000u, -1}, {0, 0, 1, -1},
  };
  uint8_t src[10];
  for (uint8_t i = 0; i < 10; ++i) src[i] = static_cast<uint8_t>(0xA0 + i);
  for (const auto& c : cases) {
    std::vector<uint8_t> dst(16, 0xEE);
    uint32_t cursor = c.cursor;
    int r = ReadBytes(dst.data(), src, c.length, cursor, c.count);
    EXPECT_EQ(r, c.want) << c.length << " " << c.cursor << " " << c.count;
    if (c.want == 0) {
      EXPECT_EQ(cursor, c.cursor + c.count);
      EXPECT_EQ(Hex(dst.data(), c.count), Hex(src + c.cursor, c.count));
      // The byte behind the copied range keeps its filler, so a read that copies too much is
      // caught.
      EXPECT_EQ(dst[c.count], 0xEE);
    } else {
      EXPECT_EQ(cursor, c.cursor);
      EXPECT_EQ(Hex(dst), Hex(std::vector<uint8_t>(16, 0xEE)));
    }
  }
}

// A platform date-time value: whole days plus the fraction of the day.
double DateTime(double day, uint32_t h, uint32_t m, uint32_t s, uint32_t ms) {
  // Noon gives 43200000 / 86400000, so day 45123 at 12:00 is 45123.5.
  return day + (((h * 60.0 + m) * 60.0 + s) * 1000.0 + ms) / 86400000.0;
}

TEST(TimeToMsTest, MillisecondsOfTheTimeOfDay) {
  struct Case {
    double t;
    uint32_t want;
  };
  // Near day 45123 a double resolves only about 0.0006 ms, so a fraction can fall just under its
  // millisecond and plain truncation could give one less.
  const Case cases[] = {
      {0.0, 0},
      {DateTime(0, 0, 0, 0, 1), 1},
      {DateTime(0, 0, 0, 2, 0), 2000},
      {DateTime(0, 23, 59, 59, 999), 86399999},
      {DateTime(45123, 12, 0, 0, 0), 43200000},  // the date part does not count
      {DateTime(45123, 23, 59, 59, 999), 86399999},
      {DateTime(45123, 1, 2, 3, 4), ((1 * 60 + 2) * 60 + 3) * 1000 + 4},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeToMs(c.t), c.want) << c.t;
}

TEST(TimeToMsTest, DifferenceOfTwoReadingsIsTheMillisecondsBetweenThem) {
  EXPECT_EQ(TimeToMs(DateTime(45123, 10, 0, 2, 0) - DateTime(45123, 10, 0, 0, 0)), 2000u);
  // Readings late in a day and across midnight, with the rounding of a real
  // date in front of the fraction.
  const uint32_t starts[] = {0, 1, 43200000, 86399000, 86399999};
  // Every gap is shorter than a day, because TimeToMs drops whole days. Start 86399999 with gap 1
  // lands exactly on the next midnight.
  const uint32_t gaps[] = {1, 499, 500, 2000, 120000, 3600000, 86399999};
  for (uint32_t a : starts) {
    for (uint32_t d : gaps) {
      double t1 = 45123 + a / 86400000.0;
      double t2 = 45123 + (static_cast<double>(a) + d) / 86400000.0;
      EXPECT_EQ(TimeToMs(t2 - t1), d) << a << " + " << d;
    }
  }
}

}  // namespace
}  // namespace blockwire

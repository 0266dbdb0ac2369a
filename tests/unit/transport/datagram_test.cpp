// The datagram format without any I/O: header bytes, block keys, packet
// geometry and the run lists of receipt reports in both directions.
//
// Inputs that would come from the network live in heap blocks of exactly
// their size, so that a read past their end is an AddressSanitizer error;
// status letters carry guard bytes behind them, so that a write past the last
// packet fails in every build.
#include "transport/datagram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bytes.h"
#include "exact_buffer.h"
#include "records.h"
#include "support/bytes.h"
#include "support/context.h"

namespace blockwire::testing {
namespace {

// Cut short by n bytes: an item cut by the end of the datagram.
std::vector<uint8_t> Cut(std::vector<uint8_t> v, size_t n) {
  v.erase(v.end() - static_cast<std::ptrdiff_t>(n), v.end());
  return v;
}

constexpr char kGuard[] = "GGGG";

struct MarkResult {
  std::string status;
  uint32_t marked;
};

// Applies a report to the status letters and returns the letters afterwards.
MarkResult Mark(const std::vector<uint8_t>& report, const std::string& status) {
  ExactBuffer r(report);
  std::string st = status + kGuard;
  auto* s = reinterpret_cast<uint8_t*>(st.data());
  const uint32_t marked =
      MarkReceivedRuns(r.p.get(), r.size, s, static_cast<uint32_t>(status.size()));
  EXPECT_EQ(st.substr(status.size()), kGuard) << "wrote past the last packet";
  return {st.substr(0, status.size()), marked};
}

struct Built {
  int result;
  std::vector<uint8_t> bytes;
  uint32_t capacity;
};

Built Build(const std::string& status, uint32_t outstanding) {
  TGrowBuffer out;
  uint32_t len = 12345;
  const int r = BuildRunList(reinterpret_cast<const uint8_t*>(status.data()),
                             static_cast<uint32_t>(status.size()), outstanding, out, len);
  Built b{r, {}, out.Capacity};
  if (r == 1) b.bytes.assign(out.Data, out.Data + len);
  return b;
}

TEST(BlockKey, PeerIdIsTheHighHalfAndReadsAsBytesFourToSeven) {
  EXPECT_EQ(MakeBlockKey(3, 10), 3u * 65536u + 10u);
  EXPECT_EQ(MakeBlockKey(0xFFFF, 0xFFFF), 0xFFFFFFFFu);
  EXPECT_EQ(MakeBlockKey(0, 7), 7u);
  EXPECT_EQ(KeyPeer(MakeBlockKey(0xABCD, 0x1234)), 0xABCD);
  EXPECT_EQ(KeyBlock(MakeBlockKey(0xABCD, 0x1234)), 0x1234);
  uint8_t d[4];
  PutU32(d, MakeBlockKey(3, 10));
  EXPECT_EQ(Hex(d, 4), "0A 00 03 00");
}

struct GeometryCase {
  char kind;
  uint32_t size;
  uint32_t packets;
  uint32_t last_payload;
};

TEST(PacketGeometry, CountAndLastPayloadForBothKinds) {
  const GeometryCase cases[] = {
      {'Q', 0, 1, 0},       {'Q', 1, 1, 1},    {'Q', 1005, 1, 1005},         {'Q', 1006, 1, 1006},
      {'Q', 1007, 1, 1007}, {'Q', 1008, 2, 1}, {'Q', 2014, 2, 1007},         {'Q', 2015, 3, 1},
      {'A', 0, 1, 0},       {'A', 1, 1, 1},    {'A', 1005, 1, 1005},         {'A', 1006, 2, 1},
      {'A', 1007, 2, 2},    {'A', 1008, 2, 3}, {'A', 2010, 2, 1005},         {'A', 2011, 3, 1},
      {'N', 1006, 2, 1},    {'R', 2, 1, 2},    {'A', 100 * 1005, 100, 1005},
  };
  for (const GeometryCase& c : cases) {
    SCOPED_TRACE(std::string(1, c.kind) + " " + std::to_string(c.size));
    const uint32_t n = PacketCount(c.size, c.kind);
    EXPECT_EQ(n, c.packets);
    EXPECT_EQ(PacketPayload(c.size, c.kind, n - 1), c.last_payload);
    for (uint32_t i = 0; i + 1 < n; ++i)
      EXPECT_EQ(PacketPayload(c.size, c.kind, i), MaxPayload(c.kind));
    EXPECT_EQ(HeaderLength(c.kind), c.kind == 'Q' ? 17u : 19u);
  }
}

// A header may claim any 32-bit Size, so the geometry must not wrap at the
// top of the range (size + payload - 1 would), and the packets together
// must cover exactly the block.
TEST(PacketGeometry, SizesAtTheTopOfTheSizeFieldDoNotWrap) {
  const GeometryCase cases[] = {
      {'A', 4273599u * 1005, 4273599, 1005}, {'A', 4273599u * 1005 + 1, 4273600, 1},
      {'A', 0xFFFFFFFF, 4273600, 300},       {'Q', 4265111u * 1007, 4265111, 1007},
      {'Q', 0xFFFFFFFF, 4265112, 518},
  };
  for (const GeometryCase& c : cases) {
    SCOPED_TRACE(std::string(1, c.kind) + " " + std::to_string(c.size));
    const uint32_t n = PacketCount(c.size, c.kind);
    ASSERT_EQ(n, c.packets);
    EXPECT_EQ(PacketPayload(c.size, c.kind, n - 1), c.last_payload);
    EXPECT_EQ(PacketPayload(c.size, c.kind, n - 2), MaxPayload(c.kind));
    EXPECT_EQ(uint64_t{n - 1} * MaxPayload(c.kind) + c.last_payload, c.size);
  }
}

TEST(DatagramHeader, WrittenBytesOfAReplyAndOfARequest) {
  // The bytes behind the header must stay as they were: for 'Q' that is
  // where the payload starts.
  uint8_t a[24];
  std::memset(a, 0xEE, sizeof a);
  WriteHeader(a, MakeBlockKey(3, 10), 1, 1006, 'A', 0x1234);
  EXPECT_EQ(Hex(a, sizeof a),
            "00 00 00 00 0A 00 03 00 01 00 00 00 EE 03 00 00 41 34 12 EE EE EE EE EE");

  uint8_t q[20];
  std::memset(q, 0xEE, sizeof q);
  WriteHeader(q, MakeBlockKey(0x0102, 0x0506), 0x01020304, 5, 'Q', 0x1234);
  EXPECT_EQ(Hex(q, sizeof q), "00 00 00 00 06 05 02 01 04 03 02 01 05 00 00 00 51 EE EE EE");
}

TEST(DatagramHeader, ParseReadsEveryFieldAndIgnoresTheReservedBytes) {
  for (uint8_t reserved : {uint8_t{0x00}, uint8_t{0xFF}}) {
    std::vector<uint8_t> d(19, 0);
    WriteHeader(d.data(), MakeBlockKey(0x0203, 0x0405), 0x0A0B0C0D, 0x01020304, 'N', 0xBEEF);
    std::memset(d.data(), reserved, 4);
    ExactBuffer p(d);
    DatagramHeader h;
    ASSERT_TRUE(ParseHeader(p.p.get(), p.size, h));
    EXPECT_EQ(h.Key, MakeBlockKey(0x0203, 0x0405));
    EXPECT_EQ(h.BlockNo, 0x0405);
    EXPECT_EQ(h.PeerId, 0x0203);
    EXPECT_EQ(h.Index, 0x0A0B0C0Du);
    EXPECT_EQ(h.Size, 0x01020304u);
    EXPECT_EQ(h.Kind, 'N');
    EXPECT_EQ(h.RefBlockNo, 0xBEEF);
  }
}

TEST(DatagramHeader, ShorterThanItsKindsHeaderIsRejectedWithoutReadingPastTheEnd) {
  struct Case {
    uint32_t len;
    char kind;  // written at offset 16 when the datagram has one
    bool ok;
  };
  const Case cases[] = {
      {1, 'Q', false},  {15, 'Q', false}, {16, 'Q', false}, {17, 'Q', true},
      {18, 'Q', true},  {17, 'A', false}, {18, 'A', false}, {19, 'A', true},
      {17, 'N', false}, {18, 'R', false}, {19, 'R', true},  {1024, 'A', true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + " bytes of " + c.kind);
    std::vector<uint8_t> d(c.len, 0x11);
    if (c.len > kOffKind) d[kOffKind] = static_cast<uint8_t>(c.kind);
    ExactBuffer p(d);
    DatagramHeader h;
    EXPECT_EQ(ParseHeader(p.p.get(), p.size, h), c.ok);
    if (c.ok && c.kind == 'Q') {
      EXPECT_EQ(h.RefBlockNo, 0) << "a request has no reference field";
    }
  }
}

TEST(RunList, BuiltFromStatusLetters) {
  struct Case {
    const char* status;
    uint32_t outstanding;
    const char* hex;
  };
  const Case cases[] = {
      {"YYNNYYYNY", 3, "54 01 00 00 00 52 04 00 00 00 06 00 00 00 46 08 00 00 00"},
      {"YYNYY", 1, "54 01 00 00 00 46 03 00 00 00"},
      {"NYYNY", 2, "52 01 00 00 00 02 00 00 00 46 04 00 00 00"},
      {"YNNNN", 4, "54 00 00 00 00"},
      {"NNNNY", 4, "46 04 00 00 00"},
      {"NY", 1, "46 01 00 00 00"},
      {"YNYNY", 2, "54 00 00 00 00 52 02 00 00 00 02 00 00 00 46 04 00 00 00"},
      // Nothing received yet: no items at all.
      {"NNNNN", 5, ""},
      {"N", 1, ""},
      // Nothing outstanding: the complete mark, whatever the letters say.
      {"YYYYY", 0, "4F"},
      {"NNYNN", 0, "4F"},
      {"Y", 0, "4F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Built b = Build(c.status, c.outstanding);
    ASSERT_EQ(b.result, 1);
    EXPECT_EQ(Hex(b.bytes), c.hex);
    EXPECT_EQ(b.capacity, 100u);
  }
}

TEST(RunList, WireBytesCountEveryPacketsHeader) {
  EXPECT_EQ(WireBytes(0, 'N'), 19u);  // an empty block is one packet
  EXPECT_EQ(WireBytes(1, 'N'), 20u);
  EXPECT_EQ(WireBytes(1005, 'N'), 1024u);
  EXPECT_EQ(WireBytes(1006, 'N'), 1006u + 2 * 19);
  EXPECT_EQ(WireBytes(1007, 'Q'), 1024u);
  EXPECT_EQ(WireBytes(0xFFFFFFFFu, 'N'), 0xFFFFFFFFull + 4273600ull * 19);
}

TEST(RunList, LongListGrowsByDoubling) {
  // Alternating letters give one item per received packet: 'T' 0, then 'R'
  // i i for each later one, and 'F' when the last packet is in.
  struct Case {
    uint32_t pairs;  // "YN" repeated, then a final "Y"
    uint32_t length;
    uint32_t capacity;
  };
  const Case cases[] = {
      {11, 5 + 10 * 9 + 5, 100},  // exactly fills the first 100 bytes
      {12, 5 + 11 * 9 + 5, 200},  // one item more does not fit
      {30, 5 + 29 * 9 + 5, 400},
      // Every other packet of a 64 MiB block: a 300 KB list, grown in 12
      // steps rather than 3000.
      {33387, 5 + 33386 * 9 + 5, 100u << 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pairs);
    std::string status;
    for (uint32_t k = 0; k < c.pairs; ++k) status += "YN";
    status += "Y";
    std::vector<uint8_t> want = Runs({{'T', 0}});
    for (uint32_t k = 1; k < c.pairs; ++k) {
      const std::vector<uint8_t> r = Runs({{'R', 2 * k, 2 * k}});
      want.insert(want.end(), r.begin(), r.end());
    }
    const std::vector<uint8_t> f = Runs({{'F', 2 * c.pairs}});
    want.insert(want.end(), f.begin(), f.end());
    Built b = Build(status, c.pairs);
    ASSERT_EQ(b.result, 1);
    EXPECT_EQ(b.bytes.size(), c.length);
    EXPECT_EQ(Hex(b.bytes), Hex(want));
    EXPECT_EQ(b.capacity, c.capacity);
  }
}

TEST(RunList, EveryPatternOfUpToTenPacketsReadsBackAsWrittenWithMaximalRuns) {
  for (uint32_t n = 1; n <= 10; ++n) {
    for (uint32_t mask = 0; mask < (1u << n); ++mask) {
      std::string status;
      for (uint32_t i = 0; i < n; ++i) status += (mask >> i & 1) ? 'Y' : 'N';
      SCOPED_TRACE(status);
      const auto missing = static_cast<uint32_t>(std::count(status.begin(), status.end(), 'N'));
      Built b = Build(status, missing);
      ASSERT_EQ(b.result, 1);
      if (missing == 0) {
        EXPECT_EQ(Hex(b.bytes), "4F");
        continue;
      }
      // One item per maximal run: 9 bytes for a run touching neither end.
      uint32_t want_len = 0;
      for (uint32_t i = 0; i < n; ++i) {
        if (status[i] != 'Y' || (i > 0 && status[i - 1] == 'Y')) continue;
        uint32_t j = i;
        while (j + 1 < n && status[j + 1] == 'Y') ++j;
        want_len += (i == 0 || j == n - 1) ? 5 : 9;
      }
      EXPECT_EQ(b.bytes.size(), want_len);
      MarkResult m = Mark(b.bytes, std::string(n, 'N'));
      EXPECT_EQ(m.status, status);
      EXPECT_EQ(m.marked, n - missing);
    }
  }
}

TEST(RunList, ReadingMarksOnlyWhatTheItemsNameWithinTheBlock) {
  struct Case {
    const char* name;
    std::vector<uint8_t> report;
    const char* before;
    const char* after;
    uint32_t marked;
  };
  const Case cases[] = {
      {"T 1, F 3 after another item", Runs({{'T', 1}, {'F', 3}}), "NNNNN", "YYNYY", 4},
      {"items in any order", Runs({{'F', 3}, {'T', 1}}), "NNNNN", "YYNYY", 4},
      {"R start end", Runs({{'R', 1, 2}}), "NNNNN", "NYYNN", 2},
      {"F 0 is the whole block", Runs({{'F', 0}}), "NNNNN", "YYYYY", 5},
      {"complete mark counts only new letters", Runs({{'O'}}), "YNNYN", "YYYYY", 3},
      {"R reaching past the block stops at its end", Runs({{'R', 3, 100}}), "NNNNN", "NNNYY", 2},
      {"T past the block marks all", Runs({{'T', 1000}}), "NNNNN", "YYYYY", 5},
      {"T at the largest index", Runs({{'T', 0xFFFFFFFF}}), "NNNNN", "YYYYY", 5},
      {"F past the block marks nothing", Runs({{'F', 5}}), "NNNNN", "NNNNN", 0},
      {"R wholly past the block", Runs({{'R', 7, 9}}), "NNNNN", "NNNNN", 0},
      {"R at the largest indices", Runs({{'R', 0xFFFFFFFE, 0xFFFFFFFF}}), "NNNNN", "NNNNN", 0},
      {"R with start after end", Runs({{'R', 3, 1}}), "NNNNN", "NNNNN", 0},
      {"unknown letter ends the reading", Runs({{'T', 0}, {'X'}, {'F', 3}}), "NNNNN", "YNNNN", 1},
      {"unknown first letter", Runs({{'X'}, {'T', 3}}), "NNNNN", "NNNNN", 0},
      {"complete mark after an item is unknown", Runs({{'T', 0}, {'O'}}), "NNNNN", "YNNNN", 1},
      {"F cut short after a whole item", Cut(Runs({{'T', 1}, {'F', 3}}), 1), "NNNNN", "YYNNN", 2},
      {"R cut inside its end index", Cut(Runs({{'R', 1, 2}}), 2), "NNNNN", "NNNNN", 0},
      {"R holding its start only", Cut(Runs({{'R', 1, 2}}), 4), "NNNNN", "NNNNN", 0},
      {"a lone letter", Runs({{'T'}}), "NNNNN", "NNNNN", 0},
      {"empty payload", {}, "NNNNN", "NNNNN", 0},
      {"already received letters stay", Runs({{'T', 2}}), "NYNNY", "YYYNY", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MarkResult m = Mark(c.report, c.before);
    EXPECT_EQ(m.status, c.after);
    EXPECT_EQ(m.marked, c.marked);
  }
}

}  // namespace
}  // namespace blockwire::testing

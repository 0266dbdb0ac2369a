// The datagram format without any I/O: header bytes, block keys, packet
// geometry, the run lists of receipt reports in both directions, and the
// block record's geometry and freeing.
//
// Inputs that would come from the network live in heap blocks of exactly
// their size, so that a read past their end is an AddressSanitizer error;
// status letters carry guard bytes behind them, so that a write past the last
// packet fails in every build.
#include "transport/datagram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "peers/peer_table.h"
#include "support/bytes.h"
#include "support/context.h"
#include "transport/block_rec.h"

namespace blockwire {
namespace {

// "0A 00 03 00", so that a mismatch shows the differing bytes.
std::string Hex(const uint8_t* p, size_t n) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    out += b;
  }
  return out;
}
std::string Hex(const std::vector<uint8_t>& v) { return Hex(v.data(), v.size()); }

// Builds report payloads byte by byte, independently of the code under test.
struct Report {
  std::vector<uint8_t> b;
  Report& Letter(char c) {
    b.push_back(static_cast<uint8_t>(c));
    return *this;
  }
  Report& U32(uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
    return *this;
  }
  Report& T(uint32_t end) { return Letter('T').U32(end); }
  Report& R(uint32_t start, uint32_t end) { return Letter('R').U32(start).U32(end); }
  Report& F(uint32_t start) { return Letter('F').U32(start); }
  // Drops the last n bytes: an item cut short by the end of the datagram.
  Report& Cut(size_t n) {
    b.resize(b.size() - n);
    return *this;
  }
};

// A copy in a heap block of exactly the size; none at all for 0 bytes, so
// that any read of an empty input faults.
std::unique_ptr<uint8_t[]> Exact(const std::vector<uint8_t>& v) {
  if (v.empty()) return nullptr;
  auto p = std::make_unique<uint8_t[]>(v.size());
  std::memcpy(p.get(), v.data(), v.size());
  return p;
}

constexpr char kGuard[] = "GGGG";

struct MarkResult {
  std::string status;
  uint32_t marked;
};

// Applies a report to the status letters and returns the letters afterwards.
MarkResult Mark(const std::vector<uint8_t>& report, const std::string& status) {
  auto r = Exact(report);
  std::string st = status + kGuard;
  auto* s = reinterpret_cast<uint8_t*>(st.data());
  const uint32_t marked = MarkReceivedRuns(r.get(), static_cast<uint32_t>(report.size()), s,
                                           static_cast<uint32_t>(status.size()));
  EXPECT_EQ(st.substr(status.size()), kGuard) << "wrote past the last packet";
  return {st.substr(0, status.size()), marked};
}

uint32_t CountOf(const std::string& s, char c) {
  uint32_t n = 0;
  for (char x : s) n += x == c;
  return n;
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

TEST(PacketGeometry, CountAndLastPayloadForBothKinds) {
  struct Case {
    char kind;
    uint32_t size;
    uint32_t packets;
    uint32_t last_payload;
  };
  const Case cases[] = {
      {'Q', 0, 1, 0},       {'Q', 1, 1, 1},    {'Q', 1005, 1, 1005},         {'Q', 1006, 1, 1006},
      {'Q', 1007, 1, 1007}, {'Q', 1008, 2, 1}, {'Q', 2014, 2, 1007},         {'Q', 2015, 3, 1},
      {'A', 0, 1, 0},       {'A', 1, 1, 1},    {'A', 1005, 1, 1005},         {'A', 1006, 2, 1},
      {'A', 1007, 2, 2},    {'A', 1008, 2, 3}, {'A', 2010, 2, 1005},         {'A', 2011, 3, 1},
      {'N', 1006, 2, 1},    {'R', 2, 1, 2},    {'A', 100 * 1005, 100, 1005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.kind) + " " + std::to_string(c.size));
    const uint32_t n = PacketCount(c.size, c.kind);
    EXPECT_EQ(n, c.packets);
    EXPECT_EQ(PacketPayload(c.size, c.kind, n - 1), c.last_payload);
    for (uint32_t i = 0; i + 1 < n; ++i)
      EXPECT_EQ(PacketPayload(c.size, c.kind, i), MaxPayload(c.kind));
    EXPECT_EQ(HeaderLength(c.kind), c.kind == 'Q' ? 17u : 19u);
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
    auto p = Exact(d);
    DatagramHeader h;
    ASSERT_TRUE(ParseHeader(p.get(), 19, h));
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
    auto p = Exact(d);
    DatagramHeader h;
    EXPECT_EQ(ParseHeader(p.get(), c.len, h), c.ok);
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

TEST(RunList, LongListGrowsByWholeStepsOfOneHundred) {
  // Alternating letters give one item per received packet: 'T' 0, then 'R'
  // i i for each later one, and 'F' when the last packet is in.
  struct Case {
    uint32_t pairs;  // "YN" repeated, then a final "Y"
    uint32_t length;
    uint32_t capacity;
  };
  const Case cases[] = {
      {11, 5 + 10 * 9 + 5, 100},  // exactly fills the first step
      {12, 5 + 11 * 9 + 5, 200},  // one item more does not fit
      {30, 5 + 29 * 9 + 5, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pairs);
    std::string status;
    for (uint32_t k = 0; k < c.pairs; ++k) status += "YN";
    status += "Y";
    Report want;
    want.T(0);
    for (uint32_t k = 1; k < c.pairs; ++k) want.R(2 * k, 2 * k);
    want.F(2 * c.pairs);
    Built b = Build(status, c.pairs);
    ASSERT_EQ(b.result, 1);
    EXPECT_EQ(b.bytes.size(), c.length);
    EXPECT_EQ(Hex(b.bytes), Hex(want.b));
    EXPECT_EQ(b.capacity, c.capacity);
  }
}

TEST(RunList, EveryPatternOfUpToTenPacketsReadsBackAsWrittenWithMaximalRuns) {
  for (uint32_t n = 1; n <= 10; ++n) {
    for (uint32_t mask = 0; mask < (1u << n); ++mask) {
      std::string status;
      for (uint32_t i = 0; i < n; ++i) status += (mask >> i & 1) ? 'Y' : 'N';
      SCOPED_TRACE(status);
      const uint32_t missing = CountOf(status, 'N');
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
      {"T 1, F 3 after another item", Report().T(1).F(3).b, "NNNNN", "YYNYY", 4},
      {"items in any order", Report().F(3).T(1).b, "NNNNN", "YYNYY", 4},
      {"R start end", Report().R(1, 2).b, "NNNNN", "NYYNN", 2},
      {"F 0 is the whole block", Report().F(0).b, "NNNNN", "YYYYY", 5},
      {"complete mark counts only new letters", Report().Letter('O').b, "YNNYN", "YYYYY", 3},
      {"R reaching past the block stops at its end", Report().R(3, 100).b, "NNNNN", "NNNYY", 2},
      {"T past the block marks all", Report().T(1000).b, "NNNNN", "YYYYY", 5},
      {"T at the largest index", Report().T(0xFFFFFFFF).b, "NNNNN", "YYYYY", 5},
      {"F past the block marks nothing", Report().F(5).b, "NNNNN", "NNNNN", 0},
      {"R wholly past the block", Report().R(7, 9).b, "NNNNN", "NNNNN", 0},
      {"R at the largest indices", Report().R(0xFFFFFFFE, 0xFFFFFFFF).b, "NNNNN", "NNNNN", 0},
      {"R with start after end", Report().R(3, 1).b, "NNNNN", "NNNNN", 0},
      {"unknown letter ends the reading", Report().T(0).Letter('X').F(3).b, "NNNNN", "YNNNN", 1},
      {"unknown first letter", Report().Letter('X').T(3).b, "NNNNN", "NNNNN", 0},
      {"complete mark after an item is unknown", Report().T(0).Letter('O').b, "NNNNN", "YNNNN", 1},
      {"F cut short after a whole item", Report().T(1).F(3).Cut(1).b, "NNNNN", "YYNNN", 2},
      {"R cut inside its end index", Report().R(1, 2).Cut(2).b, "NNNNN", "NNNNN", 0},
      {"R holding its start only", Report().R(1, 2).Cut(4).b, "NNNNN", "NNNNN", 0},
      {"a lone letter", Report().Letter('T').b, "NNNNN", "NNNNN", 0},
      {"empty payload", {}, "NNNNN", "NNNNN", 0},
      {"already received letters stay", Report().T(2).b, "NYNNY", "YYYNY", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MarkResult m = Mark(c.report, c.before);
    EXPECT_EQ(m.status, c.after);
    EXPECT_EQ(m.marked, c.marked);
  }
}

// Block records: geometry from the kind and size, and what freeing frees.
class BlockRecTest : public ::testing::Test {
 protected:
  Context ctx_;
  PeerTable table_{ctx_};
  PeerRef peer_ = table_.NewPeer("127.0.0.1", 1234, 3);
};

TEST_F(BlockRecTest, NewRecordGeometryAndStartingFields) {
  struct Case {
    char kind;
    uint32_t size;
    uint32_t packets;
  };
  const Case cases[] = {
      {'A', 0, 1},        {'Q', 0, 1},
      {'A', 1006, 2},     {'Q', 1007, 1},
      {'A', 2 * 1005, 2}, {'A', 2 * 1005 + 1, 3},
      {'Q', 2 * 1007, 2}, {'Q', 2 * 1007 + 1, 3},
      {'N', 1006, 2},     {'A', 100 * 1005, 100},
  };
  ASSERT_TRUE(peer_);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.kind) + " " + std::to_string(c.size));
    TBlockRec* r = NewBlockRec(MakeBlockKey(3, 8), 8, 5, c.kind, c.size, 750, peer_.get(), 5);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Key, MakeBlockKey(3, 8));
    EXPECT_EQ(r->BlockNo, 8);
    EXPECT_EQ(r->RefBlockNo, 5);
    EXPECT_EQ(r->Kind, c.kind);
    EXPECT_EQ(r->Size, c.size);
    EXPECT_EQ(r->PacketCount, c.packets);
    EXPECT_EQ(r->Outstanding, c.packets);
    EXPECT_EQ(r->LastSent, c.packets) << "no packet sent yet";
    ASSERT_NE(r->Status, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r->Status), c.packets),
              std::string(c.packets, 'N'));
    EXPECT_NE(r->Data, nullptr);
    EXPECT_EQ(r->ActivityTime, 0u);
    EXPECT_EQ(r->PassTime, 0u);
    EXPECT_EQ(r->ResendInterval, 750u);
    EXPECT_EQ(r->Burst, 5);
    EXPECT_EQ(r->SinceReport, 0);
    EXPECT_EQ(r->Peer, peer_.get());
    EXPECT_EQ(peer_->OpenBlocks.load(), 1);
    FreeBlockRec(r);
    EXPECT_EQ(peer_->OpenBlocks.load(), 0);
  }
}

TEST_F(BlockRecTest, ReleasedDataIsNotFreedAgainWithTheRecord) {
  TBlockRec* r = NewBlockRec(MakeBlockKey(3, 0), 0, 0, 'Q', 3000, 1000, peer_.get(), 5);
  ASSERT_NE(r, nullptr);
  ReleaseBlockData(r);
  EXPECT_EQ(r->Data, nullptr);
  EXPECT_EQ(r->Status, nullptr);
  EXPECT_EQ(peer_->OpenBlocks.load(), 1) << "the record still holds its peer";
  FreeBlockRec(r);  // a second free of Data or Status is an ASan error
  EXPECT_EQ(peer_->OpenBlocks.load(), 0);
  FreeBlockRec(nullptr);
}

TEST_F(BlockRecTest, PeerDroppedByItsTableLivesUntilItsLastRecordIsFreed) {
  TBlockRec* a = NewBlockRec(MakeBlockKey(3, 0), 0, 0, 'A', 10, 500, peer_.get(), 5);
  TBlockRec* b = NewBlockRec(MakeBlockKey(3, 2), 2, 0, 'A', 10, 500, peer_.get(), 5);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(peer_->OpenBlocks.load(), 2);
  peer_.reset();  // as the table's removal does; only the records hold it now
  FreeBlockRec(a);
  EXPECT_EQ(b->Peer->OpenBlocks.load(), 1) << "freed while a record pointed to it";
  EXPECT_EQ(b->Peer->Id, 3);
  FreeBlockRec(b);  // frees the peer: LeakSanitizer reports it otherwise
}

}  // namespace
}  // namespace blockwire

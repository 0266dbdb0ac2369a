// Connection messages: the bytes of every message and answer as hex, built
// from a socket pool whose host text and ranges are filled by hand (no
// sockets), and the two readers over exact-size heap buffers, so that ASan
// sees any read past the end of what arrived. The lengths at a block's
// 32-bit limit and the builders' refusals beyond it.
#include "connect/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytes.h"
#include "endpoint/socket_pool.h"
#include "exact_buffer.h"
#include "support/context.h"

namespace blockwire {
namespace {

using testing::ExactBuffer;
using testing::FromHex;
using testing::Hex;

// A pool described without opening it.
class PoolFixture : public ::testing::Test {
 protected:
  void Describe(std::string host, std::vector<TPortRange> ranges) {
    pool.LocalHostName = std::move(host);
    pool.PortRanges = std::move(ranges);
  }
  // The context is declared before the pool because members are built in this order and the pool
  // is constructed from it.
  Context ctx;
  SocketPool pool{ctx};
};

// "hostname": 8 characters.
const std::string kHost8Hex = "68 6F 73 74 6E 61 6D 65";
// D is 4 length bytes + 8 characters + 3 for the range = 15, or 0x0F. Port 2000 is 0x07D0 and is
// written low byte first, followed by the count 4.
const std::string kDesc15 = "08 00 00 00 " + kHost8Hex + " D0 07 04";

using MessagesTest = PoolFixture;

TEST_F(MessagesTest, EndpointDescriptionAndRegistrationWithoutData) {
  Describe("hostname", {{2000, 4}});
  EXPECT_EQ(Hex(DescribeEndpoint(pool)), kDesc15);

  // Null data is allowed with a size of 0. The total is 1 type byte + 4 bytes of D + 15 = 20.
  const Message m = BuildRegistration(pool, nullptr, 0);
  ASSERT_EQ(m.size(), 20u);
  EXPECT_EQ(Hex(m), "52 0F 00 00 00 " + kDesc15);
}

TEST_F(MessagesTest, RegistrationAppendsTheApplicationData) {
  Describe("hostname", {{2000, 4}});
  // The data holds a zero byte and 0x52, the registration's own type byte, so the builder must go
  // by the size and not by the contents.
  const uint8_t data[] = {0x00, 0xAA, 0x52, 0xFF};
  const Message m = BuildRegistration(pool, data, sizeof data);
  ASSERT_EQ(m.size(), 24u);
  EXPECT_EQ(Hex(m), "52 0F 00 00 00 " + kDesc15 + " 00 AA 52 FF");
}

TEST_F(MessagesTest, RangesGoInPoolOrderAndAZeroCountIsCarried) {
  // 1500 is 0x05DC and 2001 is 0x07D1. The third range has the highest port and count, which must
  // neither wrap nor be cut.
  Describe("10.0.0.1", {{1500, 3}, {2001, 0}, {0xFFFF, 255}});
  const std::string desc =
      "08 00 00 00 " + Hex(std::string("10.0.0.1")) + " DC 05 03 D1 07 00 FF FF FF";
  EXPECT_EQ(Hex(DescribeEndpoint(pool)), desc);
  // D = 4 + 8 + 3 * 3.
  EXPECT_EQ(Hex(BuildRegistration(pool, nullptr, 0)), "52 15 00 00 00 " + desc);
}

TEST_F(MessagesTest, EmptyHostTextStillHasItsLength) {
  Describe("", {{2000, 4}});
  EXPECT_EQ(Hex(DescribeEndpoint(pool)), "00 00 00 00 D0 07 04");
}

TEST_F(MessagesTest, RegistrationReplyLayout) {
  Describe("hostname", {{2000, 4}});
  const uint8_t answer[] = {'o', 'k', 0x00};

  // After the type byte comes the id, low byte first, then D, the description, a digit and the
  // answer. The zero at the end of the answer is data and must be kept.
  const Message ok = BuildRegistrationReply(pool, true, 0x1234, answer, sizeof answer);
  EXPECT_EQ(Hex(ok), "4F 34 12 0F 00 00 00 " + kDesc15 + " 31 6F 6B 00");

  // With no answer: 8 + D bytes, the digit last.
  const Message bare = BuildRegistrationReply(pool, true, 7, nullptr, 0);
  ASSERT_EQ(bare.size(), 8u + 15u);
  EXPECT_EQ(Hex(bare), "4F 07 00 0F 00 00 00 " + kDesc15 + " 31");

  // A refusal differs in its first byte, 'E' instead of 'O', and in the digit '0' before the
  // answer. The size of 2 leaves out the answer's third byte.
  const Message refused = BuildRegistrationReply(pool, false, 0, answer, 2);
  EXPECT_EQ(Hex(refused), "45 00 00 0F 00 00 00 " + kDesc15 + " 30 6F 6B");
}

TEST(MessagesFixed, RequestUnregistrationAndItsReply) {
  const uint8_t data[] = {0x51, 0x00, 0x7F};
  // The type byte goes in front even when the data begin with the same value, hence 51 twice.
  EXPECT_EQ(Hex(BuildRequest(data, sizeof data)), "51 51 00 7F");
  EXPECT_EQ(Hex(BuildRequest(nullptr, 0)), "51");
  EXPECT_EQ(Hex(BuildUnregistration()), "55");
  EXPECT_EQ(Hex(BuildUnregistrationReply()), "56");
}

enum class Built { kRequest, kRegistration, kReply };

// Build and LengthOf must choose matching functions for the same value, because the tests compare
// the size of one with the result of the other. A new message kind needs a case in both.
Message Build(Built what, const SocketPool& pool, const uint8_t* data, uint32_t size) {
  switch (what) {
    case Built::kRequest:
      return BuildRequest(data, size);
    case Built::kRegistration:
      return BuildRegistration(pool, data, size);
    case Built::kReply:
      break;
  }
  // The accepted flag and the id are arbitrary here: neither changes the length, and
  // RegistrationReplyLength takes neither.
  return BuildRegistrationReply(pool, true, 1, data, size);
}

uint32_t LengthOf(Built what, const SocketPool& pool, uint32_t size) {
  switch (what) {
    case Built::kRequest:
      return RequestLength(size);
    case Built::kRegistration:
      return RegistrationLength(pool, size);
    case Built::kReply:
      break;
  }
  return RegistrationReplyLength(pool, size);
}

struct LimitCase {
  const char* name;
  Built what;
  // The size claimed to the builder, which may be far more than the two bytes really behind the
  // pointer.
  uint32_t size;
  uint32_t length;  // 0: does not fit a block
};

// A block's Size has 32 bits. Sizes that do not fit are refused from a
// two-byte buffer: a builder that read or wrote anyway would trip ASan (or
// ask for a 4 GiB copy), one whose sum wrapped would make a short message.
TEST_F(MessagesTest, SizesAtTheBlockLimit) {
  Describe("hostname", {{2000, 4}});  // D = 15
  const ExactBuffer two(std::vector<uint8_t>{0xAB, 0xCD});
  // The fixed parts are 1 byte for a request, 5 + 15 = 20 for a registration and 8 + 15 = 23 for a
  // reply. A registration with 0xFFFFFFFF - 20 bytes of data just fits; with one more the 32-bit
  // sum would wrap to 0.
  const LimitCase cases[] = {
      {"request, no data", Built::kRequest, 0, 1},
      {"request, two bytes", Built::kRequest, 2, 3},
      {"request, the largest", Built::kRequest, 0xFFFFFFFE, 0xFFFFFFFF},
      {"request, one more", Built::kRequest, 0xFFFFFFFF, 0},
      {"registration, two bytes", Built::kRegistration, 2, 5 + 15 + 2},
      {"registration, the largest", Built::kRegistration, 0xFFFFFFFF - 20, 0xFFFFFFFF},
      {"registration, one more", Built::kRegistration, 0xFFFFFFFF - 19, 0},
      {"registration, 0xFFFFFFFF", Built::kRegistration, 0xFFFFFFFF, 0},
      {"reply, two bytes", Built::kReply, 2, 8 + 15 + 2},
      {"reply, the largest", Built::kReply, 0xFFFFFFFF - 23, 0xFFFFFFFF},
      {"reply, one more", Built::kReply, 0xFFFFFFFF - 22, 0},
      {"reply, 0xFFFFFFFF", Built::kReply, 0xFFFFFFFF, 0},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LengthOf(c.what, pool, c.size), c.length);
    // Of what fits, only the small ones are built: the largest is 4 GiB.
    if (c.length != 0 && c.size > two.size) continue;
    // The refused sizes get here too, and for them the builder must return an empty message, since
    // c.length is 0.
    const Message m = Build(c.what, pool, two.p.get(), c.size);
    ASSERT_EQ(m.size(), c.length);
    // The last two bytes are looked at only when two were given. An empty message has no such
    // bytes, and the pointer would lie before its start.
    if (c.size == two.size) {
      EXPECT_EQ(Hex(m.data() + m.size() - 2, 2), "AB CD");
    }
  }
}

// Lengths that fit a block but no 32-bit process can hold (a vector there
// takes at most 2 GiB - 1) are refused, not thrown through the exports.
TEST_F(MessagesTest, MessagesThatCannotBeHeldAreEmptyNotThrown) {
  if (sizeof(void*) != 4) GTEST_SKIP() << "a 64-bit process may hold them";
  Describe("hostname", {{2000, 4}});
  const ExactBuffer two(std::vector<uint8_t>{0xAB, 0xCD});
  for (const Built what : {Built::kRequest, Built::kRegistration, Built::kReply}) {
    // The first size is 2 GiB, one byte beyond what a vector holds there. The second is the
    // largest for which even the reply, with 23 bytes of its own, has a length that fits 32 bits.
    for (const uint32_t size : {0x80000000u, 0xFFFFFFFF - 23}) {
      SCOPED_TRACE(size);
      // A length of 0 would mean a refusal for the block limit. Ruling that out first makes sure
      // that the empty message below comes from the other check.
      ASSERT_NE(LengthOf(what, pool, size), 0u);
      EXPECT_TRUE(Build(what, pool, two.p.get(), size).empty());
    }
  }
}

// What the builders write, the readers read back.
TEST_F(MessagesTest, ReadersTakeBackWhatTheBuildersWrite) {
  Describe("127.0.0.1", {{1234, 2}, {1300, 1}});
  const Message desc = DescribeEndpoint(pool);
  const uint8_t data[] = {9, 8, 7};

  const Message reg = BuildRegistration(pool, data, sizeof data);
  // The server reads the registration without its type byte.
  ExactBuffer body(std::vector<uint8_t>(reg.begin() + 1, reg.end()));
  RegistrationView v;
  ASSERT_TRUE(ReadRegistrationBody(body.p.get(), body.size, v));
  EXPECT_EQ(Hex(v.description, v.description_len), Hex(desc));
  EXPECT_EQ(Hex(v.data, v.data_len), "09 08 07");

  const Message reply = BuildRegistrationReply(pool, true, 0x0102, data, sizeof data);
  // The reply is read whole, type byte included, while the registration's reader above starts
  // behind it. Passing either reader the other form would shift each field by one byte.
  ExactBuffer rb(reply);
  RegistrationReplyView r;
  ASSERT_TRUE(ReadRegistrationReply(rb.p.get(), rb.size, r));
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.client_id, 0x0102);
  EXPECT_EQ(Hex(r.description, r.description_len), Hex(desc));
  // The reader leaves the digit at the front of the rest, so the application's answer begins one
  // byte further on.
  EXPECT_EQ(Hex(r.rest, r.rest_len), "31 09 08 07");
}

struct BodyCase {
  const char* name;
  std::string hex;  // the registration without its type byte
  bool ok;
  uint32_t description_len;
  std::string data_hex;
};

TEST(ReadRegistrationBody, Table) {
  // D must lie within the buffer, and the host text and at least one whole range within D. A host
  // length of 0xFFFFFFFD plus its own 4 bytes would wrap to 1 in 32 bits and seem to fit, so the
  // check must not add that way. Spare bytes after the last range are accepted as long as D covers
  // them: with D = 12 the data start at EE.
  const BodyCase cases[] = {
      {"empty", "", false, 0, ""},
      {"shorter than the length", "0A 00 00", false, 0, ""},
      {"length only, D 0", "00 00 00 00", false, 0, ""},
      {"D one beyond the end", "0B 00 00 00 03 00 00 00 61 62 63 D0 07 04", false, 0, ""},
      {"D far beyond the end", "FF FF FF FF 03 00 00 00 61 62 63 D0 07 04", false, 0, ""},
      {"D too short for the host length", "03 00 00 00 03 00 00", false, 0, ""},
      {"host length beyond D", "0A 00 00 00 08 00 00 00 61 62 63 D0 07 04", false, 0, ""},
      {"host length near 2^32", "07 00 00 00 FD FF FF FF 61 62 63", false, 0, ""},
      {"host but no range", "07 00 00 00 03 00 00 00 61 62 63", false, 0, ""},
      {"host and two range bytes", "09 00 00 00 03 00 00 00 61 62 63 D0 07", false, 0, ""},
      {"range bytes outside D do not count", "09 00 00 00 03 00 00 00 61 62 63 D0 07 04", false, 0,
       ""},
      {"valid, no data", "0A 00 00 00 03 00 00 00 61 62 63 D0 07 04", true, 10, ""},
      {"valid, with data", "0A 00 00 00 03 00 00 00 61 62 63 D0 07 04 AA 00 BB", true, 10,
       "AA 00 BB"},
      {"valid, empty host", "07 00 00 00 00 00 00 00 D0 07 04 01", true, 7, "01"},
      {"valid, bytes after the last range", "0C 00 00 00 03 00 00 00 61 62 63 D0 07 04 D1 07 EE",
       true, 12, "EE"},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExactBuffer b(FromHex(c.hex));
    RegistrationView v;
    ASSERT_EQ(ReadRegistrationBody(b.p.get(), b.size, v), c.ok);
    if (!c.ok) continue;
    // The view points into the input, 4 bytes in, behind D. Nothing is copied, so it can be used
    // only while the buffer lives.
    EXPECT_EQ(v.description, b.p.get() + 4);
    EXPECT_EQ(v.description_len, c.description_len);
    EXPECT_EQ(v.data, b.p.get() + 4 + c.description_len);
    EXPECT_EQ(Hex(v.data, v.data_len), c.data_hex);
  }
}

struct ReplyCase {
  const char* name;
  std::string hex;
  bool ok;
  bool accepted;
  uint16_t id;
  uint32_t description_len;
  std::string rest_hex;
};

TEST(ReadRegistrationReply, Table) {
  const std::string desc = "03 00 00 00 61 62 63 D0 07 04";  // D = 10
  // The header is 1 type byte, 2 of id and 4 of D, so six bytes are too few. The id bytes 05 01
  // read as 0x0105. In "host but no whole range" D = 8 leaves one byte after the text where a
  // range needs three.
  const ReplyCase cases[] = {
      {"empty", "", false, false, 0, 0, ""},
      {"six bytes", "4F 01 00 0A 00 00", false, false, 0, 0, ""},
      {"header only, D 0", "4F 01 00 00 00 00 00", false, false, 0, 0, ""},
      {"D one beyond the end", "4F 01 00 0B 00 00 00 " + desc, false, false, 0, 0, ""},
      {"D far beyond the end", "4F 01 00 FF FF FF FF " + desc + " 31", false, false, 0, 0, ""},
      {"host length beyond D", "4F 01 00 0A 00 00 00 09 00 00 00 61 62 63 D0 07 04 31", false,
       false, 0, 0, ""},
      {"host but no whole range", "4F 01 00 08 00 00 00 03 00 00 00 61 62 63 D0 31", false, false,
       0, 0, ""},
      {"accepted, digit only", "4F 05 01 0A 00 00 00 " + desc + " 31", true, true, 0x0105, 10,
       "31"},
      {"accepted, with answer", "4F 02 00 0A 00 00 00 " + desc + " 31 00 FF", true, true, 2, 10,
       "31 00 FF"},
      {"refused, with answer", "45 00 00 0A 00 00 00 " + desc + " 30 6E 6F", true, false, 0, 10,
       "30 6E 6F"},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExactBuffer b(FromHex(c.hex));
    RegistrationReplyView v;
    ASSERT_EQ(ReadRegistrationReply(b.p.get(), b.size, v), c.ok);
    // After a refusal the view is not looked at, so these tests promise nothing about what it then
    // holds.
    if (!c.ok) continue;
    EXPECT_EQ(v.accepted, c.accepted);
    EXPECT_EQ(v.client_id, c.id);
    EXPECT_EQ(v.description, b.p.get() + 7);
    EXPECT_EQ(v.description_len, c.description_len);
    EXPECT_EQ(v.rest, b.p.get() + 7 + c.description_len);
    EXPECT_EQ(Hex(v.rest, v.rest_len), c.rest_hex);
  }
}

}  // namespace
}  // namespace blockwire

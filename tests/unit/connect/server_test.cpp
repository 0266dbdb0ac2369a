// The server's handling of what the delivery thread delivers: which bytes of
// each message reach the host, and which messages need no answer. No
// transport runs: the handler is called as the delivery thread calls it.
#include "connect/server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "node.h"
#include "support/bytes.h"

namespace blockwire::testing {
namespace {

struct Seen {
  int calls = 0;
  std::vector<uint8_t> data;
  const uint8_t* ptr = nullptr;
  uint16_t peer = 0, block = 0;
  uint8_t type = 0;
};

int32_t Record(void* ctx, const uint8_t* d, uint32_t n, uint16_t peer, uint16_t block,
               uint8_t type) {
  auto& s = *static_cast<Seen*>(ctx);
  ++s.calls;
  s.data.assign(d, d + n);
  s.ptr = d;
  s.peer = peer;
  s.block = block;
  s.type = type;
  return 1;
}

// A heap block of exactly the message: one byte read too far is an ASan error.
std::unique_ptr<uint8_t[]> Exact(const std::vector<uint8_t>& v) {
  auto p = std::make_unique<uint8_t[]>(v.size());
  std::copy(v.begin(), v.end(), p.get());
  return p;
}

class ServerDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override { node_.server.SetHost(&Record, &seen_); }
  bool Deliver(const std::vector<uint8_t>& block, uint16_t peer = 9, uint16_t no = 0x7FFE) {
    held_ = Exact(block);
    return ServerSide::OnDelivered(&node_.server, held_.get(), static_cast<uint32_t>(block.size()),
                                   peer, no);
  }

  Node node_;
  Seen seen_;
  std::unique_ptr<uint8_t[]> held_;
};

struct RegistrationCase {
  const char* name;
  std::string hex;  // the registration after its type byte
  bool passed;
  std::string data_hex;  // what the host sees
};

TEST_F(ServerDeliveryTest, RegistrationReachesTheHostWithoutItsDescription) {
  const std::string desc = "03 00 00 00 61 62 63 D0 07 04";  // D = 10
  const RegistrationCase cases[] = {
      {"with data", "0A 00 00 00 " + desc + " 11 22 00 33", true, "11 22 00 33"},
      {"no data", "0A 00 00 00 " + desc, true, ""},
      {"bytes after the last range stay in the description",
       "0C 00 00 00 03 00 00 00 61 62 63 D0 07 04 D1 07 44", true, "44"},
      {"empty", "", false, ""},
      {"shorter than the length", "0A 00", false, ""},
      {"D one beyond the end", "0B 00 00 00 " + desc, false, ""},
      {"D far beyond the end", "FF FF FF 7F " + desc + " 11", false, ""},
      {"host length beyond D", "0A 00 00 00 07 00 00 00 61 62 63 D0 07 04 11", false, ""},
      {"host but no range", "07 00 00 00 03 00 00 00 61 62 63 11 22 33", false, ""},
      {"host and two range bytes", "09 00 00 00 03 00 00 00 61 62 63 D0 07 04", false, ""},
  };
  for (const RegistrationCase& c : cases) {
    SCOPED_TRACE(c.name);
    seen_ = Seen{};
    std::vector<uint8_t> block = FromHex(c.hex);
    block.insert(block.begin(), kMsgRegistration);
    // A registration waits for the host's answer; one that does not read
    // goes at once.
    EXPECT_EQ(Deliver(block), !c.passed);
    if (!c.passed) {
      EXPECT_EQ(seen_.calls, 0);
      continue;
    }
    ASSERT_EQ(seen_.calls, 1);
    EXPECT_EQ(Hex(seen_.data), c.data_hex);
    EXPECT_EQ(seen_.ptr, held_.get() + 1 + 4 + GetU32(held_.get() + 1));
    EXPECT_EQ(seen_.peer, 9u);
    EXPECT_EQ(seen_.block, 0x7FFEu);
    EXPECT_EQ(seen_.type, kMsgRegistration);
  }
}

TEST_F(ServerDeliveryTest, RequestAndUnregistrationReachTheHostAfterTheirTypeByte) {
  EXPECT_FALSE(Deliver(FromHex("51 00 FF 52"), 4, 6));  // 'Q': waits for its answer
  ASSERT_EQ(seen_.calls, 1);
  EXPECT_EQ(seen_.ptr, held_.get() + 1);
  EXPECT_EQ(Hex(seen_.data), "00 FF 52");
  EXPECT_EQ(seen_.type, kMsgRequest);
  EXPECT_EQ(seen_.peer, 4u);
  EXPECT_EQ(seen_.block, 6u);

  EXPECT_TRUE(Deliver({kMsgUnregistration}, 4, 7));  // answered by the server itself
  ASSERT_EQ(seen_.calls, 2);
  EXPECT_TRUE(seen_.data.empty());
  EXPECT_EQ(seen_.type, kMsgUnregistration);
}

TEST_F(ServerDeliveryTest, WithoutAHostNothingIsCalledAndOnlyAnUnregistrationGoes) {
  node_.server.SetHost(nullptr, nullptr);
  EXPECT_FALSE(Deliver({kMsgRequest, 1, 2}));
  EXPECT_TRUE(Deliver({kMsgUnregistration}));
  EXPECT_EQ(seen_.calls, 0);
}

}  // namespace
}  // namespace blockwire::testing

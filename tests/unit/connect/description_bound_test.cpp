// An endpoint description lists at most the ranges of the largest pool (64
// sockets). A longer list describes no real peer: the readers refuse it, no
// peer record is made of it, and a registration that carries it never
// reaches the host. Each message is its own heap block of exactly its
// length, so that ASan sees a read past its end.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "connect/messages.h"
#include "node.h"
#include "support/bytes.h"

namespace blockwire::testing {
namespace {

// A description of host "h" and n one-port ranges, then `extra` bytes.
std::vector<uint8_t> Description(uint32_t n, uint32_t extra = 0) {
  std::vector<uint8_t> d(4 + 1 + 3 * static_cast<size_t>(n) + extra, 0);
  uint32_t at = 0;
  WriteText(d.data(), "h", at);
  for (uint32_t i = 0; i < n; ++i, at += 3) {
    PutU16(d.data() + at, static_cast<uint16_t>(1000 + i));
    d[at + 2] = 1;
  }
  return d;
}

// A registration (with its type byte) carrying d and two bytes of data.
std::vector<uint8_t> Registration(const std::vector<uint8_t>& d) {
  std::vector<uint8_t> m(1 + 4 + d.size() + 2);
  m[0] = kMsgRegistration;
  PutU32(m.data() + 1, static_cast<uint32_t>(d.size()));
  std::copy(d.begin(), d.end(), m.begin() + 5);
  m[m.size() - 2] = 0xAB;
  m[m.size() - 1] = 0xCD;
  return m;
}

std::unique_ptr<uint8_t[]> Exact(const std::vector<uint8_t>& v) {
  auto p = std::make_unique<uint8_t[]>(v.size());
  std::copy(v.begin(), v.end(), p.get());
  return p;
}

int g_host_calls = 0;
int32_t CountCall(void*, const uint8_t*, uint32_t, uint16_t, uint16_t, uint8_t) {
  ++g_host_calls;
  return 1;
}

TEST(DescriptionBound, NoMoreRangesThanAPoolHasSockets) {
  struct Case {
    uint32_t ranges, extra;
    bool valid;
  };
  const Case cases[] = {
      {1, 0, true},   {63, 0, true},  {64, 0, true},   {64, 2, true},
      {65, 0, false}, {65, 2, false}, {300, 0, false}, {0xFFFF, 0, false},
  };
  Node node;
  node.server.SetHost(&CountCall, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ranges << " ranges, " << c.extra << " bytes more");
    const std::vector<uint8_t> d = Description(c.ranges, c.extra);
    const auto dl = static_cast<uint32_t>(d.size());
    const auto held = Exact(d);
    EXPECT_EQ(DescriptionValid(held.get(), dl), c.valid);
    PeerRef p = node.peers.PeerFromDescriptor(held.get(), dl);
    EXPECT_EQ(static_cast<bool>(p), c.valid) << "the reader and the table disagree";
    if (p) {
      EXPECT_EQ(p->Ranges.size(), c.ranges);
    }

    const std::vector<uint8_t> reg = Registration(d);
    const auto r = Exact(reg);
    RegistrationView v;
    EXPECT_EQ(ReadRegistrationBody(r.get() + 1, static_cast<uint32_t>(reg.size() - 1), v), c.valid);
    if (c.valid) {
      EXPECT_EQ(v.data_len, 2u);
    }

    g_host_calls = 0;
    ServerSide::OnDelivered(&node.server, r.get(), static_cast<uint32_t>(reg.size()), 9, 1);
    EXPECT_EQ(g_host_calls, c.valid ? 1 : 0);
  }
  // Our own largest pool's description is one a peer takes.
  SocketPool pool(node.ctx);
  pool.LocalHostName = "127.0.0.1";
  for (uint32_t i = 0; i < kMaxSockets; ++i)
    pool.PortRanges.push_back(TPortRange{static_cast<uint16_t>(1100 + 2 * i), 1});
  const Message own = DescribeEndpoint(pool);
  EXPECT_TRUE(DescriptionValid(own.data(), static_cast<uint32_t>(own.size())));
}

TEST(DescriptionBound, TheShortestRegistrationIsReadable) {
  const std::vector<uint8_t> reg = Registration(std::vector<uint8_t>{0, 0, 0, 0, 1, 2, 1});
  ASSERT_EQ(reg.size(), kShortestRegistration + 2);  // two bytes of data
  const auto r = Exact(reg);
  RegistrationView v;
  EXPECT_TRUE(ReadRegistrationBody(r.get() + 1, kShortestRegistration - 1, v));
  EXPECT_EQ(v.data_len, 0u);
  EXPECT_FALSE(ReadRegistrationBody(r.get() + 1, kShortestRegistration - 2, v));
}

}  // namespace
}  // namespace blockwire::testing

// The server's memory of the registrations it answered, by sender, as a
// plain value: for how long, until when, and for how many.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "transport/delivered_once.h"

namespace blockwire {
namespace {

constexpr uint32_t kA = 0x0100007F, kB = 0x0200007F;  // 127.0.0.1, 127.0.0.2
constexpr uint32_t kKeep = 120000;

TEST(RegistrationsOnce, KnownBySenderAndBlockForTheKeepingTimeAcrossTheTickWrap) {
  const uint32_t t0 = 0xFFFFFF00u;
  RegistrationsOnce r;
  EXPECT_FALSE(r.Seen(kA, 2100, 0, t0, kKeep));
  r.Remember(kA, 2100, 0, 40, t0, kKeep);
  EXPECT_TRUE(r.Seen(kA, 2100, 0, t0 + kKeep, kKeep));
  EXPECT_FALSE(r.Seen(kA, 2100, 0, t0 + kKeep + 1, kKeep));
  EXPECT_FALSE(r.Seen(kB, 2100, 0, t0, kKeep));
  EXPECT_FALSE(r.Seen(kA, 2101, 0, t0, kKeep));
  EXPECT_FALSE(r.Seen(kA, 2100, 2, t0, kKeep));
}

TEST(RegistrationsOnce, ForgottenWhenItsClientHasTheReply) {
  RegistrationsOnce r;
  r.Remember(kA, 2100, 0, 40, 10, kKeep);
  r.Remember(kA, 2110, 0, 40, 11, kKeep);  // the same client registered twice
  r.Remember(kA, 2120, 0, 41, 12, kKeep);
  r.Remember(kA, 2130, 0, 0, 13, kKeep);  // refused: no client to show it
  r.ForgetClient(40);
  EXPECT_FALSE(r.Seen(kA, 2100, 0, 20, kKeep));
  EXPECT_FALSE(r.Seen(kA, 2110, 0, 20, kKeep));
  EXPECT_TRUE(r.Seen(kA, 2120, 0, 20, kKeep));
  r.ForgetClient(0);
  EXPECT_TRUE(r.Seen(kA, 2130, 0, 20, kKeep)) << "0 is nobody";
  EXPECT_EQ(r.size(), 2u);

  // Answered again: the newer answer's client is the one that counts.
  r.Remember(kA, 2120, 0, 42, 30, kKeep);
  EXPECT_EQ(r.size(), 2u);
  r.ForgetClient(41);
  EXPECT_TRUE(r.Seen(kA, 2120, 0, 31, kKeep));
  r.ForgetClient(42);
  EXPECT_FALSE(r.Seen(kA, 2120, 0, 31, kKeep));
}

TEST(RegistrationsOnce, KeepsTheReplyUpToItsBound) {
  RegistrationsOnce r;
  const std::vector<uint8_t> small(10, 'a'), large(RegistrationsOnce::kKeptReply + 1, 'b');
  r.Remember(kA, 2100, 0, 40, 10, kKeep, small.data(), static_cast<uint32_t>(small.size()));
  r.Remember(kA, 2101, 0, 41, 10, kKeep, large.data(), static_cast<uint32_t>(large.size()));
  const RegistrationsOnce::Answer* a = r.Find(kA, 2100, 0, 20, kKeep);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->reply, small);
  EXPECT_EQ(a->client_id, 40);
  a = r.Find(kA, 2101, 0, 20, kKeep);
  ASSERT_NE(a, nullptr) << "a long reply is still remembered as answered";
  EXPECT_TRUE(a->reply.empty());
}

TEST(RegistrationsOnce, BoundedInCountAndAge) {
  RegistrationsOnce r;
  for (uint16_t i = 0; i < RegistrationsOnce::kKept + 1; ++i)
    r.Remember(kA, static_cast<uint16_t>(2000 + i), 0, static_cast<uint16_t>(i + 1), 100 + i,
               kKeep);
  EXPECT_EQ(r.size(), RegistrationsOnce::kKept);
  EXPECT_FALSE(r.Seen(kA, 2000, 0, 500, kKeep)) << "the oldest gave way";
  EXPECT_TRUE(r.Seen(kA, 2001, 0, 500, kKeep));
  // One answered after all of those expired leaves only itself.
  r.Remember(kB, 2100, 0, 9, 100 + RegistrationsOnce::kKept + kKeep + 1, kKeep);
  EXPECT_EQ(r.size(), 1u);
}

}  // namespace
}  // namespace blockwire

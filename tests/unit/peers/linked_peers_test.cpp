// The provisional records that carried a client's registration, taken out
// once the client shows that it has the reply.
#include <gtest/gtest.h>

#include <vector>

#include "held_elsewhere.h"
#include "peers/peer_table.h"
#include "platform/platform.h"

namespace blockwire {
namespace {

class LinkedPeersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(table_.Create()); }
  PeerRef Add(uint16_t id, const char* host, char mark, uint16_t linked) {
    PeerRef p = table_.NewPeer(host, 1500, id);
    p->RegMark = mark;
    p->LinkedId = linked;
    EXPECT_EQ(table_.AddPeer(p), 1);
    return p;
  }
  static uint32_t Addr(const char* dotted) {
    uint32_t a = 0;
    EXPECT_TRUE(platform::ops().resolve_ipv4(dotted, &a));
    return a;
  }

  Context ctx_;
  PeerTable table_{ctx_};
};

TEST_F(LinkedPeersTest, OnlyProvisionalRecordsOfThatClientFromItsAddressGo) {
  PeerRef carried = Add(3, "127.0.0.1", 'N', 40);
  PeerRef again = Add(4, "127.0.0.1", 'N', 40);      // a second registration of it
  PeerRef elsewhere = Add(5, "127.0.0.2", 'N', 40);  // another machine named its ports
  PeerRef other_client = Add(6, "127.0.0.1", 'N', 41);
  PeerRef unanswered = Add(7, "127.0.0.1", 'N', 0);
  PeerRef registered = Add(40, "127.0.0.1", 'Y', 3);  // the client itself
  PeerRef registered_too = Add(8, "127.0.0.1", 'U', 40);

  EXPECT_EQ(table_.RemoveLinkedTo(40, Addr("127.0.0.1")), (std::vector<uint16_t>{3, 4}));
  EXPECT_EQ(carried->Removed.load(), 1);
  EXPECT_EQ(again->Removed.load(), 1);
  for (const PeerRef& stays : {elsewhere, other_client, unanswered, registered, registered_too}) {
    SCOPED_TRACE(stays->Id);
    EXPECT_EQ(stays->Removed.load(), 0);
    EXPECT_EQ(table_.FindPeer(stays->Id).get(), stays.get());
  }
  // Nothing is left to take, and id 0 links nobody.
  EXPECT_TRUE(table_.RemoveLinkedTo(40, Addr("127.0.0.1")).empty());
  EXPECT_TRUE(table_.RemoveLinkedTo(0, Addr("127.0.0.1")).empty());
  EXPECT_EQ(unanswered->Removed.load(), 0);
}

TEST_F(LinkedPeersTest, WithoutTheLockNothingGoes) {
  PeerRef carried = Add(3, "127.0.0.1", 'N', 40);
  ctx_.timings.lock_wait_ms = 20;
  {
    testing::HeldElsewhere held(ctx_.engine);
    EXPECT_TRUE(table_.RemoveLinkedTo(40, Addr("127.0.0.1")).empty());
  }
  EXPECT_EQ(carried->Removed.load(), 0);
  table_.Destroy();
  EXPECT_TRUE(table_.RemoveLinkedTo(40, Addr("127.0.0.1")).empty());
}

}  // namespace
}  // namespace blockwire

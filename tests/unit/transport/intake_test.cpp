// The receive path's decisions about one arriving datagram: which kinds a
// side takes, which datagrams are whole, who may speak for a peer and what
// a complete block asks for. Plain functions: no queue, socket or thread.
#include "transport/intake.h"

#include <gtest/gtest.h>

#include <string>

namespace blockwire {
namespace {

TEST(Intake, EachSideTakesOnlyTheKindsItsPeerSends) {
  struct Case {
    char kind;
    bool server, taken;
  };
  const Case cases[] = {
      {kKindRequest, true, true},   {kKindReceipt, true, true},   {kKindReply, true, false},
      {kKindProgress, true, false}, {kKindReply, false, true},    {kKindReceipt, false, true},
      {kKindProgress, false, true}, {kKindRequest, false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReceivesKind(c.kind, c.server), c.taken)
        << c.kind << (c.server ? " at a server" : " at a client");
  // Only a request opens a provisional peer.
  for (char k : {kKindReply, kKindReceipt, kKindProgress}) EXPECT_FALSE(OpensProvisionalPeer(k));
  EXPECT_TRUE(OpensProvisionalPeer(kKindRequest));
  // A server found an unnamed sender by its address already.
  EXPECT_FALSE(ChecksSender(false, true));
  EXPECT_TRUE(ChecksSender(true, true));
  EXPECT_TRUE(ChecksSender(false, false));
  EXPECT_TRUE(ChecksSender(true, false));
}

TEST(Intake, AOneDatagramBlockMustHoldWhatItsHeaderClaims) {
  struct Case {
    const char* name;
    char kind;
    uint32_t size, index, payload;  // payload: bytes after the header
    Shape shape;
  };
  const Case cases[] = {
      {"request, whole", kKindRequest, 10, 0, 10, Shape::kSingle},
      {"request, largest", kKindRequest, kMaxPayloadQ, 0, kMaxPayloadQ, Shape::kSingle},
      {"request, one more is a packet", kKindRequest, kMaxPayloadQ + 1, 0, 100, Shape::kPacket},
      {"reply, largest", kKindReply, kMaxPayload, 0, kMaxPayload, Shape::kSingle},
      {"reply, one more is a packet", kKindReply, kMaxPayload + 1, 5, 3, Shape::kPacket},
      {"empty block", kKindReceipt, 0, 0, 0, Shape::kSingle},
      {"trailing bytes are ignored", kKindReceipt, 1, 0, 4, Shape::kSingle},
      {"one byte short", kKindReply, 10, 0, 9, Shape::kMalformed},
      {"nothing after the header", kKindProgress, 2, 0, 0, Shape::kMalformed},
      {"index beyond the only packet", kKindReply, 10, 1, 10, Shape::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatagramHeader h;
    h.Kind = c.kind;
    h.Size = c.size;
    h.Index = c.index;
    EXPECT_EQ(ShapeOf(h, HeaderLength(c.kind) + c.payload), c.shape);
  }
}

TEST(Intake, ACompleteBlockGoesWhereItsKindSaysAndAStrangerMayOnlyRegister) {
  struct Case {
    char kind;
    bool registered, admitted;
    BlockAction action;
  };
  const Case cases[] = {
      {kKindReply, false, false, BlockAction::kDeliverReply},
      {kKindReceipt, false, false, BlockAction::kApplyReceipt},
      {kKindProgress, true, false, BlockAction::kApplyProgress},
      {kKindRequest, true, false, BlockAction::kDeliverRequest},
      {kKindRequest, false, true, BlockAction::kDeliverRequest},
      {kKindRequest, false, false, BlockAction::kDrop},
      {'X', true, true, BlockAction::kDrop},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ActionFor(c.kind, c.registered, c.admitted), c.action)
        << c.kind << " registered " << c.registered << " admitted " << c.admitted;
}

platform::SockAddrIn From(uint32_t addr, uint16_t port) {
  platform::SockAddrIn a;
  a.family = platform::kAfInet;
  a.addr_be = addr;
  a.port_be = platform::HostToNet16(port);
  return a;
}

TEST(Intake, ASenderSpeaksForAPeerFromItsAddressAndDescribedPorts) {
  constexpr uint32_t kHome = 0x0100007F, kOther = 0x0200007F;
  TNetPeer unresolved;  // 0.0.0.0: no one, not even a sender from 0.0.0.0
  EXPECT_FALSE(SenderMatches(unresolved, From(kOther, 1)));
  EXPECT_FALSE(SenderMatches(unresolved, From(0, 1)));

  TNetPeer plain;
  plain.Addr = From(kHome, 4000);
  EXPECT_TRUE(SenderMatches(plain, From(kHome, 9999)));  // no ports described
  EXPECT_FALSE(SenderMatches(plain, From(kOther, 4000)));

  TNetPeer described;
  described.Addr = From(kHome, 4000);
  described.DescribedPorts = true;
  described.Ranges = {TPortRange{4000, 3}, TPortRange{5000, 0}};  // a count of 0 is one port
  struct Case {
    uint16_t port;
    bool ok;
  };
  for (const Case& c : {Case{3999, false}, Case{4000, true}, Case{4002, true}, Case{4003, false},
                        Case{5000, true}, Case{5001, false}})
    EXPECT_EQ(SenderMatches(described, From(kHome, c.port)), c.ok) << c.port;
  EXPECT_FALSE(SenderMatches(described, From(kOther, 4000)));
}

}  // namespace
}  // namespace blockwire

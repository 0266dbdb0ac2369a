// The receive path's decisions about one arriving datagram: which kinds a
// side takes, which datagrams are whole, who may speak for a peer and what
// a complete block asks for. Plain functions: no queue, socket or thread.
#include "transport/intake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace blockwire {
namespace {

// The two sides are not mirror images: a receipt is taken by both, a request only by a server, and
// replies and progress reports only by a client. The table pairs each of the four kinds with both
// roles, so a change to one side's set shows up here.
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
  // A server found an unnamed sender by its address already.
  EXPECT_FALSE(ChecksSender(false, true));
  // Of the four combinations only the unnamed sender at a server skips the check. A sender that
  // gives a peer id is checked at either side, and a client also checks an unnamed one.
  EXPECT_TRUE(ChecksSender(true, true));
  EXPECT_TRUE(ChecksSender(false, false));
  EXPECT_TRUE(ChecksSender(true, false));
}

// Size alone decides between one datagram and several. Only for the one-datagram shape are the
// index and the byte count judged here; a packet of a larger block passes as kPacket even when its
// length is wrong, and StorePacketData rejects it later.
TEST(Intake, AOneDatagramBlockMustHoldWhatItsHeaderClaims) {
  struct Case {
    const char* name;
    char kind;
    uint32_t size, index, payload;  // payload: bytes after the header
    Shape shape;
  };
  // The limit depends on the kind because the headers differ: 17 + 1007 bytes for a request and 19
  // + 1005 for a reply both fill 1024. The kPacket rows carry deliberately wrong payloads, such as
  // 100 bytes at index 0 of a 1008-byte request, to show that these are not looked at.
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
    // The length passed is that of the whole datagram, header included, so a receipt of Size 0
    // arrives with exactly HeaderLength bytes and is still whole.
    EXPECT_EQ(ShapeOf(h, HeaderLength(c.kind) + c.payload), c.shape);
  }
}

// A stand-in for the connection layer's rule: a registration starts with
// 'R'. It reads every byte it is given, so that ASan sees a size that
// reaches past the datagram (each datagram below is its own heap block of
// exactly its length).
size_t g_rule_calls = 0;
uint32_t g_rule_size = 0;
bool StartsRegistration(const uint8_t* block, uint32_t size) {
  ++g_rule_calls;
  g_rule_size = size;
  // Volatile keeps the compiler from dropping the loop, without which ASan would have no reads to
  // check.
  volatile uint32_t sum = 0;
  for (uint32_t i = 0; i < size; ++i) sum = sum + block[i];
  return size > 0 && block[0] == 'R';
}
constexpr uint32_t kShortest = 12;

// Index and size go into the header as claimed, while payload is the number of bytes really
// present, so a case can make the two disagree.
std::vector<uint8_t> Gram(char kind, uint32_t index, uint32_t size, uint32_t payload,
                          uint8_t first) {
  std::vector<uint8_t> d(HeaderLength(kind) + payload, 0x55);
  WriteHeader(d.data(), MakeBlockKey(0, 4), index, size, kind, 0);
  // With no payload the vector ends at the header, and writing the first byte would run past it.
  if (payload) d[HeaderLength(kind)] = first;
  return d;
}

// A sender with no peer record gets one only through a request that could belong to a
// registration. The rule can judge packet 0 alone, since only that one holds the start of the
// block; later packets are accepted on their exact length, without asking it. The length and index
// checks come first, so the rule never reads bytes that did not arrive.
TEST(Intake, OnlyWhatCouldStartARegistrationOpensAProvisionalPeer) {
  // That is 3016 bytes: two packets of 1007 and a last one of 1002, which is why kMaxPayloadQ - 5
  // is accepted at index 2 and one byte more is not.
  const uint32_t big = 3 * kMaxPayloadQ - 5;  // three packets
  struct Case {
    const char* name;
    char kind;
    uint32_t index, size, payload;
    uint8_t first;
    bool opens;
    uint32_t rule_size;  // what the rule was asked about; 0: not asked
  };
  // The two rows with Size 0xFFFFFFFF guard the arithmetic: such a block has 4265112 packets, so
  // index 7 is a middle packet that needs a full payload, while index 0xFFFFFFFF lies past the end
  // and its byte offset would not fit in 32 bits.
  const Case cases[] = {
      {"shortest registration", kKindRequest, 0, kShortest, kShortest, 'R', true, kShortest},
      {"one datagram, largest", kKindRequest, 0, kMaxPayloadQ, kMaxPayloadQ, 'R', true,
       kMaxPayloadQ},
      {"one byte shorter", kKindRequest, 0, kShortest - 1, kShortest - 1, 'R', false, 0},
      {"empty request", kKindRequest, 0, 0, 0, 'R', false, 0},
      {"another message", kKindRequest, 0, 40, 40, 'Q', false, 40},
      {"unregistration", kKindRequest, 0, 40, 40, 'U', false, 40},
      {"fewer bytes than its Size", kKindRequest, 0, 40, 39, 'R', false, 0},
      {"trailing bytes: the rule sees Size", kKindRequest, 0, 20, 30, 'R', true, 20},
      {"one-datagram block, index 1", kKindRequest, 1, 40, 40, 'R', false, 0},
      {"first packet", kKindRequest, 0, big, kMaxPayloadQ, 'R', true, kMaxPayloadQ},
      {"first packet, cut short", kKindRequest, 0, big, 3, 'R', false, 0},
      {"first packet of another message", kKindRequest, 0, big, kMaxPayloadQ, 'Q', false,
       kMaxPayloadQ},
      {"first packet without payload", kKindRequest, 0, big, 0, 'R', false, 0},
      {"last packet", kKindRequest, 2, big, kMaxPayloadQ - 5, 'x', true, 0},
      {"last packet, one byte more", kKindRequest, 2, big, kMaxPayloadQ - 4, 'x', false, 0},
      {"middle packet, cut short", kKindRequest, 1, big, 100, 'x', false, 0},
      {"index past the packet count", kKindRequest, 3, big, 10, 'R', false, 0},
      {"index far past", kKindRequest, 0xFFFFFFFFu, 0xFFFFFFFFu, 10, 'R', false, 0},
      {"largest Size, a later packet", kKindRequest, 7, 0xFFFFFFFFu, kMaxPayloadQ, 'R', true, 0},
      {"receipt", kKindReceipt, 0, 40, 40, 'R', false, 0},
      {"reply", kKindReply, 0, 40, 40, 'R', false, 0},
      {"progress report", kKindProgress, 0, 40, 40, 'R', false, 0},
      {"unknown kind", 'X', 0, 40, 40, 'R', false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> d = Gram(c.kind, c.index, c.size, c.payload, c.first);
    const auto len = static_cast<uint32_t>(d.size());
    DatagramHeader h;
    // Parsing succeeds even for kind 'X', so the refusals in the table come from
    // OpensProvisionalPeer and not from the parser.
    ASSERT_TRUE(ParseHeader(d.data(), len, h));
    // The counters are globals because the rule is passed as a plain function pointer; without the
    // reset, calls from the previous case would be counted in this one.
    g_rule_calls = 0;
    g_rule_size = 0;
    EXPECT_EQ(OpensProvisionalPeer(h, d.data(), len, &StartsRegistration, kShortest), c.opens);
    EXPECT_EQ(g_rule_calls, c.rule_size ? 1u : 0u);
    EXPECT_EQ(g_rule_size, c.rule_size);
    // Without a rule nothing may open one.
    EXPECT_FALSE(OpensProvisionalPeer(h, d.data(), len, nullptr, kShortest));
  }
}

// Registered and admitted matter for requests only, and either one is enough. The other known
// kinds are routed by kind alone, and an unknown kind is dropped even when both are true.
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

// The address is taken as already in network order and stored unchanged, while the port is given
// in host order and converted here.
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

  // Described ports narrow the match: the range from 4000 with a count of 3 covers 4000 to 4002,
  // so 3999 and 4003 both fail. The address must still match, as the last check shows with a port
  // that is in range.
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

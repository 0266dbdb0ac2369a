// Malformed datagrams sent over real sockets to running Nodes: short
// headers, sizes that claim more than arrived, packets that would write
// outside their block, absurd sizes, wrong indices and kinds, empty and
// oversized datagrams. None may be delivered or acknowledged, none may stop
// the receive thread, and a normal block must still go through afterwards.
//
// Most cases are sent by a peer the test plays itself (a raw socket that
// the server knows under kRawId, without described ports), so that they get
// past the sender check and reach the parser. A short datagram follows a
// longer one whose bytes would complete it: a receiver that read past what
// arrived would find a plausible datagram in its reused buffer.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "node_fixture.h"
#include "raw_wire.h"

namespace blockwire::testing {
namespace {

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(raw_.ok());
    w_.Start();
    if (HasFatalFailure()) return;
    PeerRef p = server().peers.NewPeer("127.0.0.1", raw_port(), kRawId);
    ASSERT_TRUE(p);
    ASSERT_EQ(server().peers.AddPeer(p), 1);
  }

  Node& server() { return w_.server(); }
  Node& client() { return w_.client(); }
  uint16_t raw_port() { return w_.pair.ports().port(12); }
  bool FromRaw(const Bytes& d) { return raw_.SendTo(w_.server_port(), d); }

  // A well-formed request of the raw peer, sent after the datagrams under
  // test to the same socket; true once the server delivered it and sent its
  // receipt (and with it every receipt queued before).
  bool RawSentinel(uint16_t block) {
    if (!FromRaw(Datagram(kKindRequest, kRawId, block, 0, 6, BytesOf("Qsent.")))) return false;
    return AwaitSentinel(w_.pair.delivered, w_.server_wire, block);
  }

  // A multi-packet request and its reply between the real client and the
  // server, byte for byte.
  void ExpectNormalExchange() {
    Bytes req = Pattern(3000, 77);
    req[0] = 'Q';
    const size_t before = w_.pair.delivered.count();
    ASSERT_EQ(client().send.SendBlock(req.data(), static_cast<uint32_t>(req.size()),
                                      w_.pair.to_server(), 0, kKindRequest, 1000, 5),
              1);
    ASSERT_TRUE(w_.pair.delivered.WaitFor(before + 1));
    const Delivered::Msg got = w_.pair.delivered.last();
    ASSERT_EQ(got.peer, NodePair::kClientId);
    ASSERT_EQ(got.data, Bytes(req.begin() + 1, req.end()));
    const Bytes reply = Pattern(2500, 78);
    ASSERT_EQ(server().server.SendToClient(reply.data(), static_cast<uint32_t>(reply.size()),
                                           got.peer, got.block),
              1);
    TAnswer r;
    ASSERT_EQ(TakeNext(client(), r), static_cast<int32_t>(MakeBlockKey(got.peer, got.block)));
    ASSERT_EQ(Bytes(r.Data, r.Data + r.Size), reply);
    std::free(r.Data);
  }

  WiredPair w_;
  RawSocket raw_{kLoopbackV4, w_.pair.ports().port(12)};
};

// A one-datagram request cut short: `keep` bytes of a request whose body is
// `body_size` bytes. The full request of the same body goes first, so the
// missing bytes sit in the receiver's buffer.
struct TruncatedRequest {
  const char* name;
  uint32_t body_size;
  uint32_t keep;
};

TEST_F(BadInput, TruncatedSingleDatagramsAreDroppedUnanswered) {
  const TruncatedRequest cases[] = {
      {"16 bytes, less than any header", 6, 16},
      {"header only, Size 1", 1, kHeaderQ},
      {"one byte fewer than Size", 11, kHeaderQ + 10},
      {"Size of a full packet, 10 bytes arrived", kMaxPayloadQ, kHeaderQ + 10},
  };
  uint16_t block = 100;
  std::vector<uint16_t> expected;
  for (const TruncatedRequest& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes body = Pattern(c.body_size, c.body_size);
    body[0] = 'Q';
    const uint16_t primer = block, bad = static_cast<uint16_t>(block + 2),
                   sentinel = static_cast<uint16_t>(block + 4);
    block = static_cast<uint16_t>(block + 6);

    ASSERT_TRUE(FromRaw(Datagram(kKindRequest, kRawId, primer, 0, c.body_size, body)));
    ASSERT_TRUE(w_.pair.delivered.WaitFor(expected.size() + 1));
    expected.push_back(primer);
    Bytes cut = Datagram(kKindRequest, kRawId, bad, 0, c.body_size, body);
    cut.resize(c.keep);
    ASSERT_TRUE(FromRaw(cut));
    ASSERT_TRUE(RawSentinel(sentinel));
    expected.push_back(sentinel);

    EXPECT_EQ(DeliveredBlocks(w_.pair.delivered), expected);
    EXPECT_EQ(w_.server_wire.Receipts(bad), 0u) << "a block that did not arrive was acknowledged";
    EXPECT_EQ(w_.server_wire.CompleteReceipts(primer), 1u);
  }
  ExpectNormalExchange();
}

// Reports and replies have the longer header: 18 bytes miss the high byte of
// RefBlockNo. Here the buffer holds the byte that would make each one name
// a real block: the server's unacknowledged reply to the raw peer, and the
// client's request that waits for its reply.
TEST_F(BadInput, ReportOrReplyOneByteShortOfItsHeaderChangesNothing) {
  // The server's side: a reply to the raw peer that the raw peer never
  // acknowledges stays in the server's send queue.
  ASSERT_TRUE(FromRaw(Datagram(kKindRequest, kRawId, 300, 0, 5, BytesOf("Qwork"))));
  ASSERT_TRUE(w_.pair.delivered.WaitFor(1));
  const Bytes answer = BytesOf("done");
  ASSERT_EQ(server().server.SendToClient(answer.data(), 4, kRawId, 300), 1);
  const auto to_raw = [](const TBlockRec& e) {
    return e.Kind == kKindReply && e.Peer->Id == kRawId;
  };
  const SentView pending = FindSent(server(), to_raw);
  ASSERT_TRUE(pending.found);
  ASSERT_EQ(pending.outstanding, 1u);
  const uint16_t rb = pending.block;
  // Same high byte of RefBlockNo, another block: a complete receipt for
  // nothing.
  ASSERT_TRUE(FromRaw(Datagram(kKindReceipt, kRawId, 302, 0, 1, BytesOf("O"), rb ^ 1)));
  Bytes cut = Datagram(kKindReceipt, kRawId, 304, 0, 1, BytesOf("O"), rb);
  cut.resize(kHeader - 1);
  ASSERT_TRUE(FromRaw(cut));
  ASSERT_TRUE(RawSentinel(306));
  const SentView after = FindSent(server(), to_raw);
  EXPECT_TRUE(after.found) << "a cut receipt completed the server's reply";
  EXPECT_EQ(after.outstanding, 1u);

  // The client's side: its request waits for the server's answer.
  const Bytes req = BytesOf("Qwait");
  ASSERT_EQ(client().send.SendBlock(req.data(), 5, w_.pair.to_server(), 0, kKindRequest, 1000, 5),
            1);
  ASSERT_TRUE(w_.pair.delivered.WaitFor(3));
  const Delivered::Msg got = w_.pair.delivered.last();
  const uint16_t rq = got.block;
  const uint32_t key = MakeBlockKey(NodePair::kClientId, rq);
  ASSERT_TRUE(WaitUntil([&] {
    return FindSent(client(), [&](const TBlockRec& e) { return e.Key == key; }).outstanding == 0;
  }));
  ASSERT_TRUE(
      w_.FromServer(Datagram(kKindReceipt, NodePair::kClientId, 41, 0, 1, BytesOf("O"), rq)));
  cut = Datagram(kKindReply, NodePair::kClientId, 43, 0, 0, {}, rq);
  cut.resize(kHeader - 1);
  ASSERT_TRUE(w_.FromServer(cut));
  ASSERT_TRUE(w_.ClientSentinel(45));
  EXPECT_EQ(CountIn(client().recv.list(), [](const TRecvRec&) { return true; }), 0u)
      << "a cut reply reached the waiting client";
  EXPECT_TRUE(FindSent(client(), [&](const TBlockRec& e) { return e.Key == key; }).found);
  EXPECT_EQ(w_.client_wire.Receipts(43), 0u);

  // The real answer still reaches it.
  const Bytes reply = BytesOf("Areal");
  ASSERT_EQ(server().server.SendToClient(reply.data(), 5, got.peer, rq), 1);
  TAnswer r;
  ASSERT_EQ(TakeNext(client(), r), static_cast<int32_t>(key));
  EXPECT_EQ(Bytes(r.Data, r.Data + r.Size), reply);
  std::free(r.Data);
  ExpectNormalExchange();
}

// Packets of a two-packet request (1007 + 493 bytes) that must not be
// stored: each would either write outside the block, leave a hole taken for
// arrived bytes, or belong to another block or kind.
TEST_F(BadInput, PacketsThatDoNotFitTheirBlockAreNotStored) {
  Bytes body = Pattern(1500, 5);
  body[0] = 'Q';
  const std::vector<Bytes> good = Packets(kKindRequest, kRawId, 400, body);
  ASSERT_EQ(good.size(), 2u);
  const Bytes filler = Pattern(kMaxPayloadQ, 6);
  const auto part = [&](size_t n) { return Bytes(filler.begin(), filler.begin() + n); };
  const struct {
    const char* name;
    Bytes d;
  } bad[] = {
      {"last packet reaching beyond Size",
       Datagram(kKindRequest, kRawId, 400, 1, 1500, part(1007))},
      {"last packet one byte short", Datagram(kKindRequest, kRawId, 400, 1, 1500, part(492))},
      {"first packet one byte short", Datagram(kKindRequest, kRawId, 400, 0, 1500, part(1006))},
      {"index equal to the count", Datagram(kKindRequest, kRawId, 400, 2, 1500, part(493))},
      {"index 0xFFFFFFFF", Datagram(kKindRequest, kRawId, 400, 0xFFFFFFFF, 1500, part(493))},
      {"receipt kind under the same key", Datagram(kKindReceipt, kRawId, 400, 1, 1500, part(493))},
      {"unknown kind under the same key", Datagram('X', kRawId, 400, 1, 1500, part(493))},
  };
  // Each is tried before the block's first good packet (when it opens the
  // entry) and after it (when the entry waits for exactly one packet).
  for (const auto& b : bad) ASSERT_TRUE(FromRaw(b.d)) << b.name;
  ASSERT_TRUE(FromRaw(good[0]));
  for (const auto& b : bad) ASSERT_TRUE(FromRaw(b.d)) << b.name;
  ASSERT_TRUE(RawSentinel(402));
  EXPECT_EQ(DeliveredBlocks(w_.pair.delivered), std::vector<uint16_t>{402})
      << "a rejected packet was taken for the missing one";
  EXPECT_EQ(CountIn(server().assembly.list(),
                    [](const TBlockRec& e) { return e.BlockNo == 400 && e.Outstanding == 1; }),
            1u);

  ASSERT_TRUE(FromRaw(good[1]));
  ASSERT_TRUE(w_.pair.delivered.WaitFor(2));
  const Delivered::Msg got = w_.pair.delivered.last();
  EXPECT_EQ(got.block, 400);
  EXPECT_EQ(got.data, Bytes(body.begin() + 1, body.end()));
  // Rejected packets are not counted towards a receipt report: the only
  // receipt is the complete one.
  EXPECT_TRUE(WaitUntil([&] { return w_.server_wire.CompleteReceipts(400) == 1; }));
  EXPECT_EQ(w_.server_wire.Receipts(400), 1u);
  ExpectNormalExchange();
}

// A header that claims a block of almost 4 GiB. Whether the receiver makes
// room for it or refuses it, it must go on receiving.
TEST_F(BadInput, AbsurdBlockSizeLeavesTheReceiverRunning) {
  constexpr uint32_t kHuge = 0xFFFFFFF0u;
  const uint32_t last = PacketCount(kHuge, kKindRequest) - 1;
  const Bytes filler = Pattern(kMaxPayloadQ, 9);
  ASSERT_TRUE(FromRaw(Datagram(kKindRequest, kRawId, 500, 0, kHuge, filler)));
  const uint32_t tail = PacketPayload(kHuge, kKindRequest, last);
  ASSERT_TRUE(FromRaw(Datagram(kKindRequest, kRawId, 500, last, kHuge,
                               Bytes(filler.begin(), filler.begin() + tail))));
  ASSERT_TRUE(FromRaw(Datagram(kKindRequest, kRawId, 500, last / 2, kHuge, Bytes(10, 1))));
  ASSERT_TRUE(FromRaw(Datagram(kKindReceipt, kRawId, 502, 0, 0xFFFFFFFFu,
                               Bytes(filler.begin(), filler.begin() + kMaxPayload), 1)));
  ASSERT_TRUE(RawSentinel(504));
  EXPECT_EQ(DeliveredBlocks(w_.pair.delivered), std::vector<uint16_t>{504});
  ExpectNormalExchange();
}

long ResidentKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A stranger (peer id 0, so no sender check applies) sends two hundred
// one-kilobyte first packets of requests that each claim almost 4 GiB.
// What the receiver sets aside for blocks it may never see must stay in
// proportion to what arrived.
// (Without a bound on what open blocks may claim together, each packet
// would open an entry sized by its claim: some 800 MB resident for the
// status letters alone, kept for the block time-out.)
TEST_F(BadInput, ClaimedSizesDoNotReserveMemory) {
  RawSocket stranger(kLoopbackV4, w_.pair.ports().port(13));
  ASSERT_TRUE(stranger.ok());
  const Bytes filler = Pattern(kMaxPayloadQ, 9);
  const long before = ResidentKb();
  for (uint16_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(stranger.SendTo(
        w_.server_port(),
        Datagram(kKindRequest, 0, static_cast<uint16_t>(2 * i), 0, 0xFFFFFFF0u, filler)));
    if (i % 20 == 19) {
      ASSERT_TRUE(w_.ServerSentinel(static_cast<uint16_t>(40000 + i)));
    }
  }
  EXPECT_LT(ResidentKb() - before, 64 * 1024) << AssemblyCount(server()) << " entries open";
  ExpectNormalExchange();
}

// The receiver takes 1 to 1024 bytes; an empty datagram and one of 1025
// bytes (a request of 1007 bytes with one byte too many) are dropped with
// the error entry "recvfrom", while 1024 bytes are a whole request.
TEST_F(BadInput, EmptyAndOversizedDatagramsAreDroppedAndLogged) {
  const auto recvfrom = [&] { return Occurrences(w_.pair.server_log().Bytes(), "recvfrom"); };
  ASSERT_EQ(recvfrom(), 0u);

  ASSERT_TRUE(FromRaw({}));
  EXPECT_TRUE(WaitUntil([&] { return recvfrom() == 1; }));

  Bytes body = Pattern(kMaxPayloadQ + 1, 3);
  body[0] = 'Q';
  const Bytes over = Datagram(kKindRequest, kRawId, 600, 0, kMaxPayloadQ, body);
  ASSERT_EQ(over.size(), kDatagramSize + 1);
  ASSERT_TRUE(FromRaw(over));
  EXPECT_TRUE(WaitUntil([&] { return recvfrom() == 2; }));

  body.pop_back();
  const Bytes full = Datagram(kKindRequest, kRawId, 602, 0, kMaxPayloadQ, body);
  ASSERT_EQ(full.size(), kDatagramSize);
  ASSERT_TRUE(FromRaw(full));
  ASSERT_TRUE(w_.pair.delivered.WaitFor(1));
  const Delivered::Msg got = w_.pair.delivered.last();
  EXPECT_EQ(got.block, 602);
  EXPECT_EQ(got.data, Bytes(body.begin() + 1, body.end()));
  EXPECT_EQ(w_.server_wire.Receipts(600), 0u);
  EXPECT_EQ(recvfrom(), 2u);
  ExpectNormalExchange();
}

}  // namespace
}  // namespace blockwire::testing

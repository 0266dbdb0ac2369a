// Peers where the receive side deliberately goes further than the plain
// protocol: provisional peers cannot pile up, and a datagram that names a
// peer must come from that peer.
#include <gtest/gtest.h>

#include "node_fixture.h"
#include "raw_wire.h"

namespace blockwire::testing {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Provisional peers.

TEST(ProvisionalPeers, OnlyARequestMakesOne) {
  WiredPair w;
  w.Start();
  RawSocket a(kLoopbackV4, w.pair.ports().port(11)), b(kLoopbackV4, w.pair.ports().port(12)),
      c(kOtherLoopback, w.pair.ports().port(11));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  const Bytes big = Pattern(kMaxPayload, 6);
  uint16_t block = 0, sentinel = 40000;
  for (RawSocket* s : {&a, &b, &c})
    for (char kind : {kKindReply, kKindReceipt, kKindProgress, 'X'}) {
      for (int k = 0; k < 10; ++k) {
        block = static_cast<uint16_t>(block + 2);
        ASSERT_TRUE(s->SendTo(w.server_port(), Datagram(kind, 0, block, 0, 1, BytesOf("O"), 1)));
        ASSERT_TRUE(s->SendTo(w.server_port(), Datagram(kind, 0, block, 0, 3000, big, 1)));
      }
      // In rounds, so that the server's socket buffer never overflows.
      ASSERT_TRUE(w.ServerSentinel(sentinel++));
    }
  EXPECT_EQ(PeerCount(w.server()), 1u) << "a stray datagram made a peer";
  EXPECT_EQ(AssemblyCount(w.server()), 0u);

  // A registration does (12 bytes: the shortest there is), once per sender
  // address and port.
  const Bytes reg = BytesOf("Rregistering");
  ASSERT_TRUE(a.SendTo(w.server_port(), Datagram(kKindRequest, 0, 10, 0, 12, reg)));
  ASSERT_TRUE(AwaitCompleteReceipt(a, 10));
  ASSERT_TRUE(a.SendTo(w.server_port(), Datagram(kKindRequest, 0, 12, 0, 12, reg)));
  ASSERT_TRUE(AwaitCompleteReceipt(a, 12));
  EXPECT_EQ(PeerCount(w.server()), 2u);
  EXPECT_NE(w.server().peers.FindPeerByAddress(LoopbackTo(w.pair.ports().port(11))), 0);
}

// Three provisional peers made just before the tick count wraps: one that
// holds nothing, one whose registration waits in the receive queue, one
// whose block is being assembled. Only the idle one goes once it is older
// than the block time-out; the assembling one goes after its block stalls.
TEST(ProvisionalPeers, IdleOnesGoAfterTheBlockTimeout) {
  Timings t;
  t.block_timeout_ms = 2000;
  t.recv_wait_ms = 100;
  WiredPair w(t);
  w.Start();
  Node& s = w.server();
  RawSocket idle(kLoopbackV4, w.pair.ports().port(11)),
      waiting(kLoopbackV4, w.pair.ports().port(12)), busy(kLoopbackV4, w.pair.ports().port(13));
  ASSERT_TRUE(idle.ok() && waiting.ok() && busy.ok());
  s.ctx.ticks.AimAt(0xFFFFFFFFu - 1500);

  // The idle one starts a registration larger than a stranger may claim:
  // no block is opened for it.
  Bytes huge = Pattern(kMaxPayloadQ, 8);
  huge[0] = 'R';
  ASSERT_TRUE(idle.SendTo(w.server_port(), Datagram(kKindRequest, 0, 0, 0, 0xFFFFFFF0u, huge)));
  ASSERT_TRUE(waiting.SendTo(w.server_port(),
                             Datagram(kKindRequest, 0, 0, 0, 12, BytesOf("Rregistering"))));
  ASSERT_TRUE(w.pair.delivered.WaitFor(1));
  Bytes first = Pattern(kMaxPayloadQ, 7);
  first[0] = 'R';
  const Bytes packet0 = Datagram(kKindRequest, 0, 0, 0, 3000, first);
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    for (int k = 0; k < 600 && feeding.load(); ++k) {
      busy.SendTo(w.server_port(), packet0);
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto id_of = [&](uint16_t port) { return s.peers.FindPeerByAddress(LoopbackTo(port)); };
  uint16_t busy_id = 0;
  ASSERT_TRUE(WaitUntil([&] { return (busy_id = id_of(w.pair.ports().port(13))) != 0; }));
  const uint16_t idle_id = id_of(w.pair.ports().port(11));
  const uint16_t waiting_id = id_of(w.pair.ports().port(12));
  ASSERT_NE(idle_id, 0);
  ASSERT_NE(waiting_id, 0);
  const uint32_t created = CreatedAt(s, idle_id);

  EXPECT_TRUE(WaitUntil([&] { return !s.peers.FindPeer(idle_id); }));
  const uint32_t gone_at = s.ctx.Now();
  EXPECT_GT(gone_at - created, t.block_timeout_ms) << "removed before it was old enough";
  EXPECT_LT(gone_at, created) << "the tick count did not wrap in between";
  EXPECT_TRUE(s.peers.FindPeer(waiting_id)) << "a peer with a queued request was removed";
  EXPECT_TRUE(s.peers.FindPeer(busy_id)) << "a peer with a block in assembly was removed";

  feeding.store(false);
  feeder.join();
  EXPECT_TRUE(WaitUntil([&] { return !s.peers.FindPeer(busy_id); }));
  EXPECT_TRUE(s.peers.FindPeer(waiting_id));
}

// ---------------------------------------------------------------------------
// The sender check.

TEST(SenderCheck, DatagramsNamingAPeerMustComeFromIt) {
  WiredPair w(QuickResend());
  std::mutex hm;
  Bytes held;  // the client's packet 1 of its two-packet request, held back once
  w.client_wire.Decide([&](const uint8_t* d, uint32_t n) {
    TapDecision t;
    if (d[kOffKind] == kKindRequest && GetU32(d + kOffIndex) == 1 && GetU32(d + kOffSize) == 1500) {
      std::lock_guard<std::mutex> g(hm);
      if (held.empty()) {
        held.assign(d, d + n);
        t.action = TapDecision::kDrop;
      }
    }
    return t;
  });
  w.Start();
  Node& s = w.server();
  const uint16_t raw_port = w.pair.ports().port(12);
  PeerRef plain = s.peers.NewPeer("127.0.0.1", raw_port, kRawId);
  ASSERT_EQ(s.peers.AddPeer(plain), 1);
  RawSocket plain_home(kLoopbackV4, raw_port);  // takes the server's receipts to it
  ASSERT_TRUE(plain_home.ok());

  // Who may speak for the client (described ports 8..10 of 127.0.0.1) and
  // for the raw peer (127.0.0.1, no described ports).
  const struct {
    const char* name;
    uint32_t addr;
    uint16_t port;
    uint16_t id;
    bool accepted;
  } senders[] = {
      {"client's port number on another address", kOtherLoopback, w.pair.ports().port(8),
       NodePair::kClientId, false},
      {"client's address, a port outside its pool", kLoopbackV4, w.pair.ports().port(15),
       NodePair::kClientId, false},
      {"plain peer's address, another port", kLoopbackV4, w.pair.ports().port(13), kRawId, true},
      {"plain peer's port number on another address", kOtherLoopback, raw_port, kRawId, false},
  };
  Bytes body = Pattern(2000, 8);
  body[0] = 'Q';
  uint16_t block = 500, sentinel = 40000;
  std::vector<uint16_t> expected;
  for (const auto& c : senders) {
    SCOPED_TRACE(c.name);
    RawSocket from(c.addr, c.port);
    ASSERT_TRUE(from.ok());
    const uint16_t one = block, several = static_cast<uint16_t>(block + 2);
    block = static_cast<uint16_t>(block + 4);
    ASSERT_TRUE(
        from.SendTo(w.server_port(), Datagram(kKindRequest, c.id, one, 0, 5, BytesOf("Qfake"))));
    for (const Bytes& d : Packets(kKindRequest, c.id, several, body))
      ASSERT_TRUE(from.SendTo(w.server_port(), d));
    ASSERT_TRUE(w.ServerSentinel(sentinel));
    if (c.accepted) {
      expected.push_back(one);
      expected.push_back(several);
    }
    expected.push_back(sentinel++);
    EXPECT_EQ(DeliveredBlocks(w.pair.delivered), expected);
    EXPECT_EQ(w.server_wire.Receipts(one) > 0, c.accepted);
    EXPECT_EQ(w.server_wire.Receipts(several) > 0, c.accepted);
    EXPECT_EQ(AssemblyCount(s), 0u);
  }
  const size_t delivered = expected.size();

  // A packet forged into the client's half-assembled block is not stored;
  // the client's own re-sent packet completes it.
  RawSocket other_addr(kOtherLoopback, w.pair.ports().port(8)),
      other_port(kLoopbackV4, w.pair.ports().port(15));
  ASSERT_TRUE(other_addr.ok() && other_port.ok());
  Bytes req = Pattern(1500, 9);
  req[0] = 'Q';
  ASSERT_EQ(
      w.client().send.SendBlock(req.data(), 1500, w.pair.to_server(), 0, kKindRequest, 1000, 5), 1);
  Bytes forged;
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(hm);
    forged = held;
    return !forged.empty();
  }));
  for (size_t k = kHeaderQ; k < forged.size(); ++k) forged[k] = static_cast<uint8_t>(~forged[k]);
  ASSERT_TRUE(other_addr.SendTo(w.server_port(), forged));
  ASSERT_TRUE(other_port.SendTo(w.server_port(), forged));
  ASSERT_TRUE(w.ServerSentinel(sentinel));
  const uint32_t key = GetU32(forged.data() + kOffBlockNo);
  EXPECT_EQ(CountIn(s.assembly.list(),
                    [&](const TBlockRec& e) { return e.Key == key && e.Outstanding == 1; }),
            1u);
  ASSERT_TRUE(w.pair.delivered.WaitFor(delivered + 2));
  const Delivered::Msg got = w.pair.delivered.last();
  const uint16_t rq = got.block;
  EXPECT_EQ(rq, KeyBlock(key));
  EXPECT_EQ(got.data, Bytes(req.begin() + 1, req.end()));

  // The server's reply is held back; forged receipts for it change nothing,
  // and a forged reply does not reach the waiting client.
  w.server_wire.DropKind(kKindReply);
  const Bytes answer = BytesOf("Agenuine");
  ASSERT_EQ(s.server.SendToClient(answer.data(), 8, NodePair::kClientId, rq), 1);
  const auto reply_entry = [](const TBlockRec& e) { return e.Kind == kKindReply; };
  const SentView pending = FindSent(s, reply_entry);
  ASSERT_TRUE(pending.found);
  const uint16_t rb = pending.block;
  RawSocket server_port_elsewhere(kOtherLoopback, w.server_port());
  ASSERT_TRUE(server_port_elsewhere.ok());
  for (RawSocket* f : {&other_addr, &other_port}) {
    ASSERT_TRUE(f->SendTo(w.server_port(), Datagram(kKindReceipt, NodePair::kClientId, 40101, 0, 1,
                                                    BytesOf("O"), rb)));
  }
  for (RawSocket* f : {&server_port_elsewhere, &other_port}) {
    ASSERT_TRUE(f->SendTo(w.client_port(), Datagram(kKindReply, NodePair::kClientId, rb, 0, 6,
                                                    BytesOf("forged"), rq)));
  }
  ASSERT_TRUE(w.ServerSentinel(static_cast<uint16_t>(sentinel + 1)));
  ASSERT_TRUE(w.ClientSentinel(40103));
  const SentView after = FindSent(s, reply_entry);
  EXPECT_TRUE(after.found) << "a forged receipt completed the server's reply";
  EXPECT_EQ(after.outstanding, 1u);
  EXPECT_EQ(CountIn(w.client().recv.list(), [](const TRecvRec&) { return true; }), 0u)
      << "a forged reply reached the client";
  EXPECT_EQ(w.client_wire.Receipts(rb), 0u);
  const uint32_t rkey = MakeBlockKey(NodePair::kClientId, rq);
  EXPECT_TRUE(FindSent(w.client(), [&](const TBlockRec& e) { return e.Key == rkey; }).found);

  w.server_wire.DropKind(0);
  TAnswer r;
  ASSERT_EQ(TakeNext(w.client(), r), static_cast<int32_t>(rkey));
  EXPECT_EQ(Bytes(r.Data, r.Data + r.Size), answer);
  std::free(r.Data);
}

}  // namespace
}  // namespace blockwire::testing

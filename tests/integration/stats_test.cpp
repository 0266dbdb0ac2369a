// The counters a host reads through Snapshot: what each side sent and
// received matches what went over the wire, each reason for dropping a
// datagram is counted under its own name, time-outs and re-sends are
// counted, and the queue depths return to zero when the sides stop.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "api_pair.h"
#include "raw_wire.h"
#include "wait_until.h"

namespace blockwire::testing {
namespace {

// The function's name hides the struct's in C++.
using Snapshot = struct blockwire_stats;

Snapshot StatsOf(ApiSide& side) {
  Snapshot s{};
  EXPECT_EQ(CopyStats(side, &s, sizeof s), static_cast<int32_t>(sizeof s));
  return s;
}

class Counters : public ApiPair {
 protected:
  // Installs the taps, starts the server and registers the client; the
  // client's peer id at the server.
  uint16_t Start() {
    server_.node.send.sender().SetTap(server_wire_.Tap());
    client_.node.send.sender().SetTap(client_wire_.Tap());
    StartBoth();
    return client_.node.client.server_peer()->Id;
  }
  std::vector<uint8_t> Exchange(const std::vector<uint8_t>& req, const std::vector<uint8_t>& ans) {
    std::thread host([&] { Answer(ans); });
    TNetResult r = Request(req);
    host.join();
    EXPECT_GE(r.Status, 0);
    std::vector<uint8_t> got(r.Data, r.Data + r.Size);
    FreeMem(r.Data);
    return got;
  }

  Wire server_wire_, client_wire_;
  // What the taps' decisions read: members, since the sides send on until
  // TearDown closes them, after the test's own locals are gone.
  std::atomic<int> lost_{0};
  std::atomic<bool> deaf_{false};
};

size_t BytesOf(Wire& w) {
  size_t total = 0;
  w.Count([&](const Bytes& d) {
    total += d.size();
    return true;
  });
  return total;
}

TEST_F(Counters, AnExchangeIsCountedAsItWentOverTheWire) {
  Start();
  const Snapshot running = StatsOf(server_);
  EXPECT_EQ(running.first_port, server_port());
  EXPECT_EQ(running.port_count, 3u);
  EXPECT_EQ(running.last_port, server_port() + 2u);
  EXPECT_GE(running.peers, 1u);

  const std::vector<uint8_t> req = Pattern(5000, 1), ans = Pattern(20000, 2);
  EXPECT_EQ(Exchange(req, ans), ans);
  ASSERT_EQ(WaitCloseNetClient(client_), 1);
  ASSERT_EQ(CloseNetServer(server_), 1);

  const Snapshot c = StatsOf(client_), s = StatsOf(server_);
  auto all = [](const Bytes&) { return true; };
  auto receipts = [](const Bytes& d) { return d.size() > kOffKind && d[kOffKind] == kKindReceipt; };
  for (auto [side, wire] : {std::pair{&c, &client_wire_}, std::pair{&s, &server_wire_}}) {
    EXPECT_EQ(side->datagrams_sent, wire->Count(all));
    EXPECT_EQ(side->bytes_sent, BytesOf(*wire));
    EXPECT_EQ(side->receipts_sent, wire->Count(receipts));
    EXPECT_EQ(side->packets_resent, 0u);
    SCOPED_TRACE(side == &c ? "client" : "server");
    EXPECT_EQ(side->dropped_malformed, 0u);
    EXPECT_EQ(side->dropped_sender, 0u);
    EXPECT_EQ(side->dropped_bad_index, 0u);
    EXPECT_EQ(side->dropped_over_bound, 0u);
    // Every queue and the peer table emptied as the side stopped.
    EXPECT_EQ(side->send_queue, 0u);
    EXPECT_EQ(side->receive_queue, 0u);
    EXPECT_EQ(side->assembly_queue, 0u);
    EXPECT_EQ(side->peers, 0u);
    EXPECT_EQ(side->first_port, 0u);
    EXPECT_EQ(side->port_count, 0u);
  }
  // The client's receipt for the reply and its receipt for the goodbye's
  // answer leave from different sockets, and the server reads its sockets in
  // turn, not in the order datagrams came: on a slow machine the goodbye's
  // receipt may be read first, which ends the client's record, and the
  // reply's then names a peer that is gone. Nothing else is dropped.
  EXPECT_EQ(c.dropped_unknown_peer, 0u);
  EXPECT_LE(s.dropped_unknown_peer, 1u);
  // What one side received the other sent: all of it on loopback, but for
  // the last receipts that may meet a side already closed.
  EXPECT_LE(s.datagrams_received, c.datagrams_sent);
  EXPECT_GE(s.datagrams_received, 1 + PacketCount(5000, kKindRequest));
  EXPECT_LE(c.datagrams_received, s.datagrams_sent);
  EXPECT_GE(c.datagrams_received, 1 + PacketCount(20000, kKindReply));
  EXPECT_GE(c.bytes_received, ans.size());
  EXPECT_GE(s.receipts_received, 1u);
  EXPECT_GE(c.receipts_received, 1u);

  // A host built with a shorter struct gets its part, and no byte beyond.
  uint8_t part[sizeof(Snapshot) + 8];
  std::memset(part, 0xAB, sizeof part);
  EXPECT_EQ(CopyStats(client_, reinterpret_cast<Snapshot*>(part), 8), 8);
  EXPECT_EQ(std::memcmp(part, &c.datagrams_sent, 8), 0);
  for (size_t i = 8; i < sizeof part; ++i) ASSERT_EQ(part[i], 0xAB) << i;
  EXPECT_EQ(CopyStats(client_, nullptr, sizeof c), -1);
}

TEST_F(Counters, PacketsSentAgainAreCounted) {
  // The first copy of the request's third packet is lost.
  client_wire_.Decide([this](const uint8_t* d, uint32_t n) {
    TapDecision t;
    if (n > kHeader && d[kOffKind] == kKindRequest && GetU32(d + kOffIndex) == 2 &&
        lost_.fetch_add(1) == 0)
      t.action = TapDecision::kDrop;
    return t;
  });
  client_.node.ctx.timings.send_period_ms = 200;
  Start();
  const std::vector<uint8_t> req = Pattern(4000, 3);
  EXPECT_EQ(Exchange(req, {'k'}), std::vector<uint8_t>{'k'});
  EXPECT_GE(lost_.load(), 2);
  EXPECT_GE(StatsOf(client_).packets_resent, 1u);
  EXPECT_EQ(StatsOf(server_).packets_resent, 0u);
}

// Each kind of bad datagram is counted under its own reason, and only there.
TEST_F(Counters, DroppedDatagramsAreCountedByReason) {
  WriteIni(sdir_.path(), "LocalHost=127.0.0.1\r\nLocalPort=" + std::to_string(server_port()) +
                             "\r\nCountSockets=3\r\nMaxAssemblyMiB=1\r\n");
  const uint16_t id = Start();
  RawSocket stranger(0x7F000001, ports_.port(12));
  ASSERT_TRUE(stranger.ok());

  using Field = uint64_t Snapshot::*;
  struct Case {
    const char* what;
    Field reason;
    std::function<bool()> send;
  };
  const std::vector<Case> cases = {
      {"shorter than a header", &Snapshot::dropped_malformed,
       [&] {
         return stranger.SendTo(server_port(), Bytes{'Q', 1, 2});
       }},
      {"a receipt from an unknown address", &Snapshot::dropped_unknown_peer,
       [&] { return stranger.SendTo(server_port(), Datagram(kKindReceipt, 0, 1, 0, 1, {'O'})); }},
      {"a peer id nobody has", &Snapshot::dropped_unknown_peer,
       [&] { return stranger.SendTo(server_port(), Datagram(kKindReceipt, 999, 1, 0, 1, {'O'})); }},
      {"the client's id from another port", &Snapshot::dropped_sender,
       [&] { return stranger.SendTo(server_port(), Datagram(kKindReceipt, id, 1, 0, 1, {'O'})); }},
      {"an index past the block's end", &Snapshot::dropped_bad_index,
       [&] {
         return SendFrom(client_.node, 0, server_port(),
                         Datagram(kKindRequest, id, 700, 9, 1500, Pattern(100, 4)));
       }},
      {"a block over MaxAssemblyMiB", &Snapshot::dropped_over_bound,
       [&] {
         return SendFrom(client_.node, 0, server_port(),
                         Datagram(kKindRequest, id, 701, 0, 3u << 20, Pattern(1007, 5)));
       }},
  };
  const Field reasons[] = {&Snapshot::dropped_malformed, &Snapshot::dropped_sender,
                           &Snapshot::dropped_unknown_peer, &Snapshot::dropped_bad_index,
                           &Snapshot::dropped_over_bound};
  // The registration's last receipts are through before the count starts.
  ASSERT_TRUE(WaitUntil(
      [&] { return StatsOf(client_).send_queue == 0 && StatsOf(server_).send_queue == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Snapshot before = StatsOf(server_);
    ASSERT_TRUE(k.send());
    EXPECT_TRUE(WaitUntil([&] { return StatsOf(server_).*k.reason > before.*k.reason; },
                          std::chrono::seconds(5)));
    // A datagram that will not be counted elsewhere has had time to be.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Snapshot after = StatsOf(server_);
    for (Field r : reasons) EXPECT_EQ(after.*r - before.*r, r == k.reason ? 1u : 0u);
    EXPECT_EQ(after.datagrams_received - before.datagrams_received, 1u);
  }
  // The side still serves.
  EXPECT_EQ(Exchange({'a'}, {'b'}), std::vector<uint8_t>{'b'});
}

TEST_F(Counters, BlocksGivenUpAreCounted) {
  server_wire_.Decide([this](const uint8_t*, uint32_t) {
    return TapDecision{deaf_.load() ? TapDecision::kDrop : TapDecision::kPass};
  });
  server_.node.ctx.timings.block_timeout_ms = 1000;
  client_.node.ctx.timings.block_timeout_ms = 1000;
  client_.node.ctx.timings.send_period_ms = 200;
  const uint16_t id = Start();
  // Half a request reaches the server and the rest never comes.
  ASSERT_TRUE(SendFrom(client_.node, 0, server_port(),
                       Datagram(kKindRequest, id, 800, 0, 1500, Pattern(1007, 6))));
  // The give-up is counted just before its entry leaves the queue: the
  // queue's depth is read once both happened.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto s = StatsOf(server_);
        return s.assemblies_timed_out == 1 && s.assembly_queue == 0;
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(StatsOf(server_).assemblies_timed_out, 1u);
  EXPECT_EQ(StatsOf(server_).assembly_queue, 0u);

  // The server falls silent: the client's request is never acknowledged.
  deaf_.store(true);
  TNetResult r = Request(Pattern(3000, 7));
  EXPECT_LT(r.Status, 0);
  FreeMem(r.Data);
  EXPECT_GE(StatsOf(client_).sends_timed_out, 1u);
}

}  // namespace
}  // namespace blockwire::testing

// A server under a flood of new senders: tens of thousands of addresses and
// ports, each sending what could start a registration, as anyone on the
// network can. The peer table must stay bounded, never give one id to two
// records, and keep serving the client that registered before the flood.
//
// The senders bind 127.77.x.y and 127.78.x.y (Linux routes all of 127/8 to
// loopback), one socket per sender, closed after its datagram. The server's
// socket buffer would overflow under a free-running flood, so the datagrams
// go in rounds, each closed by the registered client's sentinel.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>

#include "node_fixture.h"
#include "raw_wire.h"

namespace blockwire::testing {
namespace {

using namespace std::chrono_literals;

// Sender k of a flood: 250 ports on each address of 127.<net>.0.1 upward.
constexpr uint32_t kPortsPerAddress = 250;
uint32_t SenderAddress(uint8_t net, uint32_t k) {
  return 0x7F000000u | uint32_t{net} << 16 | (k / kPortsPerAddress + 1);
}
uint16_t SenderPort(uint32_t k) { return static_cast<uint16_t>(21000 + k % kPortsPerAddress); }

// What the server's host does here: it records what the registered client
// sends (the sentinels, and requests the test answers), and is done with
// everything else at once unless told to leave the strangers' registrations
// waiting.
struct FloodHost {
  Delivered* client_messages = nullptr;
  std::atomic<bool> keep_strangers{false};
  std::atomic<uint32_t> strangers{0};
  // With keep_strangers: the strangers' (peer, block), for the test to answer.
  std::mutex m;
  std::vector<std::pair<uint16_t, uint16_t>> waiting;

  static bool Handler(void* self, const uint8_t* b, uint32_t n, uint16_t peer, uint16_t block) {
    auto& me = *static_cast<FloodHost*>(self);
    if (peer == NodePair::kClientId) {
      Delivered::Handler(me.client_messages, b + 1, n - 1, peer, block, b[0]);
      // A request the test answers stays until then.
      return n < 8 || std::string(reinterpret_cast<const char*>(b), 8) != "Qanswer:";
    }
    me.strangers.fetch_add(1);
    if (!me.keep_strangers.load()) return true;
    std::lock_guard<std::mutex> g(me.m);
    me.waiting.emplace_back(peer, block);
    return false;
  }
};

class PeerFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    w_.Start();
    if (HasFatalFailure()) return;
    host_.client_messages = &w_.pair.delivered;
    server().delivery.SetHandler(&FloodHost::Handler, &host_);
  }

  Node& server() { return w_.server(); }

  // Senders from..to-1 of a flood, one datagram each, in rounds. False when
  // a round's sentinel did not come through.
  bool Flood(uint8_t net, uint32_t from, uint32_t to,
             const std::function<Bytes(uint32_t)>& datagram, uint32_t* unsent = nullptr) {
    constexpr uint32_t kRound = 128;
    for (uint32_t k = from; k < to;) {
      for (const uint32_t end = std::min(to, k + kRound); k < end; ++k) {
        RawUdpSocket s;
        if (!s.Bind(SenderPort(k), SenderAddress(net, k)) ||
            !s.SendTo(w_.server_port(), datagram(k))) {
          if (unsent) ++*unsent;
        }
      }
      if (!w_.ServerSentinel(sentinel_++)) return false;
      if (HasFailure()) return false;
      ExpectTableSound();
    }
    return true;
  }
  Bytes RegistrationFrom(uint32_t k) {
    return Datagram(kKindRequest, 0, 0, 0, 17, Registration("flood", SenderPort(k)));
  }

  // Checked between rounds: no id on two records, at most the limit of
  // provisional ones, and the registered client's record as it was.
  void ExpectTableSound() {
    std::set<uint16_t> ids;
    size_t records = 0, provisional = 0;
    const TNetPeer* client = nullptr;
    ForEachIn(server().peers.list(), [&](const TNetPeer& p) {
      ++records;
      ids.insert(p.Id);
      if (p.RegMark.load() == 'N') ++provisional;
      if (p.Id == NodePair::kClientId) client = &p;
    });
    EXPECT_EQ(ids.size(), records) << "an id held by two records";
    EXPECT_LE(provisional, server().peers.limit());
    EXPECT_EQ(client, &w_.pair.to_client());
    EXPECT_EQ(w_.pair.to_client().Removed.load(), 0);
  }

  // A request of the registered client, answered by the server's host,
  // whose answer the client gets within a generous bound.
  void ExpectClientServed(const std::string& tag) {
    const Bytes req = BytesOf("Qanswer:" + tag);
    const size_t before = w_.pair.delivered.count();
    ASSERT_EQ(w_.client().send.SendBlock(req.data(), static_cast<uint32_t>(req.size()),
                                         w_.pair.to_server(), 0, kKindRequest, 1000, 5),
              1);
    ASSERT_TRUE(w_.pair.delivered.WaitFor(before + 1, 30s));
    const Delivered::Msg got = w_.pair.delivered.last();
    ASSERT_EQ(got.peer, NodePair::kClientId);
    const Bytes reply = BytesOf("served " + tag);
    ASSERT_EQ(server().server.SendToClient(reply.data(), static_cast<uint32_t>(reply.size()),
                                           got.peer, got.block),
              1);
    TAnswer r;
    ASSERT_EQ(TakeNext(w_.client(), r, 30s),
              static_cast<int32_t>(MakeBlockKey(got.peer, got.block)));
    EXPECT_EQ(Bytes(r.Data, r.Data + r.Size), reply);
    std::free(r.Data);
  }

  uint16_t ProvisionalOf(uint8_t net, uint32_t k) {
    platform::SockAddrIn a;
    a.family = platform::kAfInet;
    a.addr_be = htonl(SenderAddress(net, k));
    a.port_be = platform::HostToNet16(SenderPort(k));
    return server().peers.FindPeerByAddress(a);
  }
  size_t Refusals() { return Occurrences(w_.pair.server_log().Bytes(), "AddProvisional"); }

  WiredPair w_;
  FloodHost host_;
  uint16_t sentinel_ = 40000;
};

// More senders than there are ids. Each is done with once its registration
// is delivered, so the oldest make room for the newest throughout.
TEST_F(PeerFlood, MoreSendersThanIdsNeverShareAnIdAndTheClientIsServed) {
  constexpr uint32_t kSenders = 32780;
  uint32_t unsent = 0;
  ASSERT_TRUE(Flood(
      77, 0, kSenders / 2, [&](uint32_t k) { return RegistrationFrom(k); }, &unsent));
  ASSERT_NO_FATAL_FAILURE(ExpectClientServed("halfway"));
  ASSERT_TRUE(Flood(
      77, kSenders / 2, kSenders, [&](uint32_t k) { return RegistrationFrom(k); }, &unsent));
  EXPECT_EQ(unsent, 0u);
  ASSERT_NO_FATAL_FAILURE(ExpectClientServed("after"));

  EXPECT_NE(ProvisionalOf(77, kSenders - 1), 0) << "the newest sender was turned away";
  EXPECT_EQ(ProvisionalOf(77, 0), 0) << "the oldest sender is still held";
  EXPECT_GE(host_.strangers.load(), kSenders - kSenders / 100);
}

// Registrations of more senders than there are ids, each answered by the
// host, from senders that never take up what they were given (forged
// addresses): the registered records they leave must not keep a new client
// out. The oldest not taken up make room.
TEST_F(PeerFlood, AnsweredRegistrationsOfMoreSendersThanIdsLeaveRoomForNewClients) {
  constexpr uint32_t kSenders = 33000, kChunk = 1024;
  host_.keep_strangers.store(true);
  const auto described = [](uint32_t k) {
    return "127.1." + std::to_string(k / 250) + "." + std::to_string(k % 250 + 1);
  };
  const auto registration = [&](uint32_t k) {
    const Bytes m = Registration(described(k), 2600);
    return Datagram(kKindRequest, 0, 0, 0, static_cast<uint32_t>(m.size()), m);
  };
  const Bytes welcome = BytesOf("welcome");
  uint32_t refused = 0;
  const auto answer_waiting = [&] {
    std::vector<std::pair<uint16_t, uint16_t>> now;
    {
      std::lock_guard<std::mutex> g(host_.m);
      now.swap(host_.waiting);
    }
    for (const auto& [peer, block] : now) {
      ASSERT_GE(server().server.ReplyToRegistration(welcome.data(),
                                                    static_cast<uint32_t>(welcome.size()), peer,
                                                    block),
                0);
      PeerRef p = server().peers.FindPeer(peer);
      if (!p || p->LinkedId.load() == 0) ++refused;
      // No one acknowledges it: its resends end, here at once, so that the
      // sender's record is idle and the flood goes on past the limit of
      // provisional records.
      server().send.DropRepliesTo(peer);
    }
  };
  for (uint32_t k = 0; k < kSenders; k += kChunk) {
    ASSERT_TRUE(Flood(80, k, std::min(kSenders, k + kChunk), registration));
    answer_waiting();
    if (HasFatalFailure()) return;
  }
  size_t registered = 0;
  ForEachIn(server().peers.list(), [&](const TNetPeer& p) { registered += p.RegMark.load() == 'Y'; });
  EXPECT_GT(registered, 30000u) << "the flood did not fill the ids";
  EXPECT_GE(host_.strangers.load(), kSenders - kSenders / 100);
  EXPECT_EQ(refused, 0u) << "registrations refused for want of an id";
  // A client that comes now registers, and its sender record is linked to
  // the registered one it was given.
  ASSERT_TRUE(Flood(81, 0, 1, registration));
  answer_waiting();
  EXPECT_EQ(refused, 0u) << "the new client was refused";
  ASSERT_NO_FATAL_FAILURE(ExpectClientServed("after answered flood"));
}

// Requests that could not start a registration open nothing: other
// messages, an unregistration, a registration shorter than any, a first
// packet of something else.
TEST_F(PeerFlood, StrangersThatCannotBeRegisteringOpenNoPeer) {
  const size_t before = PeerCount(server());
  const Bytes other = BytesOf("Qhello, server");
  const Bytes unregister = BytesOf("U");
  const Bytes short_reg = BytesOf("Rshort");
  Bytes first = Pattern(kMaxPayloadQ, 3);
  first[0] = 'Q';
  const std::function<Bytes(uint32_t)> kinds[] = {
      [&](uint32_t) { return Datagram(kKindRequest, 0, 0, 0, 14, other); },
      [&](uint32_t) { return Datagram(kKindRequest, 0, 0, 0, 1, unregister); },
      [&](uint32_t) { return Datagram(kKindRequest, 0, 0, 0, 6, short_reg); },
      [&](uint32_t) { return Datagram(kKindRequest, 0, 0, 0, 3000, first); },
  };
  uint32_t k = 0;
  for (const auto& kind : kinds) {
    ASSERT_TRUE(Flood(78, k, k + 300, kind));
    k += 300;
  }
  EXPECT_EQ(PeerCount(server()), before);
  EXPECT_EQ(host_.strangers.load(), 0u);
  ASSERT_NO_FATAL_FAILURE(ExpectClientServed("strays"));
}

// Strangers whose registrations the host leaves waiting cannot be made to
// go: past the limit new senders are refused, with a log line, and the
// registered client goes on being served.
TEST_F(PeerFlood, PastTheLimitOfBusyPeersNewSendersAreRefused) {
  constexpr uint32_t kLimit = 200;
  server().peers.SetLimit(kLimit);
  host_.keep_strangers.store(true);
  ASSERT_TRUE(Flood(79, 0, kLimit, [&](uint32_t k) { return RegistrationFrom(k); }));
  EXPECT_EQ(Refusals(), 0u);
  ASSERT_TRUE(Flood(79, kLimit, kLimit + 300, [&](uint32_t k) { return RegistrationFrom(k); }));
  EXPECT_GE(Refusals(), 1u);
  EXPECT_NE(ProvisionalOf(79, 0), 0) << "a peer whose registration waits was let go";
  EXPECT_EQ(ProvisionalOf(79, kLimit + 299), 0);
  EXPECT_EQ(host_.strangers.load(), kLimit);
  ASSERT_NO_FATAL_FAILURE(ExpectClientServed("busy"));
}

}  // namespace
}  // namespace blockwire::testing

// blockwire's sides on the simulated network: whole exchanges, give-ups and
// progress reports at the protocol's own times (two minutes cost
// milliseconds), the tick's wrap, lossy paths and a thousand clients.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "connect/messages.h"
#include "sim_side.h"
#include "transport/datagram.h"

namespace blockwire::sim {
namespace {

using Role = SimSide::Role;
constexpr uint64_t kSecond = 1'000'000;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  Rng r(seed);
  for (auto& b : v) b = static_cast<uint8_t>(r.Next());
  return v;
}

struct Kinds {
  uint64_t progress = 0, requests = 0, replies = 0, receipts = 0;
};

// Counts what goes on the wire by kind.
void CountKinds(Network& net, Kinds& k) {
  net.SetTap([&k](std::vector<uint8_t>& d, const SockAddrIn&, const SockAddrIn&) {
    if (d.size() > kOffKind) {
      switch (static_cast<char>(d[kOffKind])) {
        case kKindProgress: ++k.progress; break;
        case kKindRequest: ++k.requests; break;
        case kKindReply: ++k.replies; break;
        case kKindReceipt: ++k.receipts; break;
      }
    }
    return true;
  });
}

TEST(SimExchange, RegisterRequestsOfEverySizeAndUnregister) {
  Network net(1);
  net.SetDefaultLink(LinkModel{.delay_us = 5000});
  SimSide server(net, Role::kServer, "10.0.0.1", 2000);
  SimSide client(net, Role::kClient, "10.0.0.2", 2100);
  ASSERT_EQ(client.Register(server), 1);
  ASSERT_EQ(server.delivered.size(), 1u);
  EXPECT_EQ(server.delivered[0].type, kMsgRegistration);
  EXPECT_EQ(server.delivered[0].data, (std::vector<uint8_t>{'h', 'i'}));
  const uint16_t id = client.node().client.server_peer()->Id;
  EXPECT_NE(id, 0);
  int32_t last = 0;
  for (size_t n : {size_t{1}, size_t{1007}, size_t{1008}, size_t{5000}, size_t{300000}}) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> req = Pattern(n, static_cast<uint32_t>(n));
    std::vector<uint8_t> reply;
    // The reply's status names the request's block: the client's id, and
    // block numbers that grow (receipts take numbers too).
    const int32_t status = client.Request(req, &reply);
    EXPECT_EQ(KeyPeer(static_cast<uint32_t>(status)), id);
    EXPECT_GT(status, last);
    last = status;
    EXPECT_EQ(reply, req);
  }
  EXPECT_EQ(server.delivered.size(), 6u);
  EXPECT_GE(client.Unregister(), 0);
}

// A server that acknowledges and then keeps still (held before it runs, so
// nothing is delivered and nothing reported) leaves its client waiting the
// block time-out: -11; a server that is gone leaves the request
// unacknowledged: -10. Both at the protocol's two minutes, not earlier.
TEST(SimGiveUp, TheClientIsToldAtTheBlockTimeOut) {
  for (bool server_gone : {false, true}) {
    SCOPED_TRACE(server_gone ? "server gone" : "server silent");
    Network net(2);
    net.SetDefaultLink(LinkModel{.delay_us = 2000});
    auto server = std::make_unique<SimSide>(net, Role::kServer, "10.0.0.1", 2000);
    SimSide client(net, Role::kClient, "10.0.0.2", 2100);
    ASSERT_EQ(client.Register(*server), 1);
    if (server_gone)
      server.reset();
    else
      server->node().ctx.set_stage(kStageTraffic);
    const uint64_t asked = net.now_us();
    ASSERT_TRUE(client.BeginRequest(Pattern(3000, 3)));
    ASSERT_TRUE(net.RunFor(200 * kSecond, [&] { return client.Answered(); }));
    const uint64_t waited = net.now_us() - asked;
    EXPECT_EQ(client.Finish(), server_gone ? kAbandonedUnacked : kAbandonedUnanswered);
    EXPECT_GE(waited, uint64_t{kBlockTimeoutMs} * 1000);
    EXPECT_LT(waited, uint64_t{kBlockTimeoutMs + 6000} * 1000);
  }
}

// A registration toward ports where nothing listens is given up as
// unacknowledged at the real two-minute time-out, with nothing in hand.
TEST(SimGiveUp, ARegistrationNobodyAnswers) {
  Network net(8);
  net.SetDefaultLink(LinkModel{.delay_us = 1000});
  SimSide nobody(net, Role::kServer, "10.0.0.1", 2000);
  SimSide client(net, Role::kClient, "10.0.0.2", 2100);
  net.Unbind(nobody.address());
  for (uint16_t p = 1; p < 3; ++p) net.Unbind(Addr("10.0.0.1", static_cast<uint16_t>(2000 + p)));
  ASSERT_TRUE(client.BeginRegister(nobody));
  ASSERT_TRUE(net.RunFor(200 * kSecond, [&] { return client.Answered(); }));
  std::vector<uint8_t> answer{1};
  EXPECT_EQ(client.Finish(&answer), kAbandonedUnacked);
  EXPECT_TRUE(answer.empty());
  EXPECT_GE(net.now_us(), uint64_t{kBlockTimeoutMs} * 1000);
  EXPECT_LT(net.now_us(), uint64_t{kBlockTimeoutMs + 6000} * 1000);
  EXPECT_EQ(client.node().ctx.stats.sends_timed_out.load(), 1u);
}

// Peers that die, at the real time-out. The client of a server killed while
// it holds a request learns of it once the last progress report is two
// minutes old; its goodbye goes unconfirmed; with a server back on the same
// ports it registers and is served again.
TEST(SimPeersThatDie, ServerKilledWhileItsClientWaits) {
  Network net(9);
  net.SetDefaultLink(LinkModel{.delay_us = 2000});
  auto server = std::make_unique<SimSide>(net, Role::kServer, "10.0.0.1", 2000);
  auto client = std::make_unique<SimSide>(net, Role::kClient, "10.0.0.2", 2100);
  ASSERT_EQ(client->Register(*server), 1);
  server->on_message = [](SimSide&, const Delivered&) {};  // held
  ASSERT_TRUE(client->BeginRequest(Pattern(3000, 9)));
  net.RunFor(10 * kSecond);
  ASSERT_EQ(server->delivered.size(), 2u);
  server.reset();
  const uint64_t killed = net.now_us();
  ASSERT_TRUE(net.RunFor(200 * kSecond, [&] { return client->Answered(); }));
  EXPECT_EQ(client->Finish(), kAbandonedUnanswered);
  // From the last progress report, at most a second or two before the kill.
  EXPECT_GE(net.now_us() - killed, uint64_t{kBlockTimeoutMs - 2000} * 1000);
  EXPECT_LT(client->Unregister(), 0) << "no one confirmed the goodbye";
  client.reset();
  server = std::make_unique<SimSide>(net, Role::kServer, "10.0.0.1", 2000);
  client = std::make_unique<SimSide>(net, Role::kClient, "10.0.0.2", 2100);
  ASSERT_EQ(client->Register(*server), 1);
  std::vector<uint8_t> reply;
  EXPECT_GT(client->Request(Pattern(3000, 10), &reply), 0);
  EXPECT_EQ(reply, Pattern(3000, 10));
  EXPECT_GE(client->Unregister(), 0);
}

// The server gives a 16 MiB reply up once its client has been silent for
// the time-out, and holds nothing of it afterwards.
TEST(SimPeersThatDie, ClientKilledInTheMiddleOfALargeReply) {
  Network net(10);
  net.SetDefaultLink(LinkModel{.delay_us = 2000, .rate_bytes_per_s = 50'000'000});
  SimSide server(net, Role::kServer, "10.0.0.1", 2000);
  auto client = std::make_unique<SimSide>(net, Role::kClient, "10.0.0.2", 2100);
  ASSERT_EQ(client->Register(server), 1);
  server.on_message = [](SimSide& s, const Delivered& d) {
    s.Answer(d, std::vector<uint8_t>(16u << 20, 7));
  };
  ASSERT_TRUE(client->BeginRequest({1}));
  net.RunFor(kSecond / 10);
  ASSERT_EQ(server.delivered.size(), 2u);
  ASSERT_FALSE(client->Answered()) << "the reply was not under way at the kill";
  client.reset();
  const uint64_t killed = net.now_us();
  Stats& stats = server.node().ctx.stats;
  ASSERT_TRUE(net.RunFor(200 * kSecond, [&] { return stats.sends_timed_out.load() == 1; }));
  EXPECT_GE(net.now_us() - killed, uint64_t{kBlockTimeoutMs - 1000} * 1000);
  EXPECT_EQ(stats.send_queue.load(), 0u) << "the reply stayed queued";
}

// While the host works on a request for ten minutes, progress reports (one
// every second or two) keep its client from giving up; the late answer
// arrives.
TEST(SimProgress, AHostThatTakesTenMinutesIsWaitedFor) {
  Network net(3);
  net.SetDefaultLink(LinkModel{.delay_us = 20000});
  Kinds kinds;
  CountKinds(net, kinds);
  SimSide server(net, Role::kServer, "10.0.0.1", 2000);
  SimSide client(net, Role::kClient, "10.0.0.2", 2100);
  ASSERT_EQ(client.Register(server), 1);
  std::vector<Delivered> kept;
  server.on_message = [&](SimSide&, const Delivered& d) { kept.push_back(d); };
  const std::vector<uint8_t> req = Pattern(40000, 4);
  ASSERT_TRUE(client.BeginRequest(req));
  EXPECT_FALSE(net.RunFor(600 * kSecond, [&] { return client.Answered(); }));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_GE(kinds.progress, 300u);
  EXPECT_LE(kinds.progress, 650u);
  EXPECT_EQ(server.Answer(kept[0], {'d', 'o', 'n', 'e'}), 1);
  ASSERT_TRUE(net.RunFor(10 * kSecond, [&] { return client.Answered(); }));
  std::vector<uint8_t> reply;
  EXPECT_GT(client.Finish(&reply), 0);
  EXPECT_EQ(reply, (std::vector<uint8_t>{'d', 'o', 'n', 'e'}));
}

// The 32-bit millisecond tick wraps during the exchanges and during a
// give-up: nothing ends early or never.
TEST(SimClock, ExchangesAndAGiveUpAcrossTheTickWrap) {
  Network net(4, 0xFFFFFFFFu - 30000);
  net.SetDefaultLink(LinkModel{.delay_us = 3000, .loss = 0.05});
  SimSide server(net, Role::kServer, "10.0.0.1", 2000);
  SimSide client(net, Role::kClient, "10.0.0.2", 2100);
  ASSERT_EQ(client.Register(server), 1);
  for (int k = 0; k < 40; ++k) {
    const std::vector<uint8_t> req = Pattern(2000 + 97 * k, k);
    std::vector<uint8_t> reply;
    ASSERT_GT(client.Request(req, &reply), 0) << k;
    EXPECT_EQ(reply, req);
    net.RunFor(kSecond);  // the wrap comes in the middle
  }
  server.node().ctx.set_stage(kStageTraffic);
  const uint64_t asked = net.now_us();
  ASSERT_TRUE(client.BeginRequest({1, 2, 3}));
  ASSERT_TRUE(net.RunFor(200 * kSecond, [&] { return client.Answered(); }));
  EXPECT_EQ(client.Finish(), kAbandonedUnanswered);
  EXPECT_GE(net.now_us() - asked, uint64_t{kBlockTimeoutMs} * 1000);
}

// On paths that lose, double, reorder and throttle, every request reaches
// the host once and every reply comes back whole.
struct Path {
  const char* name;
  LinkModel link;
};
class SimLossy : public ::testing::TestWithParam<Path> {};

TEST_P(SimLossy, EveryBlockArrivesOnceByteForByte) {
  Network net(5);
  net.SetDefaultLink(GetParam().link);
  SimSide server(net, Role::kServer, "10.0.0.1", 2000);
  SimSide client(net, Role::kClient, "10.0.0.2", 2100);
  ASSERT_EQ(client.Register(server), 1);
  Rng sizes(6);
  for (int k = 0; k < 30; ++k) {
    const std::vector<uint8_t> req = Pattern(1 + sizes.UpTo(262144), 100 + k);
    std::vector<uint8_t> reply;
    ASSERT_GT(client.Request(req, &reply), 0) << k;
    ASSERT_EQ(reply, req) << k;
  }
  size_t requests = 0;
  for (const Delivered& d : server.delivered) requests += d.type == kMsgRequest;
  EXPECT_EQ(requests, 30u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SimLossy,
    ::testing::Values(
        Path{"Loss10", {.delay_us = 10000, .loss = 0.10}},
        Path{"Bursts", {.delay_us = 10000, .burst_enter = 0.02, .burst_leave = 0.2}},
        Path{"DoubledAndReordered",
             {.delay_us = 5000, .jitter_us = 4000, .duplicate = 0.2, .reorder = 0.2,
              .reorder_us = 15000}},
        Path{"Throttled", {.delay_us = 20000, .rate_bytes_per_s = 2'000'000,
                           .queue_bytes = 64 * 1024}},
        Path{"Everything", {.delay_us = 30000, .jitter_us = 10000, .loss = 0.05,
                            .burst_enter = 0.01, .burst_leave = 0.3, .duplicate = 0.05,
                            .reorder = 0.05, .reorder_us = 20000}}),
    [](const ::testing::TestParamInfo<Path>& i) { return i.param.name; });

// One client process after another on the same address and ports, across a
// path that loses and doubles datagrams: each registers (with block number 0
// again, as a new process does), makes one request and unregisters. The
// server is given every registration and every request exactly once, and
// every process gets its own reply.
TEST(SimRestarts, TwoHundredClientProcessesOnOnePortAtTenPercentLoss) {
  Network net(11);
  net.SetDefaultLink(LinkModel{.delay_us = 5000, .loss = 0.10, .duplicate = 0.05});
  SimSide server(net, Role::kServer, "10.0.0.1", 2000);
  constexpr int kRuns = 200;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    SimSide client(net, Role::kClient, "10.0.0.2", 2100, 2);
    ASSERT_EQ(client.Register(server), 1);
    const std::vector<uint8_t> req = Pattern(100 + 37 * run, 1000 + run);
    std::vector<uint8_t> reply;
    ASSERT_GT(client.Request(req, &reply), 0);
    ASSERT_EQ(reply, req);
    EXPECT_GE(client.Unregister(), 0);
  }
  size_t registrations = 0, requests = 0;
  for (const Delivered& d : server.delivered) {
    registrations += d.type == kMsgRegistration;
    requests += d.type == kMsgRequest;
  }
  EXPECT_EQ(registrations, size_t{kRuns});
  EXPECT_EQ(requests, size_t{kRuns});
}

// A thousand clients register and ask at once; each gets its own answer.
TEST(SimScale, AThousandClientsAtOnce) {
  Network net(7);
  net.SetRequery(Network::Requery::kTouched);
  net.SetDefaultLink(LinkModel{.delay_us = 1000, .jitter_us = 500, .loss = 0.01});
  SimSide server(net, Role::kServer, "10.0.0.1", 2000);
  std::vector<std::unique_ptr<SimSide>> clients;
  constexpr int kClients = 1000;
  for (int i = 0; i < kClients; ++i) {
    const std::string ip = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    clients.push_back(std::make_unique<SimSide>(net, Role::kClient, ip.c_str(), 2100, 1));
    ASSERT_TRUE(clients.back()->BeginRegister(server)) << i;
  }
  auto all = [&] {
    for (auto& c : clients)
      if (!c->Answered()) return false;
    return true;
  };
  ASSERT_TRUE(net.RunFor(60 * kSecond, all));
  for (auto& c : clients) ASSERT_EQ(c->Finish(), 1);
  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(clients[i]->BeginRequest(Pattern(1500, i)));
  ASSERT_TRUE(net.RunFor(60 * kSecond, all));
  for (int i = 0; i < kClients; ++i) {
    std::vector<uint8_t> reply;
    ASSERT_GT(clients[i]->Finish(&reply), 0) << i;
    ASSERT_EQ(reply, Pattern(1500, i)) << i;
  }
}


// Fast receipts (FastResend on the receiving side): a packet lost near the
// end of a reply is reported missing as soon as a later one comes, so that
// when the sender's time-out comes only it goes again. Without them the
// receiver says nothing until five more packets come, which the tail of a
// flight never brings, and the time-out sends again all that was in flight.
TEST(SimFastReceipts, ALostPacketNearTheTailIsTheOnlyOneSentAgain) {
  for (bool fast_receiver : {true, false}) {
    SCOPED_TRACE(fast_receiver ? "fast receipts" : "the protocol's receipts");
    Network net(21);
    net.SetDefaultLink(LinkModel{.delay_us = 20000});
    SimSide server(net, Role::kServer, "10.0.0.1", 2000);
    SimSide client(net, Role::kClient, "10.0.0.2", 2100);
    server.node().ctx.pacing = PacingSettings{1024, true};
    client.node().ctx.pacing = PacingSettings{1024, fast_receiver};
    ASSERT_EQ(client.Register(server), 1);
    const std::vector<uint8_t> reply = Pattern(64 * 1005, 7);
    server.on_message = [&](SimSide& s, const Delivered& d) { s.Answer(d, reply); };
    // The first send of reply packet 61 of 64 is lost.
    bool dropped = false;
    net.SetTap([&](std::vector<uint8_t>& d, const SockAddrIn&, const SockAddrIn&) {
      DatagramHeader h;
      if (dropped || !ParseHeader(d.data(), static_cast<uint32_t>(d.size()), h) ||
          h.Kind != kKindReply || h.Index != 61)
        return true;
      dropped = true;
      return false;
    });
    const uint64_t resent_before = server.node().ctx.stats.packets_resent.load();
    std::vector<uint8_t> got;
    ASSERT_GT(client.Request({'Q', 1}, &got), 0);
    EXPECT_EQ(got, reply);
    ASSERT_TRUE(dropped);
    const uint64_t resent = server.node().ctx.stats.packets_resent.load() - resent_before;
    if (fast_receiver)
      EXPECT_EQ(resent, 1u);
    else
      EXPECT_GT(resent, 1u);  // what the fast receipts spare
  }
}

}  // namespace
}  // namespace blockwire::sim

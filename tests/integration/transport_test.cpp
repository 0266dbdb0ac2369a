// The transport between a server Node and a client Node on loopback: blocks
// of every size class both ways, a wire that loses, repeats and reorders
// datagrams, the failure codes a waiting client gets when the server stays
// silent, and the progress reports that keep it waiting while the server
// application works. After every fault the server must go on carrying blocks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "transport_fixture.h"

namespace blockwire::testing::transport {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Sizes

// Each side of every packet boundary: 1005 is the most one reply datagram
// holds and 1007 the most one request datagram holds.
TEST(TransportSizes, BlocksOfEverySizeClassBothWays) {
  struct Case {
    size_t size;
    uint32_t request_packets, reply_packets;
  };
  const Case cases[] = {
      // A request carries at least its type byte; an empty one is its own test.
      {0, 1, 1},    {1, 1, 1},    {1005, 1, 1},       {1006, 1, 2},
      {1007, 1, 2}, {1008, 2, 2}, {64 << 10, 66, 66}, {1 << 20, 1042, 1044},
  };
  Tap sw, cw;
  NodePair pair;
  sw.Attach(pair.server());
  cw.Attach(pair.client());
  pair.server().ctx.log.SetSwitches(false, true, false);
  pair.client().ctx.log.SetSwitches(false, true, false);
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const size_t req_size = c.size ? c.size : 1;
    ASSERT_NO_FATAL_FAILURE(RoundTrip(pair, req_size, c.size, seed += 2));
    // On the wire: as many datagrams as the geometry says, none above 1024
    // bytes, their payloads adding up to the block.
    const uint16_t req_block = RequestBlocks(cw).back();
    const Geometry q = GeometryOf(
        cw, [&](const Seen& s) { return s.kind == kKindRequest && s.block == req_block; });
    uint16_t reply_block = 0;
    const Geometry a = GeometryOf(sw, [&](const Seen& s) {
      if (s.kind != kKindReply || s.ref != req_block) return false;
      reply_block = s.block;
      return true;
    });
    EXPECT_EQ(q.packets, c.request_packets);
    EXPECT_EQ(q.payload, req_size);
    EXPECT_LE(q.longest, 1024u);
    EXPECT_EQ(a.packets, c.reply_packets);
    EXPECT_EQ(a.payload, c.size);
    EXPECT_LE(a.longest, 1024u);
    // Only a block of several packets goes through the assembly queue.
    const std::string assembled = Cp1251("ДвОС ");
    const std::string q_key = std::to_string(MakeBlockKey(NodePair::kClientId, req_block)) + " ";
    const std::string a_key = std::to_string(MakeBlockKey(NodePair::kClientId, reply_block)) + " ";
    EXPECT_EQ(pair.server_log().Bytes().find(assembled + q_key) != std::string::npos,
              c.request_packets > 1);
    EXPECT_EQ(pair.client_log().Bytes().find(assembled + a_key) != std::string::npos,
              c.reply_packets > 1);
  }
  // The boundary blocks fill a datagram exactly.
  std::vector<uint32_t> full;
  for (const Seen& s : cw.seen()) {
    if (s.kind == kKindRequest && s.size == 1007) full.push_back(s.len);
  }
  for (const Seen& s : sw.seen()) {
    if (s.kind == kKindReply && s.size == 1005) full.push_back(s.len);
  }
  EXPECT_GE(full.size(), 2u);
  for (uint32_t len : full) EXPECT_EQ(len, 1024u);
}

// 16 MiB each way; the time it takes is printed (measured, never asserted).
TEST(TransportSizes, SixteenMebibytesBothWays) {
  NodePair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  const size_t size = 16u << 20;
  std::vector<uint8_t> req = Pattern(size, 77);
  req[0] = 'Q';
  const auto t0 = Clock::now();
  ASSERT_EQ(Ask(pair, req), 1);
  uint16_t peer = 0, block = 0;
  ASSERT_TRUE(WaitDelivery(pair, req, peer, block, seconds(200)));
  const auto t1 = Clock::now();
  ASSERT_NO_FATAL_FAILURE(ExpectReply(pair, peer, block, Pattern(size, 78), seconds(200)));
  const auto t2 = Clock::now();
  const auto ms = [](auto d) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(d).count());
  };
  std::printf("16 MiB: request %ld ms, reply %ld ms, exchange %ld ms\n", ms(t1 - t0), ms(t2 - t1),
              ms(t2 - t0));
  RecordProperty("exchange_ms", std::to_string(ms(t2 - t0)));
}

// A request of no bytes has no message type: the server acknowledges it and
// its delivery step drops it unseen, so the client, whose request was
// acknowledged, ends its wait with -11 (answered never) rather than -10.
TEST(TransportSizes, EmptyRequestIsAcknowledgedAndDroppedUndelivered) {
  Tap cw;
  NodePair pair(3, ShortTimeouts());
  cw.Attach(pair.client());
  pair.server().ctx.log.SetSwitches(false, false, true);
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  const uint8_t none = 0;
  ASSERT_EQ(pair.client().send.SendBlock(&none, 0, pair.to_server(), 0, kKindRequest, 1000, 5), 1);
  TAnswer r;
  EXPECT_EQ(pair.WaitReply(r, seconds(10)), BLOCKWIRE_E_UNANSWERED);
  EXPECT_EQ(r.Size, 0u);
  EXPECT_EQ(r.Data, nullptr);
  std::free(r.Data);
  const std::vector<uint16_t> blocks = RequestBlocks(cw);
  ASSERT_EQ(blocks.size(), 1u);
  // The delivery walk saw the entry (peer 7, size 0) and removed it.
  const std::string seen_line = Cp1251("Получен блок Id") + std::to_string(blocks[0]) + " 7 0 ";
  EXPECT_TRUE(
      WaitUntil([&] { return pair.server_log().Bytes().find(seen_line) != std::string::npos; }));
  EXPECT_EQ(pair.delivered.count(), 0u);
  EXPECT_EQ(ServerQueued(pair), 0u);
  ASSERT_NO_FATAL_FAILURE(StillCarries(pair, 5));
}

// ---------------------------------------------------------------------------
// A lossy wire

// Fixed seeds make every run see the same pattern of faults from the same
// starting point (thread timing still varies what the pattern meets). Lost
// bursts are re-sent after the blocks' own intervals (1000 ms for a request,
// 500 ms for a reply), checked every 50 ms.
struct LossyCase {
  const char* name;
  Tap::Rates rates;
  uint32_t seed;
  // Both sides; the default is the protocol's pacing.
  PacingSettings pacing = {};
};
void PrintTo(const LossyCase& c, std::ostream* os) { *os << c.name; }

class TransportLossy : public ::testing::TestWithParam<LossyCase> {};

TEST_P(TransportLossy, EveryBlockArrivesByteForByteOnce) {
  const LossyCase& c = GetParam();
  const size_t sizes[] = {1, 5 << 10, 200 << 10};
  Tap sw, cw;
  Timings t;
  t.send_period_ms = 50;
  t.block_timeout_ms = 20000;
  NodePair pair(3, t);
  pair.server().ctx.pacing = c.pacing;
  pair.client().ctx.pacing = c.pacing;
  sw.Attach(pair.server());
  cw.Attach(pair.client());
  sw.SetRates(c.rates, c.seed);
  cw.SetRates(c.rates, c.seed * 7 + 1);
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  uint32_t seed = c.seed;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    ASSERT_NO_FATAL_FAILURE(RoundTrip(pair, size, size, seed += 2, seconds(60)));
  }
  // Each request reached the handler once, and no repeat of a reply left a
  // second entry for the client.
  EXPECT_EQ(pair.delivered.count(), std::size(sizes));
  TAnswer r;
  EXPECT_EQ(pair.client().recv.TakeReply(r), BLOCKWIRE_E_FAILED);
  EXPECT_EQ(r.Status, BLOCKWIRE_E_NO_ANSWER);
  // The faults did happen, on both sides.
  for (Tap* w : {&sw, &cw}) {
    if (c.rates.drop_pct) {
      EXPECT_GT(w->count(TapDecision::kDrop), 0u);
    }
    if (c.rates.dup_pct) {
      EXPECT_GT(w->count(TapDecision::kDuplicate), 0u);
    }
    if (c.rates.hold_pct) {
      EXPECT_GT(w->count(TapDecision::kHold), 0u);
    }
  }
  sw.PassAll();
  cw.PassAll();
  ASSERT_NO_FATAL_FAILURE(StillCarries(pair, seed + 100));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TransportLossy,
    ::testing::Values(LossyCase{"Drop5Percent", {5, 0, 0}, 11},
                      LossyCase{"Duplicate10Percent", {0, 10, 0}, 23},
                      LossyCase{"DuplicateEvery", {0, 100, 0}, 29},
                      LossyCase{"Hold10PercentFor1To3", {0, 0, 10}, 37},
                      LossyCase{"AllAtOnce", {5, 5, 10}, 41},
                      LossyCase{"WindowAllAtOnce", {5, 5, 10}, 43, {48, false}},
                      LossyCase{"FastAllAtOnce", {5, 5, 10}, 47, {64, true}},
                      LossyCase{"FastDrop20Percent", {20, 0, 0}, 53, {64, true}}),
    [](const ::testing::TestParamInfo<LossyCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Time-outs at the waiting client

// Nothing of the request is acknowledged: -10. Either the server's every
// datagram is lost, or the server is at stage 3, where its receive thread
// leaves the sockets unread.
TEST(TransportTimeouts, UnacknowledgedRequestEndsWithMinus10) {
  enum Silence { kServerDropsAll, kServerAtStage3 };
  for (Silence how : {kServerDropsAll, kServerAtStage3}) {
    SCOPED_TRACE(how == kServerDropsAll ? "server drops all" : "server at stage 3");
    Tap sw;
    NodePair pair(3, ShortTimeouts());
    sw.Attach(pair.server());
    ASSERT_NO_FATAL_FAILURE(pair.Start());
    if (how == kServerDropsAll)
      sw.SetRule([](const Seen&) { return true; });
    else
      pair.server().ctx.set_stage(kStageReceiveQueues);
    std::vector<uint8_t> req = Pattern(5000, 3);
    req[0] = 'Q';
    ASSERT_EQ(Ask(pair, req), 1);
    TAnswer r;
    EXPECT_EQ(pair.WaitReply(r, seconds(10)), BLOCKWIRE_E_UNACKED);
    EXPECT_EQ(r.Size, 0u);
    EXPECT_EQ(r.Data, nullptr);
    // Losing only the way back, the server did get the request.
    EXPECT_EQ(pair.delivered.count(), how == kServerDropsAll ? 1u : 0u);
    sw.PassAll();
    pair.server().ctx.set_stage(kStageRunning);
    ASSERT_NO_FATAL_FAILURE(StillCarries(pair, 9));
  }
}

// Everything is acknowledged but no reply ever starts and no progress report
// comes: -11. Two ways to make a server that acknowledges and then keeps
// still: at stage 4 its receive and send threads work (they run from 4) but
// its delivery thread, which delivers and reports only at 5, does nothing;
// and with no DeliveryHandler the delivery step drops the request, so
// nothing is left to report on.
TEST(TransportTimeouts, AcknowledgedUnansweredRequestEndsWithMinus11) {
  enum Silence { kServerAtStage4, kNoHandler };
  for (Silence how : {kServerAtStage4, kNoHandler}) {
    SCOPED_TRACE(how == kServerAtStage4 ? "server at stage 4" : "no delivery handler");
    Tap sw;
    NodePair pair(3, ShortTimeouts());
    sw.Attach(pair.server());
    ASSERT_NO_FATAL_FAILURE(pair.Start());
    if (how == kServerAtStage4)
      pair.server().ctx.set_stage(kStageTraffic);
    else
      pair.server().delivery.SetHandler(nullptr, nullptr);
    std::vector<uint8_t> req = Pattern(5000, 4);
    req[0] = 'Q';
    ASSERT_EQ(Ask(pair, req), 1);
    TAnswer r;
    EXPECT_EQ(pair.WaitReply(r, seconds(10)), BLOCKWIRE_E_UNANSWERED);
    EXPECT_EQ(r.Size, 0u);
    EXPECT_EQ(r.Data, nullptr);
    EXPECT_EQ(pair.delivered.count(), 0u);
    // The server did acknowledge (a complete receipt went out) and sent no
    // progress report.
    size_t receipts = 0, progress = 0;
    for (const Seen& s : sw.seen()) {
      receipts += s.kind == kKindReceipt && s.head == std::vector<uint8_t>{'O'};
      progress += s.kind == kKindProgress;
    }
    EXPECT_GE(receipts, 1u);
    EXPECT_EQ(progress, 0u);
    if (how == kServerAtStage4) {
      EXPECT_EQ(ServerQueued(pair), 1u);
      // Once running, the server delivers the request that waited; its late
      // answer finds no waiting request at the client and is dropped there,
      // which StillCarries sees as a clean receive queue.
      pair.server().ctx.set_stage(kStageRunning);
      uint16_t peer = 0, block = 0;
      ASSERT_TRUE(WaitDelivery(pair, req, peer, block));
      const std::vector<uint8_t> late = Pattern(50, 5);
      EXPECT_EQ(pair.server().server.SendToClient(late.data(), 50, peer, block), 1);
    } else {
      EXPECT_EQ(ServerQueued(pair), 0u);
      pair.server().delivery.SetHandler(&RawDelivery<&Delivered::Handler>, &pair.delivered);
    }
    ASSERT_NO_FATAL_FAILURE(StillCarries(pair, 11));
  }
}

// The reply begins (its first datagram arrives and takes the request off)
// and then nothing more of it: the client's assembly gives up with -12.
TEST(TransportTimeouts, StalledReplyEndsWithMinus12) {
  Tap sw;
  NodePair pair(3, ShortTimeouts());
  sw.Attach(pair.server());
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  sw.SetRule(AllButFirst(kKindReply));
  std::vector<uint8_t> req = Pattern(300, 6);
  req[0] = 'Q';
  ASSERT_EQ(Ask(pair, req), 1);
  uint16_t peer = 0, block = 0;
  ASSERT_TRUE(WaitDelivery(pair, req, peer, block));
  const std::vector<uint8_t> reply = Pattern(5000, 7);
  ASSERT_EQ(pair.server().server.SendToClient(reply.data(), 5000, peer, block), 1);
  TAnswer r;
  EXPECT_EQ(pair.WaitReply(r, seconds(10)), BLOCKWIRE_E_INCOMPLETE);
  EXPECT_EQ(r.Size, 0u);
  EXPECT_EQ(r.Data, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return AssemblyEmpty(pair.client()); }));
  sw.PassAll();
  ASSERT_NO_FATAL_FAILURE(StillCarries(pair, 13));
}

// A request whose packets stop after the first: the server's assembly entry
// is removed by its time-out and leaves nothing behind (no receive-queue
// entry, no delivery); the client, never acknowledged, gets -10.
TEST(TransportTimeouts, StalledRequestLeavesNothingOnTheServer) {
  Tap cw;
  NodePair pair(3, ShortTimeouts());
  cw.Attach(pair.client());
  pair.server().ctx.log.SetSwitches(false, true, true);
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  cw.SetRule(AllButFirst(kKindRequest));
  std::vector<uint8_t> req = Pattern(5000, 8);
  req[0] = 'Q';
  ASSERT_EQ(Ask(pair, req), 1);
  TAnswer r;
  EXPECT_EQ(pair.WaitReply(r, seconds(10)), BLOCKWIRE_E_UNACKED);
  const std::vector<uint16_t> blocks = RequestBlocks(cw);
  ASSERT_EQ(blocks.size(), 1u);
  const std::string key = std::to_string(MakeBlockKey(NodePair::kClientId, blocks[0])) + " ";
  const std::string removed = Cp1251("УиОС ") + key;
  ASSERT_TRUE(
      WaitUntil([&] { return pair.server_log().Bytes().find(removed) != std::string::npos; }));
  const std::string log = pair.server_log().Bytes();
  EXPECT_NE(log.find(Cp1251("ДвОС ") + key), std::string::npos);
  EXPECT_NE(log.find(Cp1251("Таймаут в оч. сборки блок Id ") + key), std::string::npos);
  EXPECT_EQ(log.find(Cp1251("ДвОП ")), std::string::npos) << "nothing reached the receive queue";
  EXPECT_TRUE(AssemblyEmpty(pair.server()));
  EXPECT_EQ(ServerQueued(pair), 0u);
  EXPECT_EQ(pair.delivered.count(), 0u);
  cw.PassAll();
  ASSERT_NO_FATAL_FAILURE(StillCarries(pair, 15));
}

// ---------------------------------------------------------------------------
// Progress reports

// Short enough to wait out several times, long enough that reports every
// ~150 ms (interval 100 ms, quiet walks every 50 ms) refresh it many times.
Timings ProgressTimings() {
  Timings t;
  t.block_timeout_ms = 1000;
  t.progress_interval_ms = 100;
  t.send_period_ms = 50;
  t.recv_wait_ms = 50;
  t.delivery_wait_ms = 50;
  return t;
}

// The progress payloads the server sent for the request with this block
// number, in sending order.
std::vector<std::vector<uint8_t>> ProgressFor(Tap& server_tap, uint16_t block) {
  std::vector<std::vector<uint8_t>> out;
  for (const Seen& s : server_tap.seen())
    if (s.kind == kKindProgress && s.ref == block) {
      EXPECT_EQ(s.size, 2u);
      out.push_back(s.head);
    }
  return out;
}

// A delivery screen that holds every message until the test lets it pass.
std::atomic<bool> g_look_may_end{false};
Verdict HoldNow(void*, const uint8_t*, uint32_t, std::vector<uint8_t>&) { return Verdict::kLook; }
bool HoldLook(void*, const std::vector<uint8_t>&) {
  return WaitUntil([] { return g_look_may_end.load(); }, std::chrono::seconds(30));
}
const DeliveryScreen kHoldingScreen{&HoldNow, &HoldLook};

// A request that the server holds but has not handed on is reported as
// 00 00, and once handed on as 01 00; the reports keep the client waiting
// well past its block time-out; the handler sees each request once however
// often the delivery walk visits it.
TEST(TransportProgress, ReportsTellDeliveryAndKeepTheClientWaiting) {
  Tap sw, cw;
  const Timings t = ProgressTimings();
  NodePair pair(3, t);
  sw.Attach(pair.server());
  cw.Attach(pair.client());
  pair.client().ctx.log.SetSwitches(false, false, true);
  pair.server().ctx.log.SetSwitches(false, false, true);
  ASSERT_NO_FATAL_FAILURE(pair.Start());

  // A screen whose look waits for the test holds the request undelivered
  // while the server reports on it; let go, it is delivered.
  g_look_may_end = false;
  pair.server().delivery.SetHandler(&RawDelivery<&Delivered::Handler>, &pair.delivered,
                                    &kHoldingScreen);
  std::vector<uint8_t> req = Pattern(1500, 21);
  req[0] = 'Q';
  ASSERT_EQ(Ask(pair, req), 1);
  ASSERT_TRUE(WaitUntil([&] { return ServerQueued(pair) == 1; }));
  const std::vector<uint16_t> blocks = RequestBlocks(cw);
  ASSERT_EQ(blocks.size(), 1u);
  const uint16_t block = blocks[0];
  ASSERT_TRUE(WaitUntil([&] { return ProgressFor(sw, block).size() >= 2; }));
  EXPECT_EQ(pair.delivered.count(), 0u);

  g_look_may_end = true;
  ASSERT_TRUE(pair.delivered.WaitFor(1));
  const auto delivered_at = Clock::now();
  ASSERT_TRUE(WaitUntil([&] {
    const auto p = ProgressFor(sw, block);
    return !p.empty() && p.back() == std::vector<uint8_t>{1, 0};
  }));

  // Not answered for three block time-outs: the reports keep the request
  // alive, so nothing (no -11) reaches the client.
  TAnswer r;
  const auto wait = milliseconds(3 * t.block_timeout_ms) - (Clock::now() - delivered_at);
  EXPECT_EQ(pair.WaitReply(r, std::chrono::duration_cast<milliseconds>(wait)), -100)
      << "status " << r.Status;
  std::free(r.Data);

  const auto reports = ProgressFor(sw, block);
  size_t before = 0, after = 0;
  for (const auto& p : reports) {
    if (p == std::vector<uint8_t>{0, 0}) {
      EXPECT_EQ(after, 0u) << "00 00 after 01 00";
      ++before;
    } else {
      EXPECT_EQ(p, (std::vector<uint8_t>{1, 0}));
      ++after;
    }
  }
  EXPECT_GE(before, 2u);
  EXPECT_GE(after, 3u);
  const std::string key = std::to_string(MakeBlockKey(NodePair::kClientId, block)) + " ";
  EXPECT_GE(
      Occurrences(pair.client_log().Bytes(), Cp1251("Получ. % вып. работ для блока Id") + key),
      after);

  // A second request makes the delivery walk visit the first one again; the
  // handler still gets the first only once.
  std::vector<uint8_t> req2 = Pattern(40, 22);
  req2[0] = 'Q';
  ASSERT_EQ(Ask(pair, req2), 1);
  uint16_t peer2 = 0, block2 = 0;
  ASSERT_TRUE(WaitDelivery(pair, req2, peer2, block2));
  const std::string walked = Cp1251("Получен блок Id") + std::to_string(block) + " 7 1500 ";
  EXPECT_GE(Occurrences(pair.server_log().Bytes(), walked), 2u);
  EXPECT_EQ(DeliveriesOf(pair, block), 1u);
  EXPECT_EQ(pair.delivered.count(), 2u);

  uint16_t peer = 0, got_block = 0;
  ASSERT_TRUE(WaitDelivery(pair, req, peer, got_block));
  ASSERT_NO_FATAL_FAILURE(ExpectReply(pair, peer, block, Pattern(2500, 23)));
  ASSERT_NO_FATAL_FAILURE(ExpectReply(pair, peer2, block2, Pattern(10, 24)));
  ASSERT_NO_FATAL_FAILURE(StillCarries(pair, 25));
}

// Every receipt of the server is lost, but its progress reports get through:
// the server only reports on a request it holds whole, so the first report
// counts as the request's receipt and the client neither re-sends it for
// ever nor gives up with -10; it takes the reply when it comes.
TEST(TransportProgress, ReportStandsInForALostReceipt) {
  Tap sw, cw;
  const Timings t = ProgressTimings();
  NodePair pair(3, t);
  sw.Attach(pair.server());
  cw.Attach(pair.client());
  sw.SetRule([](const Seen& s) { return s.kind == kKindReceipt; });
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  std::vector<uint8_t> req = Pattern(3000, 41);
  req[0] = 'Q';
  ASSERT_EQ(Ask(pair, req), 1);
  uint16_t peer = 0, block = 0;
  ASSERT_TRUE(WaitDelivery(pair, req, peer, block));
  const auto requests = [&] {
    size_t n = 0;
    for (const Seen& s : cw.seen()) n += s.kind == kKindRequest;
    return n;
  };
  // By the second report the client has taken the first.
  ASSERT_TRUE(WaitUntil([&] { return ProgressFor(sw, block).size() >= 2; }));
  const size_t sent = requests();
  TAnswer r;
  EXPECT_EQ(pair.WaitReply(r, milliseconds(3 * t.block_timeout_ms)), -100) << "status " << r.Status;
  std::free(r.Data);
  EXPECT_GE(sw.count(TapDecision::kDrop), 1u);
  // Taken as received, the request was not sent again (it would be, every
  // second, while its packets count as unacknowledged).
  EXPECT_EQ(requests(), sent);
  EXPECT_EQ(pair.delivered.count(), 1u);
  ASSERT_NO_FATAL_FAILURE(ExpectReply(pair, peer, block, Pattern(2000, 42)));
  sw.PassAll();
  ASSERT_NO_FATAL_FAILURE(StillCarries(pair, 43));
}

// A request that arrives while the server is at stage 4 waits, undelivered,
// and is delivered once stage 5 is reached.
TEST(TransportProgress, RequestQueuedAtStage4IsDeliveredWhenRunning) {
  NodePair pair(3, ProgressTimings());
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  pair.server().ctx.set_stage(kStageTraffic);
  std::vector<uint8_t> req = Pattern(700, 31);
  req[0] = 'Q';
  ASSERT_EQ(Ask(pair, req), 1);
  ASSERT_TRUE(WaitUntil([&] { return ServerQueued(pair) == 1; }));
  EXPECT_FALSE(pair.delivered.WaitFor(1, milliseconds(300)));
  pair.server().ctx.set_stage(kStageRunning);
  uint16_t peer = 0, block = 0;
  ASSERT_TRUE(WaitDelivery(pair, req, peer, block));
  EXPECT_EQ(pair.delivered.count(), 1u);
  ASSERT_NO_FATAL_FAILURE(ExpectReply(pair, peer, block, Pattern(900, 32)));
  ASSERT_NO_FATAL_FAILURE(StillCarries(pair, 33));
}

}  // namespace
}  // namespace blockwire::testing::transport

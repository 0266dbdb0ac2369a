// The receive side where it deliberately goes further than the plain
// protocol: a request is delivered once however often it arrives, nothing
// acknowledged is lost while the host holds the receive queue, and a side
// ignores the kinds only its peer receives.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "node_fixture.h"
#include "raw_wire.h"

namespace blockwire::testing {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Delivered once.

TEST(DeliveredOnce, RepeatsAreAcknowledgedEachTimeAndDeliveredOnce) {
  WiredPair w;
  w.Start();
  RawSocket raw(kLoopbackV4, w.pair.ports().port(12));
  ASSERT_TRUE(raw.ok());
  PeerRef p = w.server().peers.NewPeer("127.0.0.1", w.pair.ports().port(12), kRawId);
  ASSERT_EQ(w.server().peers.AddPeer(p), 1);
  const auto send = [&](const Bytes& d) { ASSERT_TRUE(raw.SendTo(w.server_port(), d)); };

  // A one-datagram request: delivered, then repeated while the host works
  // on it. Every copy gets its own complete receipt.
  const Bytes single = Datagram(kKindRequest, kRawId, 100, 0, 5, BytesOf("Qone."));
  send(single);
  ASSERT_TRUE(AwaitCompleteReceipt(raw, 100));
  ASSERT_TRUE(w.pair.delivered.WaitFor(1));
  send(single);
  EXPECT_TRUE(AwaitCompleteReceipt(raw, 100)) << "a repeat was not acknowledged";

  // A two-packet request, sent whole twice.
  Bytes body = Pattern(1500, 1);
  body[0] = 'Q';
  for (int copy = 0; copy < 2; ++copy) {
    for (const Bytes& d : Packets(kKindRequest, kRawId, 102, body)) send(d);
    EXPECT_TRUE(AwaitCompleteReceipt(raw, 102)) << "copy " << copy;
  }
  // Anything queued twice would be delivered before this one.
  send(Datagram(kKindRequest, kRawId, 104, 0, 5, BytesOf("Qtwo.")));
  ASSERT_TRUE(w.pair.delivered.WaitFor(3));
  EXPECT_TRUE(AwaitCompleteReceipt(raw, 104));
  EXPECT_EQ(DeliveredBlocks(w.pair.delivered), (std::vector<uint16_t>{100, 102, 104}));

  // Once answered, the request is gone from the receive queue; a late copy
  // is still acknowledged and still not delivered again.
  const Bytes answer = BytesOf("reply");
  ASSERT_EQ(w.server().server.SendToClient(answer.data(), 5, kRawId, 100), 1);
  ASSERT_EQ(w.server().server.SendToClient(answer.data(), 5, kRawId, 102), 1);
  send(single);
  EXPECT_TRUE(AwaitCompleteReceipt(raw, 100));
  for (const Bytes& d : Packets(kKindRequest, kRawId, 102, body)) send(d);
  EXPECT_TRUE(AwaitCompleteReceipt(raw, 102));
  send(Datagram(kKindRequest, kRawId, 106, 0, 5, BytesOf("Qsix.")));
  ASSERT_TRUE(w.pair.delivered.WaitFor(4));
  EXPECT_EQ(DeliveredBlocks(w.pair.delivered), (std::vector<uint16_t>{100, 102, 104, 106}));
  EXPECT_EQ(w.server_wire.CompleteReceipts(100), 3u);
  EXPECT_EQ(w.server_wire.CompleteReceipts(102), 3u);
}

// Answers every request its server's handler was given from a thread of its
// own, as a host application does, with 'E' and the request's bytes.
class EchoHost {
 public:
  explicit EchoHost(NodePair& pair) : pair_(pair), thread_([this] { Run(); }) {}
  ~EchoHost() {
    stop_.store(true);
    pair_.delivered.cv.notify_all();
    thread_.join();
  }
  int failures() const { return failures_.load(); }

 private:
  void Run() {
    size_t next = 0;
    while (!stop_.load()) {
      Delivered::Msg m;
      {
        std::unique_lock<std::mutex> g(pair_.delivered.m);
        pair_.delivered.cv.wait_for(
            g, 100ms, [&] { return stop_.load() || pair_.delivered.msgs.size() > next; });
        if (pair_.delivered.msgs.size() <= next) continue;
        m = pair_.delivered.msgs[next++];
      }
      Bytes reply{'E', m.type};
      reply.insert(reply.end(), m.data.begin(), m.data.end());
      if (pair_.server().server.SendToClient(reply.data(), static_cast<uint32_t>(reply.size()),
                                             m.peer, m.block) != 1)
        failures_.fetch_add(1);
    }
  }

  NodePair& pair_;
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
  std::thread thread_;
};

Bytes FloodRequest(uint32_t i) {
  Bytes b = Pattern(12, i);
  b[0] = 'Q';
  PutU32(b.data() + 1, i);
  return b;
}

// Thousands of small requests, one exchange at a time as a client makes
// them, across the wrap of both sides' block numbers and of the tick count,
// with some datagrams doubled on the way and some sent again by hand after
// their reply came. Each request is delivered exactly once and answered
// exactly once, and every copy that reached the server was acknowledged.
TEST(DeliveredOnce, FloodAcrossTheBlockNumberWrap) {
  constexpr uint32_t kRequests = 3000;
  WiredPair w;
  std::mutex cm;
  std::vector<Bytes> captured;  // request datagrams, as they left
  std::atomic<uint32_t> seen{0}, doubled{0};
  w.client_wire.Decide([&](const uint8_t* d, uint32_t n) {
    TapDecision t;
    if (d[kOffKind] != kKindRequest) return t;
    const uint32_t k = seen.fetch_add(1);
    {
      std::lock_guard<std::mutex> g(cm);
      captured.emplace_back(d, d + n);
    }
    if (k % 7 == 3) {
      doubled.fetch_add(1);
      t.action = TapDecision::kDuplicate;
    }
    return t;
  });
  w.Start();
  // No block has been numbered yet; the counters are taken under the send
  // queues' locks.
  ASSERT_TRUE(UnderLock(w.client().send.list(), [&](TMonoList<TBlockRec>&) {
    w.pair.to_server().NextBlockNo = 65536 - 2000;
  }));
  ASSERT_TRUE(UnderLock(w.server().send.list(), [&](TMonoList<TBlockRec>&) {
    w.pair.to_client().NextBlockNo = 65535 - 2000;
  }));
  EchoHost host(w.pair);
  // Nothing is timed yet: both tick counts can be set to wrap 100 ms into
  // the run.
  w.server().ctx.ticks.AimAt(0xFFFFFFFFu - 100);
  w.client().ctx.ticks.AimAt(0xFFFFFFFFu - 100);
  const uint32_t first_tick = w.server().ctx.Now();

  std::vector<int> replies(kRequests, 0);
  uint32_t sent = 0, answered = 0, resent = 0;
  while (answered < kRequests) {
    const Bytes req = FloodRequest(sent);
    ASSERT_EQ(w.client().send.SendBlock(req.data(), static_cast<uint32_t>(req.size()),
                                        w.pair.to_server(), 0, kKindRequest, 1000, 5),
              1);
    ++sent;
    TAnswer r;
    const int32_t status = TakeNext(w.client(), r);
    ASSERT_GT(status, 0) << "after " << answered << " replies";
    ASSERT_EQ(r.Size, 1 + 12u);
    const Bytes got(r.Data, r.Data + r.Size);
    std::free(r.Data);
    const uint32_t i = GetU32(got.data() + 2);
    ASSERT_LT(i, kRequests);
    EXPECT_EQ(Bytes(got.begin() + 1, got.end()), FloodRequest(i));
    ++replies[i];
    ++answered;
    // Now and then, copies of the latest requests again, from the client's
    // own socket, after their replies came.
    if (answered % 97 == 0) {
      std::vector<Bytes> latest;
      {
        std::lock_guard<std::mutex> g(cm);
        const size_t from = captured.size() > 4 ? captured.size() - 4 : 0;
        latest.assign(captured.begin() + static_cast<long>(from), captured.end());
      }
      for (const Bytes& d : latest) {
        ASSERT_TRUE(w.FromClient(d));
        ++resent;
      }
    }
  }
  EXPECT_EQ(std::count(replies.begin(), replies.end(), 1), static_cast<long>(kRequests));
  EXPECT_LT(w.server().ctx.Now(), first_tick) << "the tick count did not wrap during the run";

  // Each copy that reached the server got one complete receipt.
  const auto receipts = [&] {
    return w.server_wire.Count([](const Bytes& d) {
      return d.size() == kHeader + 1 && d[kOffKind] == kKindReceipt && d[kHeader] == 'O';
    });
  };
  const size_t copies = seen.load() + doubled.load() + resent;
  EXPECT_TRUE(WaitUntil([&] { return receipts() >= copies; }));
  EXPECT_EQ(receipts(), copies);
  // A last request: anything queued twice would be delivered before it.
  ASSERT_TRUE(w.ServerSentinel(40000));

  std::map<uint32_t, int> per_request;
  std::set<uint16_t> blocks;
  {
    std::lock_guard<std::mutex> g(w.pair.delivered.m);
    ASSERT_EQ(w.pair.delivered.msgs.size(), kRequests + 1);
    for (size_t k = 0; k < kRequests; ++k) {
      const Delivered::Msg& m = w.pair.delivered.msgs[k];
      ASSERT_EQ(m.data.size(), 11u);
      ++per_request[GetU32(m.data.data())];
      blocks.insert(m.block);
    }
  }
  EXPECT_EQ(per_request.size(), kRequests);
  for (const auto& [i, n] : per_request) EXPECT_EQ(n, 1) << "request " << i;
  EXPECT_EQ(host.failures(), 0);
  // The run crossed the wrap of the client's block numbers.
  EXPECT_EQ(blocks.count(65536 - 2000), 1u);
  EXPECT_GE(*blocks.rbegin(), 65530);
  EXPECT_LT(*blocks.begin(), 2000);
  EXPECT_GT(resent, 0u);
}

// ---------------------------------------------------------------------------
// Nothing acknowledged is dropped.

// A host whose first delivery keeps the delivery thread (and with it the
// receive queue's lock) for a while: three seconds unless told otherwise, or
// until released.
struct SlowHost {
  Delivered got;
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::chrono::milliseconds hold = 3s;
  static int32_t Handler(void* self, const uint8_t* d, uint32_t n, uint16_t peer, uint16_t block,
                         uint8_t type) {
    auto* me = static_cast<SlowHost*>(self);
    const bool first = me->got.count() == 0;
    Delivered::Handler(&me->got, d, n, peer, block, type);
    if (first) {
      me->holding.store(true);
      const auto until = std::chrono::steady_clock::now() + me->hold;
      while (!me->release.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      me->holding.store(false);
    }
    return 1;
  }
};

TEST(NothingAcknowledgedIsDropped, RequestsCompletedWhileTheHostHoldsTheQueueFollowIt) {
  SlowHost slow;  // outlives the delivery thread
  std::mutex rm;
  std::map<uint16_t, bool> receipt_while_held;  // by the block acknowledged
  WiredPair w;
  w.server_wire.Decide([&](const uint8_t* d, uint32_t n) {
    const Bytes b(d, d + n);
    if (b.size() == kHeader + 1 && b[kOffKind] == kKindReceipt && b[kHeader] == 'O') {
      std::lock_guard<std::mutex> g(rm);
      receipt_while_held.emplace(GetU16(&b[kOffRefBlockNo]), slow.holding.load());
    }
    return TapDecision{};
  });
  w.Start();
  w.server().delivery.SetHandler(&RawDelivery<&SlowHost::Handler>, &slow);
  const auto queue = [&](const Bytes& req) {
    EXPECT_EQ(w.client().send.SendBlock(req.data(), static_cast<uint32_t>(req.size()),
                                        w.pair.to_server(), 0, kKindRequest, 1000, 5),
              1);
    return LastQueuedRequest(w.client());
  };

  const uint16_t a = queue(BytesOf("Qfirst"));
  ASSERT_TRUE(WaitUntil([&] { return slow.holding.load(); }));
  const Bytes second = BytesOf("Qsecond");
  Bytes third = Pattern(3000, 3);
  third[0] = 'Q';
  const uint16_t b = queue(second);
  const uint16_t c = queue(third);
  const auto acknowledged = [&](uint16_t block) {
    std::lock_guard<std::mutex> g(rm);
    return receipt_while_held.count(block) > 0;
  };
  ASSERT_TRUE(WaitUntil([&] { return acknowledged(b) && acknowledged(c); }));
  {
    std::lock_guard<std::mutex> g(rm);
    // The case at issue: both were complete and acknowledged while the
    // receive queue was not to be had.
    ASSERT_TRUE(receipt_while_held[b]);
    ASSERT_TRUE(receipt_while_held[c]);
  }

  ASSERT_TRUE(slow.got.WaitFor(3));
  EXPECT_EQ(DeliveredBlocks(slow.got), (std::vector<uint16_t>{a, b, c}));
  {
    std::lock_guard<std::mutex> g(slow.got.m);
    EXPECT_EQ(slow.got.msgs[1].data, Bytes(second.begin() + 1, second.end()));
    EXPECT_EQ(slow.got.msgs[2].data, Bytes(third.begin() + 1, third.end()));
  }
  // The client holds all three as received and waits for their replies.
  for (uint16_t block : {a, b, c}) {
    const uint32_t key = MakeBlockKey(NodePair::kClientId, block);
    const SentView v = FindSent(w.client(), [&](const TBlockRec& e) { return e.Key == key; });
    EXPECT_TRUE(v.found) << block;
    EXPECT_EQ(v.outstanding, 0u) << block;
  }
  for (uint16_t block : {a, b, c}) {
    const Bytes reply{'A', static_cast<uint8_t>(block)};
    ASSERT_EQ(w.server().server.SendToClient(reply.data(), 2, NodePair::kClientId, block), 1);
    TAnswer r;
    EXPECT_EQ(TakeNext(w.client(), r),
              static_cast<int32_t>(MakeBlockKey(NodePair::kClientId, block)));
    EXPECT_EQ(Bytes(r.Data, r.Data + r.Size), reply);
    std::free(r.Data);
  }
}

// A provisional peer older than the block time-out whose registration
// completes while the host holds the receive queue: the registration waits
// for the queue, acknowledged, and its peer must still be there when it is
// delivered, or the host's answer has nowhere to go.
// (A clean-up that counted only the receive queue's entries, not the blocks
// waiting to be queued, would take the peer away first.) The hold is longer
// than several sweeps.
TEST(NothingAcknowledgedIsDropped, RegistrationWaitingForTheQueueKeepsItsPeer) {
  SlowHost slow;
  slow.hold = 10s;
  Timings t;
  t.block_timeout_ms = 1000;
  WiredPair w(t);
  w.Start();
  Node& s = w.server();
  s.delivery.SetHandler(&RawDelivery<&SlowHost::Handler>, &slow);
  RawSocket raw(kLoopbackV4, w.pair.ports().port(11));
  ASSERT_TRUE(raw.ok());
  Bytes body = Pattern(1500, 11);
  body[0] = 'R';
  const std::vector<Bytes> packets = Packets(kKindRequest, 0, 0, body);
  ASSERT_TRUE(raw.SendTo(w.server_port(), packets[0]));
  uint16_t id = 0;
  ASSERT_TRUE(WaitUntil(
      [&] { return (id = s.peers.FindPeerByAddress(LoopbackTo(w.pair.ports().port(11)))) != 0; }));
  const uint32_t created = CreatedAt(s, id);

  // The host is busy with another request; meanwhile the registration's
  // first packet keeps its block alive past the time-out, then the last one
  // completes it.
  const Bytes req = BytesOf("Qbusy");
  ASSERT_EQ(w.client().send.SendBlock(req.data(), 5, w.pair.to_server(), 0, kKindRequest, 1000, 5),
            1);
  ASSERT_TRUE(WaitUntil([&] { return slow.holding.load(); }));
  while (s.ctx.Now() - created < 2 * t.block_timeout_ms && slow.holding.load()) {
    ASSERT_TRUE(raw.SendTo(w.server_port(), packets[0]));
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(slow.holding.load());
  ASSERT_TRUE(raw.SendTo(w.server_port(), packets[1]));
  ASSERT_TRUE(AwaitCompleteReceipt(raw, 0));
  ASSERT_TRUE(slow.holding.load()) << "the registration completed too late to wait for the queue";
  // Sweeps of provisional peers come due meanwhile (they find the queue
  // busy and try again), and one may run as soon as the host lets go.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * 2 * t.recv_wait_ms));
  ASSERT_TRUE(slow.holding.load());
  slow.release.store(true);

  ASSERT_TRUE(slow.got.WaitFor(2));
  const Delivered::Msg reg = slow.got.last();
  EXPECT_EQ(reg.type, 'R');
  EXPECT_EQ(reg.peer, id);
  EXPECT_TRUE(s.peers.FindPeer(id)) << "the registration's peer was removed before its delivery";
  const Bytes answer = BytesOf("ok");
  EXPECT_EQ(s.server.SendToClient(answer.data(), 2, reg.peer, reg.block), 1);
}

// ---------------------------------------------------------------------------
// Kinds a side never receives.

TEST(UnreceivedKinds, ServerIgnoresRepliesAndProgressReports) {
  WiredPair w(QuickResend());
  w.Start();
  const Bytes req = BytesOf("Qwork");
  ASSERT_EQ(w.client().send.SendBlock(req.data(), 5, w.pair.to_server(), 0, kKindRequest, 1000, 5),
            1);
  ASSERT_TRUE(w.pair.delivered.WaitFor(1));
  const uint16_t rq = w.pair.delivered.last().block;

  // The server's answer is held back on the wire, so that it stays in the
  // server's send queue.
  w.server_wire.DropKind(kKindReply);
  const Bytes answer = BytesOf("Adone");
  ASSERT_EQ(w.server().server.SendToClient(answer.data(), 5, NodePair::kClientId, rq), 1);
  const auto reply_entry = [](const TBlockRec& e) { return e.Kind == kKindReply; };
  const SentView pending = FindSent(w.server(), reply_entry);
  ASSERT_TRUE(pending.found);
  const uint16_t rb = pending.block;

  // From the client's own socket: a reply and progress reports under the
  // key of the server's pending reply, one datagram and the first packet of
  // several.
  const Bytes big = Pattern(kMaxPayload, 4);
  for (const Bytes& d : {
           Datagram(kKindReply, NodePair::kClientId, rb, 0, 5, BytesOf("stray"), rb),
           Datagram(kKindReply, NodePair::kClientId, rb, 0, 2000, big, rb),
           Datagram(kKindReply, NodePair::kClientId, 40010, 0, 5, BytesOf("stray"), rq),
           Datagram(kKindProgress, NodePair::kClientId, 40012, 0, 2, Bytes{1, 0}, rb),
           Datagram(kKindProgress, NodePair::kClientId, 40014, 0, 2000, big, rq),
       })
    ASSERT_TRUE(w.FromClient(d));
  ASSERT_TRUE(w.ServerSentinel(40000));

  EXPECT_EQ(DeliveredBlocks(w.pair.delivered), (std::vector<uint16_t>{rq, 40000}));
  const SentView after = FindSent(w.server(), reply_entry);
  EXPECT_TRUE(after.found) << "a stray reply took the server's own reply away";
  EXPECT_EQ(after.block, rb);
  EXPECT_EQ(after.outstanding, 1u);
  EXPECT_EQ(AssemblyCount(w.server()), 0u);
  EXPECT_EQ(w.server_wire.Receipts(rb), 0u);
  EXPECT_EQ(w.server_wire.Receipts(40010), 0u);

  // Let the reply through: its re-send reaches the client.
  w.server_wire.DropKind(0);
  TAnswer r;
  ASSERT_EQ(TakeNext(w.client(), r), static_cast<int32_t>(MakeBlockKey(NodePair::kClientId, rq)));
  EXPECT_EQ(Bytes(r.Data, r.Data + r.Size), answer);
  std::free(r.Data);
}

TEST(UnreceivedKinds, ClientIgnoresRequestsUnacknowledged) {
  WiredPair w;
  w.Start();
  Bytes big = Pattern(kMaxPayloadQ, 5);
  big[0] = 'Q';
  // From the server's own socket, as requests of the client's peer id.
  ASSERT_TRUE(
      w.FromServer(Datagram(kKindRequest, NodePair::kClientId, 41, 0, 6, BytesOf("Qhello"))));
  ASSERT_TRUE(w.FromServer(Datagram(kKindRequest, NodePair::kClientId, 43, 0, 2000, big)));
  ASSERT_TRUE(w.ClientSentinel(45));
  EXPECT_EQ(w.client_wire.Receipts(41), 0u);
  EXPECT_EQ(w.client_wire.Receipts(43), 0u);
  EXPECT_EQ(AssemblyCount(w.client()), 0u);
  EXPECT_EQ(CountIn(w.client().recv.list(), [](const TRecvRec&) { return true; }), 0u);
}

}  // namespace
}  // namespace blockwire::testing

// The receive queue and the steps of the delivery thread, driven by hand on
// a Node whose threads are held at stage 3 (no delivery thread is started):
// taking replies and failure entries, the delivered-once memory of requests,
// delivery to the handler, answers and progress reports, which are read off
// the send queue.
#include "held_elsewhere.h"
#include "transport/recv_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "held_node.h"
#include "transport/datagram.h"
#include "wait_until.h"

namespace blockwire::testing {
namespace {

constexpr uint32_t kTimeout = 60000;

// A malloc'd copy, as the receive thread hands blocks over.
uint8_t* Own(const std::string& bytes) {
  auto* p = static_cast<uint8_t*>(std::malloc(bytes.size() ? bytes.size() : 1));
  std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

struct Call {
  std::string payload;
  uint16_t peer, block;
  uint8_t type;
  bool operator==(const Call&) const = default;
};

int32_t Record(void* self, const uint8_t* d, uint32_t n, uint16_t peer, uint16_t block,
               uint8_t type) {
  static_cast<std::vector<Call>*>(self)->push_back(
      Call{std::string(reinterpret_cast<const char*>(d), n), peer, block, type});
  return 1;
}

class RecvQueueTest : public HeldNodeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHeld({.block_timeout_ms = kTimeout}));
    node_->delivery.SetHandler(&RawDelivery<&Record>, &calls_);
  }

  RecvQueue& q() { return node_->recv; }

  int Request(uint16_t peer, uint16_t block, const std::string& bytes = "Qreq") {
    return q().TryQueue(Own(bytes), static_cast<uint32_t>(bytes.size()), peer, block, true);
  }
  // Runs f on the entry of (peer, block) under the queue's lock; null when
  // there is none. f returns true to remove the entry.
  template <class F>
  void WithEntry(uint16_t peer, uint16_t block, F&& f) {
    ASSERT_TRUE(q().Lock());
    TMonoNode<TRecvRec>* prev = nullptr;
    TMonoNode<TRecvRec>* n = q().FindRequest(peer, block, &prev);
    if (f(n ? n->Item : nullptr) && n) q().RemoveRecvRec(n, prev);
    q().Unlock();
  }
  // Queues a request, delivers it, and takes it off as an answer would.
  void DeliverOnce(uint16_t peer, uint16_t block) {
    ASSERT_EQ(Request(peer, block), 1) << block;
    WithEntry(peer, block, [&](TRecvRec* r) {
      EXPECT_NE(r, nullptr);
      if (r) {
        EXPECT_EQ(node_->delivery.DeliverInline(*r), 0);
      }
      return true;
    });
  }
  // One walk of the delivery thread.
  void DeliveryWalk() {
    WalkList(
        q().list(), platform::CurrentThreadId(), 2000,
        [&](TMonoNode<TRecvRec>* n, uint8_t& remove) {
          remove = static_cast<uint8_t>(node_->delivery.DeliverInline(*n->Item));
          return 1;
        },
        [&](TMonoNode<TRecvRec>* n, TMonoNode<TRecvRec>* p) { q().RemoveRecvRec(n, p); });
  }
  std::vector<std::pair<uint16_t, uint16_t>> Queued() {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    EXPECT_TRUE(WithItems(q().list(), [&](std::vector<TRecvRec*>& v) {
      for (const TRecvRec* r : v)
        out.push_back({static_cast<uint16_t>(r->Id1), static_cast<uint16_t>(r->Id2)});
    }));
    return out;
  }

  // No entry waits for the delivery screen's look thread.
  bool AllLooked() {
    bool done = true;
    EXPECT_TRUE(WithItems(q().list(), [&](std::vector<TRecvRec*>& v) {
      for (const TRecvRec* r : v) done = done && r->Screened != TRecvRec::kLooking;
    }));
    return done;
  }

  std::vector<Call> calls_;
};

// --- the client's side: TakeReply --------------------------------------------

TEST_F(RecvQueueTest, TakeReplyGivesEntriesInArrivalOrder) {
  TAnswer r{reinterpret_cast<uint8_t*>(1), 77, 3};
  EXPECT_EQ(q().TakeReply(r), -1);
  EXPECT_EQ(r.Status, -5);
  EXPECT_EQ(r.Data, nullptr);
  EXPECT_EQ(r.Size, 0u);

  const uint32_t k1 = MakeBlockKey(kPeer, 10), k2 = MakeBlockKey(kPeer, 12);
  EXPECT_EQ(q().received()->Wait(0), WaitResult::kTimeout);
  ASSERT_EQ(node_->send.QueueError(k1, -10), 1);
  EXPECT_EQ(q().received()->Wait(0), WaitResult::kSignalled);
  ASSERT_EQ(q().QueueReceived(Own("reply"), 5, static_cast<int32_t>(k2), k2), 1);
  ASSERT_EQ(node_->send.QueueError(k2, -11), 1);
  ASSERT_EQ(node_->send.QueueError(k2, -12), 1);

  EXPECT_EQ(q().TakeReply(r), -10);
  EXPECT_EQ(r.Status, -10);
  EXPECT_EQ(r.Data, nullptr);
  EXPECT_EQ(r.Size, 0u);
  EXPECT_EQ(q().TakeReply(r), static_cast<int32_t>(k2));
  EXPECT_EQ(r.Status, static_cast<int32_t>(k2));
  ASSERT_EQ(r.Size, 5u);
  ASSERT_NE(r.Data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.Data), 5), "reply");
  std::free(r.Data);
  for (int32_t code : {-11, -12}) {
    EXPECT_EQ(q().TakeReply(r), code);
    EXPECT_EQ(r.Status, code);
    EXPECT_EQ(r.Data, nullptr);
    EXPECT_EQ(r.Size, 0u);
  }
  EXPECT_EQ(q().TakeReply(r), -1);
  EXPECT_EQ(r.Status, -5);
}

TEST(RecvQueueWithoutQueue, EveryOperationFailsCleanly) {
  TempDir dir;
  Node n(dir.path());
  auto log = std::make_shared<MemoryLogSink>();
  n.ctx.log.OpenSink(log);
  TAnswer r{nullptr, 9, 9};
  EXPECT_EQ(n.recv.TakeReply(r), -1);
  EXPECT_EQ(r.Status, -5);
  EXPECT_EQ(n.recv.QueueReceived(nullptr, 0, -10, 1), -1);
  const uint8_t answer[] = {1};
  EXPECT_EQ(n.server.SendToClient(answer, 1, kPeer, 10), -1);
  EXPECT_EQ(log->Bytes(), "LockList\r\nSendToClient\r\n");
}

// --- delivered once ----------------------------------------------------------

TEST_F(RecvQueueTest, RepeatOfAQueuedOrDeliveredRequestIsRefused) {
  EXPECT_EQ(Request(kPeer, 10), 1);
  EXPECT_EQ(Request(kPeer, 10), 0);
  // Another peer's block of that number, and a reply, are other blocks.
  EXPECT_EQ(Request(kPeer + 1, 10), 1);
  const uint32_t key = MakeBlockKey(kPeer, 10);
  EXPECT_EQ(q().TryQueue(Own("r"), 1, static_cast<int32_t>(key), key, false), 1);
  WithEntry(kPeer, 10, [&](TRecvRec* r) {
    EXPECT_EQ(node_->delivery.DeliverInline(*r), 0);
    return true;  // answered
  });
  EXPECT_EQ(Request(kPeer, 10), 0);
  EXPECT_EQ(calls_.size(), 1u);
  // A repeat that comes long after the block time-out is a new request.
  node_->ctx.ticks.SetOffset(kTimeout / 2);
  EXPECT_EQ(Request(kPeer, 10), 0);
  node_->ctx.ticks.SetOffset(kTimeout + 1000);
  EXPECT_EQ(Request(kPeer, 10), 1);
}

TEST_F(RecvQueueTest, TryQueueDoesNotWaitForTheLock) {
  uint8_t* data = Own("Qx");
  {
    HeldElsewhere held(node_->ctx.engine);
    EXPECT_EQ(q().TryQueue(data, 2, kPeer, 10, true), -1);
  }
  // Still the caller's: readable, and freed here.
  EXPECT_EQ(data[1], 'x');
  std::free(data);
  EXPECT_TRUE(Queued().empty());
}

// --- delivery ----------------------------------------------------------------

TEST_F(RecvQueueTest, EachEntryReachesTheHandlerOnceWithoutItsTypeByte) {
  node_->ctx.log.SetSwitches(false, false, true);
  ASSERT_EQ(Request(kPeer, 10, "Qabc"), 1);
  ASSERT_EQ(Request(kPeer, 12, "Uxy"), 1);
  ASSERT_EQ(Request(kPeer, 14, "R"), 1);
  DeliveryWalk();
  const std::vector<Call> expected = {
      {"abc", kPeer, 10, 'Q'}, {"xy", kPeer, 12, 'U'}, {"", kPeer, 14, 'R'}};
  EXPECT_EQ(calls_, expected);
  // An unregistration goes right after its delivery; the rest wait for their
  // answers.
  using Ids = std::vector<std::pair<uint16_t, uint16_t>>;
  EXPECT_EQ(Queued(), (Ids{{kPeer, 10}, {kPeer, 14}}));
  DeliveryWalk();
  EXPECT_EQ(calls_, expected);
  EXPECT_EQ(Queued(), (Ids{{kPeer, 10}, {kPeer, 14}}));
  // Every walk names every entry it visits.
  EXPECT_EQ(Occurrences(log_->Bytes(), Cp1251("Получен блок Id")), 5u);
  EXPECT_NE(log_->Bytes().find(Cp1251("Получен блок Id") + "14 7 1 "), std::string::npos);
}

TEST_F(RecvQueueTest, EntryWithoutDataOrHandlerIsDroppedUndelivered) {
  ASSERT_EQ(q().QueueReceived(nullptr, 0, kPeer, 10), 1);
  DeliveryWalk();
  EXPECT_TRUE(Queued().empty());
  node_->delivery.SetHandler(nullptr, nullptr);
  ASSERT_EQ(Request(kPeer, 12), 1);
  DeliveryWalk();
  EXPECT_TRUE(Queued().empty());
  EXPECT_TRUE(calls_.empty());
}

// A screen played by the request's second byte: 'p' passes, 'f' fails, 'l'
// asks for a look, which waits for the test and passes when the third byte
// is 'y'.
std::atomic<bool> g_looks_may_end{false};
Verdict PlayedNow(void*, const uint8_t* d, uint32_t n, std::vector<uint8_t>& out) {
  if (n < 2 || d[1] == 'p') return Verdict::kPasses;
  if (d[1] == 'f') return Verdict::kFails;
  out.assign(d, d + n);
  return Verdict::kLook;
}
bool PlayedLook(void*, const std::vector<uint8_t>& copied) {
  WaitUntil([] { return g_looks_may_end.load(); }, std::chrono::seconds(10));
  return copied.size() > 2 && copied[2] == 'y';
}
const DeliveryScreen kPlayedScreen{&PlayedNow, &PlayedLook};

TEST_F(RecvQueueTest, ScreenedEntriesWaitForTheirLookWhileOthersAreDelivered) {
  g_looks_may_end = false;
  node_->delivery.SetHandler(&RawDelivery<&Record>, &calls_, &kPlayedScreen);
  ASSERT_EQ(Request(kPeer, 10, "Qp"), 1);
  ASSERT_EQ(Request(kPeer, 12, "Qf"), 1);
  ASSERT_EQ(Request(kPeer, 14, "Qly"), 1);
  ASSERT_EQ(Request(kPeer, 16, "Qln"), 1);
  ASSERT_EQ(Request(kPeer, 18, "Qp2"), 1);
  DeliveryWalk();
  using Ids = std::vector<std::pair<uint16_t, uint16_t>>;
  // The failed one went undelivered; the looked-at ones wait.
  EXPECT_EQ(calls_, (std::vector<Call>{{"p", kPeer, 10, 'Q'}, {"p2", kPeer, 18, 'Q'}}));
  EXPECT_EQ(Queued(), (Ids{{kPeer, 10}, {kPeer, 14}, {kPeer, 16}, {kPeer, 18}}));
  EXPECT_NE(log_->Bytes().find("DeliveryScreen\r\n"), std::string::npos);
  DeliveryWalk();
  EXPECT_EQ(calls_.size(), 2u) << "delivered before its look ended";

  g_looks_may_end = true;
  ASSERT_TRUE(WaitUntil([&] { return AllLooked(); }, std::chrono::seconds(5)));
  DeliveryWalk();
  EXPECT_EQ(calls_, (std::vector<Call>{
                        {"p", kPeer, 10, 'Q'}, {"p2", kPeer, 18, 'Q'}, {"ly", kPeer, 14, 'Q'}}));
  EXPECT_EQ(Queued(), (Ids{{kPeer, 10}, {kPeer, 14}, {kPeer, 18}}));
}

TEST_F(RecvQueueTest, LooksWaitingAreBounded) {
  g_looks_may_end = false;
  node_->delivery.SetHandler(&RawDelivery<&Record>, &calls_, &kPlayedScreen);
  constexpr uint16_t kMany = DeliveryThread::kMaxLooks + 20;
  for (uint16_t k = 0; k < kMany; ++k)
    ASSERT_EQ(Request(kPeer, static_cast<uint16_t>(10 + 2 * k), "Qly"), 1);
  DeliveryWalk();
  // One look under way and kMaxLooks waiting; the rest went undelivered.
  const size_t waiting = Queued().size();
  EXPECT_LE(waiting, DeliveryThread::kMaxLooks + 1);
  EXPECT_GE(waiting, DeliveryThread::kMaxLooks);
  EXPECT_NE(log_->Bytes().find("DeliveryScreen\r\n"), std::string::npos);
  g_looks_may_end = true;
  ASSERT_TRUE(WaitUntil([&] { return AllLooked(); }, std::chrono::seconds(10)));
  DeliveryWalk();
  EXPECT_EQ(calls_.size(), waiting);
}

// --- answers and progress ----------------------------------------------------

TEST_F(RecvQueueTest, SendToClientAnswersAQueuedRequestOnce) {
  ASSERT_EQ(Request(kPeer, 10), 1);
  const uint8_t answer[] = {0xDE, 0xAD, 0x01};
  EXPECT_EQ(node_->server.SendToClient(answer, 3, kPeer, 12), -1);
  EXPECT_EQ(Occurrences(log_->Bytes(), "SendToClient\r\n"), 1u);
  EXPECT_TRUE(SendQueue().empty());

  EXPECT_EQ(node_->server.SendToClient(answer, 3, kPeer, 10), 1);
  std::vector<Sent> sent = SendQueue();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, 'A');
  EXPECT_EQ(sent[0].ref, 10);
  EXPECT_EQ(sent[0].hex, "DE AD 01");
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(node_->server.SendToClient(answer, 3, kPeer, 10), -1);
  EXPECT_EQ(Occurrences(log_->Bytes(), "SendToClient\r\n"), 2u);

  // A request whose peer has gone is taken off unanswered.
  ASSERT_EQ(Request(kPeer + 5, 10), 1);
  EXPECT_EQ(node_->server.SendToClient(answer, 3, kPeer + 5, 10), -1);
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(SendQueue().size(), 1u);
  EXPECT_EQ(Occurrences(log_->Bytes(), "SendToClient\r\n"), 3u);
}

TEST_F(RecvQueueTest, ProgressReportsCarryTheDeliveredFlagAtMostOncePerInterval) {
  ASSERT_EQ(Request(kPeer, 10), 1);
  auto progress = [&](uint32_t now) {
    WithEntry(kPeer, 10, [&](TRecvRec* r) {
      EXPECT_NE(r, nullptr);
      if (r) {
        EXPECT_EQ(node_->delivery.ProgressStep(*r, now), 0);
      }
      return false;
    });
  };
  auto reports = [&] {
    std::vector<std::string> out;
    for (const Sent& s : SendQueue()) {
      EXPECT_EQ(s.kind, 'R');
      EXPECT_EQ(s.ref, 10);
      out.push_back(s.hex);
    }
    return out;
  };
  progress(5000);
  EXPECT_EQ(reports(), (std::vector<std::string>{"00 00"}));
  progress(6000);  // not more than one interval later: nothing
  EXPECT_EQ(reports().size(), 1u);
  progress(6001);
  EXPECT_EQ(reports(), (std::vector<std::string>{"00 00", "00 00"}));
  WithEntry(kPeer, 10, [&](TRecvRec* r) {
    EXPECT_EQ(node_->delivery.DeliverInline(*r), 0);
    return false;
  });
  progress(7001);
  EXPECT_EQ(reports().size(), 2u);
  progress(7002);
  EXPECT_EQ(reports(), (std::vector<std::string>{"00 00", "00 00", "01 00"}));
  // Across the wrap of the tick count.
  progress(0xFFFFFFF0u);
  progress(0xFFFFFFF0u + 1000);
  EXPECT_EQ(reports().size(), 4u);
  progress(0xFFFFFFF0u + 1001);
  EXPECT_EQ(reports().size(), 5u);
  // On tick 0 itself.
  progress(0);
  EXPECT_EQ(reports().size(), 6u);
  progress(1000);
  EXPECT_EQ(reports().size(), 6u);
  progress(1001);
  EXPECT_EQ(reports().size(), 7u);
  // The entry stays whatever the reports.
  EXPECT_EQ(Queued().size(), 1u);
}

// Whether a queued request is due a progress report; tick 0 comes once per
// wrap and is a time like any other.
TEST(ProgressDue, OncePerIntervalAtTickZeroAndAcrossTheWrap) {
  constexpr uint32_t kInterval = 1000;
  struct Case {
    const char* name;
    bool reported;
    uint32_t at;  // of the last report
    uint32_t now;
    bool due;
  };
  const Case cases[] = {
      {"none yet", false, 0, 5000, true},
      {"none yet, at tick 0", false, 0, 0, true},
      {"within the interval", true, 5000, 6000, false},
      {"past the interval", true, 5000, 6001, true},
      {"reported at tick 0, at once", true, 0, 0, false},
      {"reported at tick 0, within", true, 0, 1000, false},
      {"reported at tick 0, past", true, 0, 1001, true},
      {"across the wrap, within", true, 0xFFFFFFF0, 0xFFFFFFF0 + kInterval, false},
      {"across the wrap, past", true, 0xFFFFFFF0, 0xFFFFFFF0 + kInterval + 1, true},
  };
  for (const Case& c : cases) {
    TRecvRec r;
    if (c.reported) r.MarkReported(c.at);
    EXPECT_EQ(r.ProgressDue(c.now, kInterval), c.due) << c.name;
  }
}

// To a sender never heard from, progress reports double their interval and
// end after the first and four more; to any other, one per interval for as
// long as the request waits.
TEST(ProgressDue, ToAnUnheardSenderTheyBackOffAndEnd) {
  constexpr uint32_t kInterval = 1000;
  for (const bool unheard : {true, false}) {
    SCOPED_TRACE(unheard ? "unheard" : "heard");
    TRecvRec r;
    std::vector<uint32_t> sent;
    for (uint32_t now = 100000; now < 100000 + 60000; now += 10) {
      if (r.ProgressDue(now, kInterval, unheard)) {
        sent.push_back(now - 100000);
        r.MarkReported(now);
      }
    }
    if (unheard) {
      EXPECT_EQ(sent, (std::vector<uint32_t>{0, 1010, 3020, 7030, 15040}));
    } else {
      EXPECT_EQ(sent.size(), 60000u / 1010u + 1);
    }
  }
}

TEST_F(RecvQueueTest, NoProgressReportForAGonePeer) {
  ASSERT_EQ(Request(kPeer + 5, 10), 1);
  WithEntry(kPeer + 5, 10, [&](TRecvRec* r) {
    EXPECT_EQ(node_->delivery.ProgressStep(*r, 5000), 0);
    EXPECT_TRUE(r->ProgressDue(5001, node_->ctx.timings.progress_interval_ms))
        << "marked as reported without a report";
    return false;
  });
  EXPECT_TRUE(SendQueue().empty());
}

}  // namespace
}  // namespace blockwire::testing

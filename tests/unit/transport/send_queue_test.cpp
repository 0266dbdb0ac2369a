// The send queue's own calls on a Node on loopback: SendBlock and the
// receipt reports it queues, and the start and stop of the send thread with
// the failures of each step. How the thread's walk gives entries their passes
// is in send_walk_test.cpp, what the packet sender puts on the wire in
// packet_sender_test.cpp.
#include "held_elsewhere.h"
#include "transport/send_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "error_entry.h"
#include "send_fixture.h"

namespace blockwire::testing {
namespace {

TEST_F(SendQueueTest, SendBlockNumbersFromThePeersCounterAndKeepsItsOwnCopy) {
  n_.ctx.timings.lock_wait_ms = 50;
  PeerRef loose = n_.peers.NewPeer("127.0.0.1", CapturePort(0), 4);
  ASSERT_TRUE(loose);
  EXPECT_EQ(Send(*loose, {1}, 'Q'), -1) << "no queue before CreateSendThr";

  Start(3);  // the thread leaves the queue alone
  PeerRef client = Peer(4);
  n_.ctx.net_mode.store('S');
  PeerRef server = Peer(5, 1);
  n_.ctx.net_mode.store('C');
  std::vector<uint8_t> data{1, 2, 3};
  for (int k = 0; k < 3; ++k) ASSERT_EQ(Send(*client, data, 'Q', 0, 1000), 1);
  ASSERT_EQ(Send(*server, data, 'A', 0x0707, 500), 1);
  server->NextBlockNo = 65535;
  ASSERT_EQ(Send(*server, data, 'A', 0x0709, 500), 1);
  ASSERT_EQ(Send(*server, data, 'A', 0x070B, 500), 1);
  client->NextBlockNo = 65534;
  ASSERT_EQ(Send(*client, data, 'Q', 0, 1000), 1);
  data[0] = 99;  // the caller's buffer is its own again
  ASSERT_EQ(Send(*client, data, 'N', 0x0101, 1000), 1);
  EXPECT_EQ(client->NextBlockNo, 2);
  EXPECT_EQ(server->NextBlockNo, 3);

  struct Want {
    uint16_t peer, block, ref;
    char kind;
    uint8_t first;
    uint32_t resend;
  };
  const Want want[] = {
      {4, 0, 0, 'Q', 1, 1000},     {4, 2, 0, 'Q', 1, 1000},         {4, 4, 0, 'Q', 1, 1000},
      {5, 1, 0x0707, 'A', 1, 500}, {5, 65535, 0x0709, 'A', 1, 500}, {5, 1, 0x070B, 'A', 1, 500},
      {4, 65534, 0, 'Q', 1, 1000}, {4, 0, 0x0101, 'N', 99, 1000},
  };
  ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
    ASSERT_EQ(v.size(), std::size(want));
    for (size_t k = 0; k < v.size(); ++k) {
      SCOPED_TRACE(k);
      const TBlockRec& e = *v[k];
      EXPECT_EQ(e.Key, MakeBlockKey(want[k].peer, want[k].block));
      EXPECT_EQ(e.BlockNo, want[k].block);
      EXPECT_EQ(e.RefBlockNo, want[k].ref);
      EXPECT_EQ(e.Kind, want[k].kind);
      EXPECT_EQ(e.ResendInterval, want[k].resend);
      EXPECT_EQ(e.Burst, 5);
      ASSERT_EQ(e.Size, 3u);
      EXPECT_EQ(Hex(e.Data, 3), Hex(std::vector<uint8_t>{want[k].first, 2, 3}));
      EXPECT_EQ(e.Peer, want[k].peer == 4 ? client.get() : server.get());
      EXPECT_EQ(e.PassTime, 0u);
      EXPECT_EQ(e.ActivityTime, 0u);
    }
  }));
  EXPECT_EQ(client->OpenBlocks.load(), 5);
  EXPECT_EQ(server->OpenBlocks.load(), 3);

  // While another thread holds the side, nothing is queued or numbered.
  {
    HeldElsewhere held(n_.ctx.engine);
    EXPECT_EQ(Send(*client, data, 'Q'), -1);
  }
  EXPECT_EQ(client->NextBlockNo, 2);
  EXPECT_EQ(QueueSize(), std::size(want));
}

TEST_F(SendQueueTest, CreateSendThrOnlyFromStageOne) {
  for (uint16_t stage : {0, 2, 5}) {
    SCOPED_TRACE(stage);
    log_->Clear();
    n_.ctx.set_stage(stage);
    EXPECT_EQ(n_.send.Start(), -1);
    EXPECT_EQ(n_.ctx.stage(), stage);
    EXPECT_EQ(Log(), "CreateSendThr\r\n");
    EXPECT_EQ(n_.send.list(), nullptr);
    EXPECT_FALSE(n_.peers.exists());
    // Nothing was made, and the stop says so without stumbling over it.
    log_->Clear();
    EXPECT_EQ(n_.send.Stop(), -1);
    EXPECT_EQ(Log(), "TerminateSendThr\r\n");
  }
  n_.ctx.set_stage(kStageDown);
}

TEST_F(SendQueueTest, TerminateAboveStageTwentyLeavesEverythingRunning) {
  Start();
  Capture cap(CapturePort(0));
  ASSERT_TRUE(cap.ok());
  PeerRef p = Peer(3);
  n_.ctx.set_stage(25);
  log_->Clear();
  EXPECT_EQ(n_.send.Stop(), -1);
  EXPECT_EQ(Log(), "TerminateSendThr\r\n");
  EXPECT_EQ(n_.ctx.stage(), 25);
  ASSERT_NE(n_.send.list(), nullptr);
  n_.ctx.set_stage(kStageTraffic);
  ASSERT_EQ(Send(*p, {'O'}, 'N', 1, 0), 1);
  EXPECT_TRUE(cap.Next()) << "the thread still runs";
  EXPECT_EQ(n_.send.Stop(), 1);
  EXPECT_EQ(n_.ctx.stage(), kStageStopSend);
  EXPECT_EQ(n_.send.list(), nullptr);
  EXPECT_FALSE(n_.peers.exists());
}

TEST_F(SendQueueTest, ReportsStillQueuedGoOutWhenTheThreadEnds) {
  Start();
  Capture cap(CapturePort(0));
  ASSERT_TRUE(cap.ok());
  PeerRef p = Peer(3);
  // Queued once the walk no longer sends: the side is stopping.
  n_.ctx.set_stage(kStageStopReceive);
  ASSERT_EQ(n_.send.SendReceiptComplete(41, 3), 1);
  ASSERT_EQ(Send(*p, {'Q', 'x'}, 'Q', 1000, 0), 1);
  EXPECT_TRUE(cap.Quiet());
  EXPECT_EQ(n_.send.Stop(), 1);
  std::optional<Datagram> d = cap.Next(std::chrono::milliseconds(500));
  ASSERT_TRUE(d) << "the receipt was dropped with the queue";
  EXPECT_EQ(Hex(d->bytes), "00 00 00 00 00 00 03 00 00 00 00 00 01 00 00 00 4E 29 00 4F");
  EXPECT_TRUE(cap.Quiet()) << "a request went out at the stop";
}

// Event creation through the platform table, counted.
constexpr int32_t kSysCode = 12;
std::atomic<int> g_events{0};

int FailingCreateEvent() {
  ++g_events;
  platform::SetLastSystemError(kSysCode);
  return -1;
}

// The queue and the peer table have no lock or event of their own (the
// side's state lock guards them): a start where every event would fail to
// be made still makes both, and the stop frees them.
TEST(SendQueueStart, NeedsNoEventAndTheStopFreesWhatItMade) {
  struct Restore {
    ~Restore() { platform::ops() = platform::DefaultOps(); }
  } restore;
  Node n;
  auto sink = std::make_shared<MemoryLogSink>();
  n.ctx.log.OpenSink(sink);
  n.ctx.set_stage(kStagePoolOpen);  // as an open pool leaves it
  g_events = 0;
  platform::ops().create_event = FailingCreateEvent;
  EXPECT_EQ(n.send.Start(), 1);
  EXPECT_EQ(g_events.load(), 0);
  EXPECT_NE(n.send.list(), nullptr);
  EXPECT_TRUE(n.peers.exists());
  EXPECT_EQ(sink->Bytes(), "");
  platform::ops() = platform::DefaultOps();
  n.ctx.set_stage(kStageStopReceive);
  EXPECT_EQ(n.send.Stop(), 1);
  EXPECT_EQ(n.send.list(), nullptr);
  EXPECT_FALSE(n.peers.exists());
  n.ctx.set_stage(kStageDown);
}

TEST_F(SendQueueTest, ReceiptReportsCarryTheRunListOrTheCompleteMark) {
  n_.ctx.log.SetSwitches(false, false, true);
  Start();
  Capture cap(CapturePort(0));
  ASSERT_TRUE(cap.ok());
  PeerRef p = Peer(3);
  // The assembly record of a five-packet reply that holds packets 0, 1, 3, 4.
  TBlockRec* rec = NewBlockRec(MakeBlockKey(3, 41), 41, 0, 'A', 5 * 1005, 0, p.get(), 5);
  ASSERT_NE(rec, nullptr);
  for (uint32_t i : {0u, 1u, 3u, 4u}) rec->Status[i] = 'Y';
  rec->Outstanding = 1;
  rec->SinceReport = 4;
  EXPECT_EQ(n_.send.SendReceiptReport(*rec), 1);
  EXPECT_EQ(rec->SinceReport, 0);
  FreeBlockRec(rec);
  auto d = cap.Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(Hex(d->bytes),
            "00 00 00 00 00 00 03 00 00 00 00 00 0A 00 00 00 4E 29 00 54 01 00 00 00 46 03 00 00 "
            "00");

  EXPECT_EQ(n_.send.SendReceiptComplete(41, 99), -1) << "no peer has id 99";
  EXPECT_EQ(QueueSize(), 0u);
  EXPECT_TRUE(cap.Quiet());

  EXPECT_EQ(n_.send.SendReceiptComplete(41, 3), 1);
  d = cap.Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(Hex(d->bytes), "00 00 00 00 02 00 03 00 00 00 00 00 01 00 00 00 4E 29 00 4F");
  const std::string log = Log();
  EXPECT_EQ(Occurrences(log, LogLineOf("ОЗ ", MakeBlockKey(3, 41))), 1u);
  EXPECT_EQ(Occurrences(log, LogLineOf("ОЗ(вп)", MakeBlockKey(3, 41))), 1u);
  EXPECT_EQ(Occurrences(log, LogLineOf("ОЗ(вп)", MakeBlockKey(99, 41))), 0u);
}

}  // namespace
}  // namespace blockwire::testing

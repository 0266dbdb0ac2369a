// The packet sender on loopback: how a block is cut into datagrams and what
// their headers hold, the turns of a peer's ports and of the pool's sockets,
// and a failed send. Blocks go through the send queue of a running Node; the
// datagrams are caught on plain UDP sockets and compared byte for byte.
#include "transport/packet_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bytes.h"
#include "error_entry.h"
#include "send_fixture.h"
#include "wait_until.h"

namespace blockwire::testing {
namespace {

using namespace std::chrono_literals;

// A block is cut so that a full datagram is 1024 bytes, and the payload per packet follows from
// the header: 1007 bytes behind the 17 of a request, 1005 behind the 19 of a reply. The sizes sit
// on both sides of each cut.
TEST_F(SendQueueTest, DatagramLengthsOfEverySizeOnTheWire) {
  Start();
  Capture cap(CapturePort(0));
  ASSERT_TRUE(cap.ok());
  PeerRef p = Peer(3);
  struct Case {
    char kind;
    uint32_t size;
    std::vector<uint32_t> lengths;
  };
  // A 1006-byte reply needs a second datagram of 19 + 1 = 20 bytes, while a request of that size
  // still fits in one. Exact multiples end with a full packet and no empty one after it, yet an
  // empty block still sends its header.
  const Case cases[] = {
      {'Q', 0, {17}},
      {'Q', 1, {18}},
      {'Q', 1005, {17 + 1005}},
      {'Q', 1006, {17 + 1006}},
      {'Q', 1007, {1024}},
      {'Q', 1008, {1024, 18}},
      {'Q', 3 * 1007, {1024, 1024, 1024}},
      {'A', 0, {19}},
      {'A', 1, {20}},
      {'A', 1005, {1024}},
      {'A', 1006, {1024, 20}},
      {'A', 1007, {1024, 21}},
      {'A', 1008, {1024, 22}},
      {'A', 3 * 1005, {1024, 1024, 1024}},
  };
  uint32_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.kind) + " of " + std::to_string(c.size) + " bytes");
    const std::vector<uint8_t> data = Pattern(c.size, ++seed);
    // Read before Send, which takes this number for the block and moves the counter on.
    const uint16_t block = p->NextBlockNo;
    ASSERT_EQ(Send(*p, data, c.kind, 0x0102), 1);
    std::vector<Datagram> got = cap.Take(c.lengths.size());
    ASSERT_EQ(got.size(), c.lengths.size());
    // UDP does not promise arrival order, so the packets are put in index order before they are
    // compared.
    std::sort(got.begin(), got.end(),
              [](const Datagram& a, const Datagram& b) { return a.index() < b.index(); });
    for (uint32_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].bytes.size(), c.lengths[i]) << "packet " << i;
      EXPECT_EQ(Hex(got[i].bytes), Hex(Expected(3, block, i, data, c.kind, 0x0102)))
          << "packet " << i;
    }
    EXPECT_TRUE(cap.Quiet(50ms)) << "more datagrams than packets";
    // A sent block stays queued until it is confirmed; left there, it could be sent again into the
    // next case's capture.
    ClearQueue();
  }
}

// Numbers are little-endian on the wire. In the first row, after four zero bytes, come block 10
// (0A 00), peer 3 (03 00), index 0, Size 5 and the kind 51, which is 'Q'. The other kinds add the
// two-byte reference, 34 12 for 0x1234, before the payload.
TEST_F(SendQueueTest, HeaderBytesOfEachKindAndOfAnUnregisteredPeer) {
  Start();
  Capture cap(CapturePort(0));
  ASSERT_TRUE(cap.ok());
  PeerRef p = Peer(3);
  // Block numbers advance by two, so the five cases carry 0A, 0C, 0E, 10 and 12. Adding or moving
  // a case changes the bytes expected of those after it.
  p->NextBlockNo = 10;
  struct Case {
    const char* name;
    // Held as a callable so that each block is queued in its own turn of the loop, after the
    // previous datagram was caught.
    std::function<int()> send;
    const char* hex;
  };
  const Case cases[] = {
      {"request: payload at 17, no reference",
       [&] {
         return Send(*p, {'h', 'e', 'l', 'l', 'o'}, 'Q', 0x1234);
       },
       "00 00 00 00 0A 00 03 00 00 00 00 00 05 00 00 00 51 68 65 6C 6C 6F"},
      {"reply",
       [&] {
         return Send(*p, {1, 2, 3}, 'A', 0x1234);
       },
       "00 00 00 00 0C 00 03 00 00 00 00 00 03 00 00 00 41 34 12 01 02 03"},
      {"progress report",
       [&] {
         return Send(*p, {1, 0}, 'R', 9);
       },
       "00 00 00 00 0E 00 03 00 00 00 00 00 02 00 00 00 52 09 00 01 00"},
      {"receipt report", [&] { return Send(*p, {'O'}, 'N', 0xFFFE); },
       "00 00 00 00 10 00 03 00 00 00 00 00 01 00 00 00 4E FE FF 4F"},
      {"request to a peer marked N: peer id 0",
       [&] {
         // The mark is set only when this case runs and is not put back, so the case has to stay
         // last.
         p->RegMark.store('N');
         return Send(*p, {0x5A}, 'Q');
       },
       "00 00 00 00 12 00 00 00 00 00 00 00 01 00 00 00 51 5A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before each send rather than after it, so that the last block is still queued for
    // the check of its key below.
    ClearQueue();
    ASSERT_EQ(c.send(), 1);
    auto d = cap.Next();
    ASSERT_TRUE(d);
    EXPECT_EQ(Hex(d->bytes), c.hex);
  }
  // Only the wire hides the id: the queue still files the block under it.
  ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
    // Key 18 is 10 + 4 * 2, the number of the fifth block, filed under id 3 although the wire said
    // 0.
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->Key, MakeBlockKey(3, 18));
  }));
}

// A batch keeps each datagram's bytes and address as given, through a
// partial send (DropFront) and a move into another batch (Take), and
// empties whole.
TEST(DatagramBatch, KeepsEachDatagramThroughAPartialSendAndAMove) {
  auto text = [](const DatagramBatch& b, size_t i) {
    const DatagramBatch::Entry& e = b.entries()[i];
    return std::to_string(e.socket) + ":" +
           std::string(reinterpret_cast<const char*>(b.bytes(e)), e.len) + "@" +
           std::to_string(e.to.port_be);
  };
  DatagramBatch out, later;
  const std::string words[] = {"one", "", "three", "four"};
  for (uint16_t k = 0; k < 4; ++k) {
    platform::SockAddrIn to;
    to.port_be = static_cast<uint16_t>(100 + k);
    ASSERT_TRUE(out.Add(k, reinterpret_cast<const uint8_t*>(words[k].data()),
                        static_cast<uint32_t>(words[k].size()), to));
  }
  out.DropFront(2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(text(out, 0), "2:three@102");
  EXPECT_EQ(text(out, 1), "3:four@103");
  platform::SockAddrIn away;
  away.port_be = 7;
  ASSERT_TRUE(later.Add(9, reinterpret_cast<const uint8_t*>("late"), 4, away));
  ASSERT_TRUE(out.Take(later));
  EXPECT_TRUE(later.empty());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(text(out, 0), "2:three@102");
  EXPECT_EQ(text(out, 2), "9:late@7");
  out.DropFront(3);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(out.Add(1, reinterpret_cast<const uint8_t*>("again"), 5, away));
  EXPECT_EQ(text(out, 0), "1:again@7");
  EXPECT_EQ(out.entries()[0].offset, 0u) << "an emptied batch starts its buffer anew";
}

// The position lives in the peer as RangeNo and RangeOffset and names the next port to use, not
// the last one used. The ranges hold six ports, so nine calls go round once and take three more,
// leaving range 2 at offset 0, which is port 300.
TEST(PortRotation, NextPortWalksEachRangeThenTheNext) {
  TNetPeer p;
  p.Ranges = {TPortRange{100, 2}, TPortRange{200, 1}, TPortRange{300, 3}};
  std::vector<uint16_t> got;
  for (int k = 0; k < 9; ++k) got.push_back(PacketSender::NextPort(p));
  EXPECT_EQ(got, (std::vector<uint16_t>{100, 101, 200, 300, 301, 302, 100, 101, 200}));
  EXPECT_EQ(p.RangeNo, 2);
  EXPECT_EQ(p.RangeOffset, 0);

  TNetPeer one;
  one.Ranges = {TPortRange{777, 1}};
  for (int k = 0; k < 3; ++k) EXPECT_EQ(PacketSender::NextPort(one), 777);
  EXPECT_EQ(one.RangeNo, 0);
}

// Packets are dealt out one port at a time across both ranges, so packet i of the first block goes
// to port i mod 3.
TEST_F(SendQueueTest, PortRangesOfAPeerAreUsedInTurn) {
  Start();
  Capture a1(CapturePort(0)), a2(CapturePort(1)), b1(CapturePort(4));
  ASSERT_TRUE(a1.ok() && a2.ok() && b1.ok());
  PeerRef p = Peer(3);
  p->Ranges = {TPortRange{CapturePort(0), 2}, TPortRange{CapturePort(4), 1}};
  // Ranges is replaced by hand here, so the total has to be set to match: 2 + 1.
  p->TotalPorts = 3;
  // One pass sends packets 0 to 5 in order.
  ASSERT_EQ(Send(*p, Pattern(6 * 1005, 4), 'N', 1, 0), 1);
  auto indices = [](Capture& c) {
    std::set<uint32_t> s;
    for (const Datagram& d : c.Take(2)) s.insert(d.index());
    return s;
  };
  EXPECT_EQ(indices(a1), (std::set<uint32_t>{0, 3}));
  EXPECT_EQ(indices(a2), (std::set<uint32_t>{1, 4}));
  EXPECT_EQ(indices(b1), (std::set<uint32_t>{2, 5}));
  // The rotation goes on where it stopped, whichever block comes next.
  ASSERT_EQ(Send(*p, {'O'}, 'N', 2, 0), 1);
  // Six packets over three ports end exactly on a full round, so the seventh datagram belongs to
  // the first port again.
  auto next = a1.Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->key(), MakeBlockKey(3, 2));
  EXPECT_TRUE(a2.Quiet(100ms));
  EXPECT_TRUE(b1.Quiet(100ms));
}

// The pool keeps one turn of sockets shared by the peers, except that peer 0 stays on socket 0 and
// does not move the turn. With three sockets, peer 1 takes 0 and 1, peer 0 takes 0 three times,
// peer 2 takes 2 and then wraps to 0, and the last block to peer 1 gets 1.
TEST_F(SendQueueTest, SocketsTakeTurnsAcrossPeersWhilePeerZeroUsesSocketZero) {
  Start(3, 3);
  // One range of three consecutive ports is what lets a source port minus s0 stand for the
  // socket's number.
  ASSERT_EQ(n_.pool.PortRanges.size(), 1u);
  ASSERT_EQ(n_.pool.PortRanges[0].PortCount, 3);
  const uint16_t s0 = n_.pool.PortRanges[0].FirstPort;
  Capture c1(CapturePort(0)), c0(CapturePort(1)), c2(CapturePort(2));
  ASSERT_TRUE(c1.ok() && c0.ok() && c2.ok());
  PeerRef p1 = Peer(1, 0), p0 = Peer(0, 1), p2 = Peer(2, 2);
  ASSERT_EQ(Send(*p1, Pattern(2 * 1005, 5), 'N', 0, 0), 1);
  ASSERT_EQ(Send(*p0, Pattern(3 * 1005, 6), 'N', 0, 0), 1);
  ASSERT_EQ(Send(*p2, Pattern(2 * 1005, 7), 'N', 0, 0), 1);
  // The blocks gather in the queue until the stage is raised, which fixes their order and so the
  // socket each packet gets.
  n_.ctx.set_stage(kStageTraffic);
  ASSERT_TRUE(n_.send.Wake());  // one walk sends the three blocks in queue order
  // Source socket (offset from the first pool port) by packet index.
  auto sockets = [&](Capture& c, size_t n) {
    std::map<uint32_t, int> m;
    for (const Datagram& d : c.Take(n)) m[d.index()] = d.from_port - s0;
    return m;
  };
  EXPECT_EQ(sockets(c1, 2), (std::map<uint32_t, int>{{0, 0}, {1, 1}}));
  EXPECT_EQ(sockets(c0, 3), (std::map<uint32_t, int>{{0, 0}, {1, 0}, {2, 0}}));
  EXPECT_EQ(sockets(c2, 2), (std::map<uint32_t, int>{{0, 2}, {1, 0}}));
  ASSERT_EQ(Send(*p1, {'O'}, 'N', 0, 0), 1);
  EXPECT_EQ(sockets(c1, 1), (std::map<uint32_t, int>{{0, 1}}));
}

// sendto through the platform table: the first `g_fail_sends` calls fail.
std::atomic<int> g_send_calls{0};
// A plain int is enough because it is set before the send thread starts; the call counter is
// atomic because that thread raises it while the test reads it.
int g_fail_sends = 0;
decltype(platform::Ops::send_to) g_real_send_to = nullptr;

int FailingSendTo(platform::SocketHandle s, const void* buf, uint32_t len,
                  const platform::SockAddrIn& to) {
  // fetch_add returns the count before this call, so with a limit of 2 calls 0 and 1 fail and the
  // third goes through to the real function.
  if (g_send_calls.fetch_add(1) < g_fail_sends) {
    // The error code has to be set along with the -1, since the log entry checked below contains
    // it.
    platform::SetLastSocketError(platform::kWsaEnetunreach);
    return -1;
  }
  return g_real_send_to(s, buf, len, to);
}

TEST_F(SendQueueTest, FailedSendIsLoggedAndThePacketGoesAgainOnALaterPass) {
  n_.ctx.timings.send_period_ms = 30;
  g_send_calls = 0;
  g_fail_sends = 2;
  g_real_send_to = platform::DefaultOps().send_to;
  platform::ops().send_to = FailingSendTo;  // before the thread exists
  Start();
  Capture cap(CapturePort(0));
  ASSERT_TRUE(cap.ok());
  PeerRef p = Peer(3);
  // A report lost to a failed send is not repeated.
  ASSERT_EQ(Send(*p, {'O'}, 'N', 1, 0), 1);
  ASSERT_TRUE(WaitUntil([&] { return g_send_calls.load() >= 1 && QueueSize() == 0; }));
  // The reply's first send fails too; a pass after its interval sends it.
  ASSERT_EQ(Send(*p, {7}, 'A', 2, 50), 1);
  auto d = cap.Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->key(), MakeBlockKey(3, 2));
  EXPECT_EQ(d->index(), 0u);
  // Both first passes left from this thread and failed; the resend left
  // through the loop's batch.
  EXPECT_EQ(g_send_calls.load(), 2);
  const std::string failure = ErrorEntry("sendto", platform::kWsaEnetunreach) + "SendBuffer\r\n";
  EXPECT_EQ(Occurrences(Log(), failure), 2u) << Hex(Log());
  ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->Status[0], 'N') << "a sent packet is not a confirmed one";
  }));
}

// A socket whose buffer is full for the moment (would block) holds a
// datagram back, it does not lose it: a host thread's goes to the loop, and
// the loop offers its batch again at its next turns.
std::atomic<int> g_would_block_sends{0}, g_would_block_batches{0};
decltype(platform::Ops::send_batch) g_real_send_batch = nullptr;

int WouldBlockSendTo(platform::SocketHandle s, const void* buf, uint32_t len,
                     const platform::SockAddrIn& to) {
  if (g_would_block_sends.fetch_sub(1) > 0) {
    platform::SetLastSocketError(platform::kWsaEwouldblock);
    return -1;
  }
  return g_real_send_to(s, buf, len, to);
}

int WouldBlockSendBatch(platform::SocketHandle s, const platform::SendSlot* slots, uint32_t n) {
  if (g_would_block_batches.fetch_sub(1) > 0) {
    platform::SetLastSocketError(platform::kWsaEwouldblock);
    return -1;
  }
  return g_real_send_batch(s, slots, n);
}

TEST_F(SendQueueTest, ASocketThatWouldBlockDelaysDatagramsAndLosesNone) {
  g_would_block_sends = 1;
  g_would_block_batches = 3;
  g_real_send_to = platform::DefaultOps().send_to;
  g_real_send_batch = platform::DefaultOps().send_batch;
  platform::ops().send_to = WouldBlockSendTo;
  platform::ops().send_batch = WouldBlockSendBatch;
  Start();
  Capture cap(CapturePort(0));
  ASSERT_TRUE(cap.ok());
  PeerRef p = Peer(3);
  // A report, sent once: its send from this thread would block.
  ASSERT_EQ(Send(*p, {'O'}, 'N', 1, 0), 1);
  auto d = cap.Next();
  ASSERT_TRUE(d) << "the report was lost to a full socket";
  EXPECT_EQ(d->key(), MakeBlockKey(3, 0));
  EXPECT_LE(g_would_block_batches.load(), 0) << "the loop's batch never met the full socket";
  EXPECT_EQ(Log().find("sendto"), std::string::npos) << Hex(Log());
  EXPECT_TRUE(cap.Quiet()) << "sent twice";
}

}  // namespace
}  // namespace blockwire::testing

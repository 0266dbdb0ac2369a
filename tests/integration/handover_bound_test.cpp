// The receive thread's hand-over list while the receive queue is held (as a
// host callback holds it): bounded by count and by bytes, a copy of a block
// that waits there held once and still acknowledged, what does not fit
// dropped unacknowledged, and taken once its sender sends it again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "raw_wire.h"

namespace blockwire::testing {
namespace {

// Holds the server's receive queue from the test's thread until let go.
class HeldQueue {
 public:
  explicit HeldQueue(RecvQueue& q) : q_(q), held_(q.Lock()) {}
  ~HeldQueue() { LetGo(); }
  bool held() const { return held_; }
  void LetGo() {
    if (held_) q_.Unlock();
    held_ = false;
  }

 private:
  RecvQueue& q_;
  bool held_;
};

// A request of `size` bytes ('Q' first) that differs with its block number.
Bytes RequestBody(uint16_t block, size_t size) {
  Bytes b = Pattern(size, block);
  b[0] = 'Q';
  return b;
}

Bytes OneDatagram(uint16_t block, const Bytes& body) {
  return Datagram(kKindRequest, NodePair::kClientId, block, 0, static_cast<uint32_t>(body.size()),
                  body);
}

uint64_t OverBound(Node& n) { return Read(n.ctx.stats.dropped_over_bound); }

// Sends datagrams from the client's socket a few at a time, each few once
// the server has read them: a burst beyond its socket's buffer would lose
// some even on loopback.
void Feed(WiredPair& w, const std::vector<Bytes>& ds) {
  const uint64_t base = Read(w.server().ctx.stats.datagrams_received);
  for (size_t i = 0; i < ds.size(); ++i) {
    ASSERT_TRUE(w.FromClient(ds[i]));
    const uint64_t sent = i + 1;
    if (sent % 8 != 0 && sent != ds.size()) continue;
    const auto read = [&] { return Read(w.server().ctx.stats.datagrams_received) - base; };
    ASSERT_TRUE(WaitUntil([&] { return read() >= sent; }))
        << "the server read " << read() << " of " << sent;
  }
}

// Sends a datagram again and again, as its sender would, until the server
// acknowledges its block: once the queue is let go, the delivery thread
// still holds it now and then, and a list that is full again meanwhile
// refuses the block unacknowledged. False when 50 tries did not do.
bool SendUntilAcknowledged(WiredPair& w, const Bytes& d, uint16_t block) {
  for (int tries = 0; tries < 50; ++tries) {
    if (!w.FromClient(d)) return false;
    if (WaitUntil([&] { return w.server_wire.CompleteReceipts(block) > 0; },
                  std::chrono::milliseconds(200)))
      return true;
  }
  return false;
}

struct BoundCase {
  const char* bound;
  size_t entries;
  uint64_t bytes;
  size_t held;  // distinct blocks of kBody bytes that fit
};
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.bound; }

constexpr size_t kBody = 900;        // one datagram
constexpr size_t kLargeBody = 1500;  // two packets
constexpr uint16_t kFirst = 100;     // the block sent in copies
constexpr uint16_t kDistinct = 16;   // blocks kFirst + 1 on, once each
constexpr uint16_t kLarge = 200;     // the block of two packets
constexpr uint16_t kSentinel = 300;
constexpr size_t kCopies = 100;

class ReceiveHandOver : public ::testing::TestWithParam<BoundCase> {};

TEST_P(ReceiveHandOver, StaysWithinItsBoundsAndRefusesUnacknowledged) {
  const BoundCase& c = GetParam();
  WiredPair w;
  w.server().receiver.SetHandOverBound(c.entries, c.bytes);
  w.Start();
  Node& s = w.server();
  Receiver& rt = s.receiver;
  const Bytes first = RequestBody(kFirst, kBody);
  const Bytes first_datagram = OneDatagram(kFirst, first);

  HeldQueue hold(s.recv);
  ASSERT_TRUE(hold.held());

  // Copies of one block: each acknowledged, the block held once.
  ASSERT_NO_FATAL_FAILURE(Feed(w, std::vector<Bytes>(kCopies, first_datagram)));
  ASSERT_TRUE(WaitUntil([&] { return w.server_wire.CompleteReceipts(kFirst) == kCopies; }))
      << w.server_wire.CompleteReceipts(kFirst) << " receipts";
  EXPECT_EQ(rt.pending(), 1u);
  EXPECT_EQ(rt.pending_bytes(), kBody);

  // Distinct blocks: those that fit are held and acknowledged, the rest are
  // counted and draw no receipt.
  const uint64_t over_before = OverBound(s);
  const size_t refused = kDistinct + 1 - c.held;
  std::vector<Bytes> distinct;
  for (uint16_t b = kFirst + 1; b <= kFirst + kDistinct; ++b)
    distinct.push_back(OneDatagram(b, RequestBody(b, kBody)));
  ASSERT_NO_FATAL_FAILURE(Feed(w, distinct));
  ASSERT_TRUE(WaitUntil([&] { return OverBound(s) - over_before == refused; }))
      << OverBound(s) - over_before << " refused";
  EXPECT_EQ(rt.pending(), c.held);
  EXPECT_LE(rt.pending(), c.entries);
  EXPECT_LE(rt.pending_bytes(), c.bytes);

  // A block of two packets: the packet that would complete it finds no room
  // and is not taken; the block draws no receipt.
  const Bytes large = RequestBody(kLarge, kLargeBody);
  const std::vector<Bytes> packets = Packets(kKindRequest, NodePair::kClientId, kLarge, large);
  ASSERT_EQ(packets.size(), 2u);
  ASSERT_NO_FATAL_FAILURE(Feed(w, packets));
  ASSERT_TRUE(WaitUntil([&] { return OverBound(s) - over_before == refused + 1; }));

  // With the list full, a copy of a block it holds is acknowledged and not
  // held again. Its receipt leaves after any for what came before it.
  ASSERT_TRUE(w.FromClient(first_datagram));
  ASSERT_TRUE(WaitUntil([&] { return w.server_wire.CompleteReceipts(kFirst) == kCopies + 1; }));
  EXPECT_EQ(OverBound(s) - over_before, refused + 1);
  EXPECT_EQ(rt.pending(), c.held);
  for (uint16_t b = kFirst + 1; b <= kFirst + kDistinct; ++b) {
    if (static_cast<size_t>(b - kFirst) < c.held)
      EXPECT_EQ(w.server_wire.CompleteReceipts(b), 1u) << "held block " << b;
    else
      EXPECT_EQ(w.server_wire.Receipts(b), 0u) << "refused block " << b;
  }
  EXPECT_EQ(w.server_wire.Receipts(kLarge), 0u);
  EXPECT_EQ(AssemblyCount(s), 1u) << "the large block's first packet is kept";
  EXPECT_NE(w.pair.server_log().Bytes().find(Cp1251("Передача в очередь приема сверх предела ")),
            std::string::npos);
  EXPECT_EQ(w.pair.delivered.count(), 0u);

  // Let go: what was held is delivered, once each, in arrival order.
  hold.LetGo();
  std::vector<uint16_t> want;
  for (uint16_t b = kFirst; b < kFirst + c.held; ++b) want.push_back(b);
  ASSERT_TRUE(w.pair.delivered.WaitFor(want.size()));
  ASSERT_TRUE(WaitUntil([&] { return rt.pending() == 0; }));

  // The senders of what was refused send it again: taken, acknowledged and
  // delivered, once each, in the order taken. Then a sentinel: anything
  // queued twice would be delivered before it.
  for (uint16_t b = static_cast<uint16_t>(kFirst + c.held); b <= kFirst + kDistinct; ++b) {
    ASSERT_TRUE(SendUntilAcknowledged(w, OneDatagram(b, RequestBody(b, kBody)), b)) << b;
    want.push_back(b);
  }
  ASSERT_TRUE(SendUntilAcknowledged(w, packets[1], kLarge));
  want.push_back(kLarge);
  ASSERT_TRUE(SendUntilAcknowledged(w, OneDatagram(kSentinel, BytesOf("Qsentinel")), kSentinel));
  want.push_back(kSentinel);
  ASSERT_TRUE(w.pair.delivered.WaitFor(want.size()));
  EXPECT_EQ(DeliveredBlocks(w.pair.delivered), want);
  std::lock_guard<std::mutex> g(w.pair.delivered.m);
  for (const Delivered::Msg& m : w.pair.delivered.msgs) {
    if (m.block == kSentinel) continue;
    const Bytes body = m.block == kLarge ? large : RequestBody(m.block, kBody);
    EXPECT_EQ(m.data, Bytes(body.begin() + 1, body.end())) << "block " << m.block;
  }
}

INSTANTIATE_TEST_SUITE_P(Bounds, ReceiveHandOver,
                         ::testing::Values(BoundCase{"Entries", 8, 1 << 20, 8},
                                           BoundCase{"Bytes", 1000, 3 * kBody + 100, 3}),
                         [](const ::testing::TestParamInfo<BoundCase>& i) {
                           return std::string(i.param.bound);
                         });

}  // namespace
}  // namespace blockwire::testing

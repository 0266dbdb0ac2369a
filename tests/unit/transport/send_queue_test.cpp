// The send queue, its thread and packet sending, on loopback: datagrams are
// caught on plain UDP sockets (or seen by the sender's tap) and compared byte
// for byte; the queue's entries are read and changed under its own lock, as
// the receipt side does.
//
// Decisions that depend on time are driven with made-up `now` values where
// the function takes one (SendDueBlock, WalkStep, ChoosePass, Expired); the
// thread's own time-outs use shrunk Timings and bounded waits, with the tick
// source moved just below the 32-bit wrap where the wrap is the point.
#include "transport/send_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "node.h"
#include "platform/platform.h"
#include "support/bytes.h"
#include "support/log.h"
#include "temp_dir.h"
#include "test_ports.h"
#include "test_socket.h"
#include "transport/block_rec.h"
#include "transport/datagram.h"
#include "transport/packet_sender.h"

namespace blockwire {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough that no re-send falls due while a test runs.
constexpr uint32_t kLong = 3600000;

std::string Hex(const uint8_t* p, size_t n) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    out += b;
  }
  return out;
}
std::string Hex(const std::vector<uint8_t>& v) { return Hex(v.data(), v.size()); }
std::string Hex(const std::string& s) {
  return Hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + i / 251 + seed * 29);
  return v;
}

void Le(std::vector<uint8_t>& v, uint32_t x, int bytes) {
  for (int k = 0; k < bytes; ++k) v.push_back(static_cast<uint8_t>(x >> (8 * k)));
}

// The datagram that packet i of a block must be, built byte by byte.
std::vector<uint8_t> Expected(uint16_t peer_id, uint16_t block_no, uint32_t i,
                              const std::vector<uint8_t>& data, char kind, uint16_t ref) {
  std::vector<uint8_t> d(4, 0);
  Le(d, block_no, 2);
  Le(d, peer_id, 2);
  Le(d, i, 4);
  Le(d, static_cast<uint32_t>(data.size()), 4);
  d.push_back(static_cast<uint8_t>(kind));
  if (kind != 'Q') Le(d, ref, 2);
  const size_t p = kind == 'Q' ? 1007 : 1005;
  const size_t from = i * p;
  const size_t to = std::min(data.size(), from + p);
  d.insert(d.end(), data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(to));
  return d;
}

// A log line as the log writes it: CP1251 text, the number, its blank, the
// closing blank and CR LF.
std::string LogLineOf(const char* utf8, uint32_t number) {
  std::string s;
  AppendCp1251(s, utf8);
  return s + std::to_string(number) + "  \r\n";
}

std::string Code(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  return {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
          static_cast<char>((u >> 16) & 0xFF), static_cast<char>(u >> 24)};
}

// An error entry: the name, the code as four bytes, the system's text.
std::string ErrorEntry(const char* name, int32_t code) {
  std::string text;
  if (!platform::ErrorText(code, text)) text.clear();
  return name + Code(code) + text;
}

size_t Occurrences(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class TempDir : public blockwire::testing::TempDir {
 public:
  TempDir() : blockwire::testing::TempDir("blockwire-sendq-") {}
};

struct Datagram {
  std::vector<uint8_t> bytes;
  uint16_t from_port = 0;
  uint32_t key() const { return GetU32(bytes.data() + kOffBlockNo); }
  uint32_t index() const { return GetU32(bytes.data() + kOffIndex); }
  char kind() const { return static_cast<char>(bytes[kOffKind]); }
};

// A plain UDP socket on a loopback port that the library sends to.
class Capture {
 public:
  explicit Capture(uint16_t port) { ok_ = sock_.Bind(port); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  bool ok() const { return ok_; }

  // The next datagram, or none within the limit. Anything longer than 1024
  // bytes shows as such (the buffer is larger).
  std::optional<Datagram> Next(std::chrono::milliseconds limit = 5s) {
    auto d = sock_.Recv(limit);
    if (!d) return std::nullopt;
    return Datagram{std::move(d->bytes), d->from_port};
  }
  // Up to n datagrams, each waited for at most the limit.
  std::vector<Datagram> Take(size_t n, std::chrono::milliseconds limit = 5s) {
    std::vector<Datagram> out;
    while (out.size() < n) {
      auto d = Next(limit);
      if (!d) break;
      out.push_back(std::move(*d));
    }
    return out;
  }
  // Everything that arrives until the socket has been quiet for `gap`.
  std::vector<Datagram> Drain(std::chrono::milliseconds gap = 100ms) {
    std::vector<Datagram> out;
    for (int k = 0; k < 1000; ++k) {
      auto d = Next(gap);
      if (!d) break;
      out.push_back(std::move(*d));
    }
    return out;
  }
  bool Quiet(std::chrono::milliseconds gap = 200ms) { return !Next(gap); }

 private:
  blockwire::testing::RawUdpSocket sock_;
  bool ok_ = false;
};

// Stands in for the receive queue: records the failure entries.
class FakeReceived : public ReceivedSink {
 public:
  struct Call {
    bool had_data;
    uint32_t size;
    int32_t id1;
    uint32_t id2;
    bool operator==(const Call&) const = default;
  };
  int QueueReceived(uint8_t* data, uint32_t size, int32_t id1, uint32_t id2) override {
    std::lock_guard<std::mutex> g(m_);
    calls_.push_back(Call{data != nullptr, size, id1, id2});
    if (refuse_ > 0) {
      --refuse_;
      return -1;  // as a receive queue whose lock was not had
    }
    std::free(data);
    return 1;
  }
  // The next n entries are refused.
  void Refuse(int n) {
    std::lock_guard<std::mutex> g(m_);
    refuse_ = n;
  }
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> g(m_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    calls_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<Call> calls_;
  int refuse_ = 0;
};

void PrintTo(const FakeReceived::Call& c, std::ostream* os) {
  *os << "{data " << c.had_data << ", size " << c.size << ", id1 " << c.id1 << ", id2 " << c.id2
      << "}";
}

// One Node with its pool on ports 0.. of a block and capture sockets on the
// ports from 8 on.
class SendQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    n_.ctx.log.OpenSink(log_);
    n_.send.SetReceivedSink(&received_);
  }
  void TearDown() override {
    n_.send.Stop();
    n_.pool.CloseWinSock2();
    platform::ops() = platform::DefaultOps();
  }

  void Start(uint16_t stage = 4, uint16_t sockets = 2) {
    ASSERT_EQ(n_.pool.InitWinSock2("127.0.0.1", ports_.port(0), sockets), 1);
    ASSERT_EQ(n_.send.Start(), 1);
    n_.ctx.set_stage(stage);
  }
  uint16_t CapturePort(uint16_t k) const { return ports_.port(static_cast<uint16_t>(8 + k)); }
  // A peer in the table whose single port is capture port k.
  PeerRef Peer(uint16_t id, uint16_t k = 0) {
    PeerRef p = n_.peers.NewPeer("127.0.0.1", CapturePort(k), id);
    EXPECT_TRUE(p);
    if (p) {
      EXPECT_EQ(n_.peers.AddPeer(p), 1);
    }
    return p;
  }
  int Send(TNetPeer& p, const std::vector<uint8_t>& d, char kind, uint16_t ref = 0,
           uint32_t resend = kLong) {
    return n_.send.SendBlock(d.data(), static_cast<uint32_t>(d.size()), p, ref, kind, resend, 5);
  }
  // f(entries in queue order) under the queue's lock; false when not had.
  template <class F>
  bool Locked(F&& f) {
    TLockedList<TBlockRec>* q = n_.send.list();
    if (LockList(q, platform::CurrentThreadId(), 2000) != 0) return false;
    std::vector<TBlockRec*> v;
    for (auto* node = q->List.Head; node && node->Item; node = node->Next) v.push_back(node->Item);
    f(v);
    UnlockList(q);
    return true;
  }
  size_t QueueSize() {
    size_t n = SIZE_MAX;
    Locked([&](std::vector<TBlockRec*>& v) { n = v.size(); });
    return n;
  }
  // Takes every entry off, as the receipt side does with finished ones.
  void ClearQueue() {
    WalkList(
        n_.send.list(), platform::CurrentThreadId(), 2000,
        [](TMonoNode<TBlockRec>*, uint8_t& remove) {
          remove = 1;
          return 1;
        },
        [&](TMonoNode<TBlockRec>* node, TMonoNode<TBlockRec>* prev) {
          n_.send.RemoveSentBlock(node, prev);
        });
  }
  std::string Log() const { return log_->Bytes(); }

  blockwire::testing::PortBlock ports_{16};
  TempDir dir_;
  FakeReceived received_;
  std::shared_ptr<MemoryLogSink> log_ = std::make_shared<MemoryLogSink>();
  Node n_{dir_.path()};
};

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
    const uint16_t block = p->NextBlockNo;
    ASSERT_EQ(Send(*p, data, c.kind, 0x0102), 1);
    std::vector<Datagram> got = cap.Take(c.lengths.size());
    ASSERT_EQ(got.size(), c.lengths.size());
    std::sort(got.begin(), got.end(),
              [](const Datagram& a, const Datagram& b) { return a.index() < b.index(); });
    for (uint32_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].bytes.size(), c.lengths[i]) << "packet " << i;
      EXPECT_EQ(Hex(got[i].bytes), Hex(Expected(3, block, i, data, c.kind, 0x0102)))
          << "packet " << i;
    }
    EXPECT_TRUE(cap.Quiet(50ms)) << "more datagrams than packets";
    ClearQueue();
  }
}

TEST_F(SendQueueTest, HeaderBytesOfEachKindAndOfAnUnregisteredPeer) {
  Start();
  Capture cap(CapturePort(0));
  ASSERT_TRUE(cap.ok());
  PeerRef p = Peer(3);
  p->NextBlockNo = 10;
  struct Case {
    const char* name;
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
         p->RegMark.store('N');
         return Send(*p, {0x5A}, 'Q');
       },
       "00 00 00 00 12 00 00 00 00 00 00 00 01 00 00 00 51 5A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearQueue();
    ASSERT_EQ(c.send(), 1);
    auto d = cap.Next();
    ASSERT_TRUE(d);
    EXPECT_EQ(Hex(d->bytes), c.hex);
  }
  // Only the wire hides the id: the queue still files the block under it.
  ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->Key, MakeBlockKey(3, 18));
  }));
}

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

  // While another thread holds the queue, nothing is queued or numbered.
  ASSERT_EQ(LockList(n_.send.list(), 0xFEED, 1000), 0);
  EXPECT_EQ(Send(*client, data, 'Q'), -1);
  UnlockList(n_.send.list());
  EXPECT_EQ(client->NextBlockNo, 2);
  EXPECT_EQ(QueueSize(), std::size(want));
}

// The packets of successive passes of one entry, seen by the sender's tap;
// passes driven under the queue's lock as the thread's walk drives them.
class PassOrderTest : public SendQueueTest {
 protected:
  void SetUp() override {
    SendQueueTest::SetUp();
    n_.send.sender().SetTap([this](const uint8_t* d, uint32_t len) {
      seen_.emplace_back(d, d + len);
      return TapDecision{TapDecision::kDrop};
    });
  }
  // Indices sent by one pass; each datagram checked against the block.
  std::vector<uint32_t> Pass(TBlockRec& e, uint32_t now, PassKind kind, int want_result,
                             const std::vector<uint8_t>& data) {
    seen_.clear();
    EXPECT_EQ(n_.send.SendDueBlock(e, now, kind), want_result);
    std::vector<uint32_t> idx;
    for (const auto& d : seen_) {
      const uint32_t i = GetU32(d.data() + kOffIndex);
      idx.push_back(i);
      EXPECT_EQ(Hex(d), Hex(Expected(KeyPeer(e.Key), e.BlockNo, i, data, e.Kind, e.RefBlockNo)))
          << "packet " << i;
    }
    return idx;
  }
  std::vector<std::vector<uint8_t>> seen_;
};

using Indices = std::vector<uint32_t>;
constexpr PassKind kNow = PassKind::kOnDemand;

TEST_F(PassOrderTest, TwelvePacketReplyGoesRoundInBurstsSkippingConfirmedPackets) {
  Start(3);
  PeerRef p = Peer(3);
  const std::vector<uint8_t> data = Pattern(12 * 1005 - 7, 1);
  ASSERT_EQ(Send(*p, data, 'A', 0x0021, 500), 1);
  ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
    ASSERT_EQ(v.size(), 1u);
    TBlockRec& e = *v[0];
    ASSERT_EQ(e.PacketCount, 12u);
    EXPECT_EQ(Pass(e, 1000, kNow, 0, data), (Indices{0, 1, 2, 3, 4}));
    EXPECT_EQ(e.ActivityTime, 1000u);
    EXPECT_EQ(e.LastSent, 4u);
    EXPECT_EQ(Pass(e, 1100, kNow, 0, data), (Indices{5, 6, 7, 8, 9}));
    EXPECT_EQ(Pass(e, 1200, kNow, 0, data), (Indices{10, 11, 0, 1, 2}));
    EXPECT_EQ(Pass(e, 1300, kNow, 0, data), (Indices{3, 4, 5, 6, 7}));
    EXPECT_EQ(e.ActivityTime, 1000u) << "only the first pass starts the clock";
    EXPECT_EQ(e.PassTime, 1300u);

    // Confirmed meanwhile by a receipt report.
    for (uint32_t i : {8u, 9u, 10u, 0u}) {
      e.Status[i] = 'Y';
      --e.Outstanding;
    }
    EXPECT_EQ(Pass(e, 1400, kNow, 0, data), (Indices{11, 1, 2, 3, 4}));
    EXPECT_EQ(Pass(e, 1500, kNow, 0, data), (Indices{5, 6, 7, 11, 1}));
    for (uint32_t i = 0; i < 12; ++i) {
      if (i != 6 && e.Status[i] == 'N') {
        e.Status[i] = 'Y';
        --e.Outstanding;
      }
    }
    ASSERT_EQ(e.Outstanding, 1u);
    EXPECT_EQ(Pass(e, 1600, kNow, 0, data), (Indices{6}));
    EXPECT_EQ(Pass(e, 1700, kNow, 0, data), (Indices{6}));

    e.Status[6] = 'Y';
    e.Outstanding = 0;
    EXPECT_EQ(Pass(e, 1800, kNow, 0, data), Indices{});
    EXPECT_EQ(e.PassTime, 1700u) << "a confirmed block gets no pass";
  }));
}

// A wake-up gives the entry the pass ChoosePass picks, as the walk does.
TEST_F(PassOrderTest, WithoutNewsAPassWaitsOutTheResendInterval) {
  Start(3);
  PeerRef p = Peer(3);
  const std::vector<uint8_t> data = Pattern(2 * 1005, 2);
  ASSERT_EQ(Send(*p, data, 'A', 1, 500), 1);
  ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
    ASSERT_EQ(v.size(), 1u);
    TBlockRec& e = *v[0];
    auto chosen = [&](uint32_t now) {
      return Pass(e, now, ChoosePass(e, now, n_.send.ResendTimeoutOf(e)), 0, data);
    };
    EXPECT_EQ(chosen(1000), (Indices{0, 1})) << "never passed: due";
    EXPECT_EQ(chosen(1200), Indices{}) << "a burst in flight, no news: it waits";
    EXPECT_EQ(chosen(1500), Indices{});
    EXPECT_EQ(e.PassTime, 1000u);
    EXPECT_EQ(chosen(1501), (Indices{0, 1})) << "the resend interval ran out";
    e.News = true;  // a receipt report came
    EXPECT_EQ(chosen(1502), (Indices{0, 1})) << "news: due at once";
    EXPECT_FALSE(e.News);
    EXPECT_EQ(chosen(1503), Indices{});
  }));
}

TEST_F(PassOrderTest, ReportsGetOnePassOfEveryPacketWhateverTheBurst) {
  Start(3);
  PeerRef p = Peer(3);
  struct Case {
    char kind;
    int result;  // 1: finished, to be removed
    Indices sent;
  };
  const Case cases[] = {
      {'N', 1, {0, 1, 2, 3, 4, 5, 6}},
      {'R', 1, {0, 1, 2, 3, 4, 5, 6}},
      {'A', 0, {0, 1, 2, 3, 4}},
      {'Q', 0, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const uint32_t size = 7 * (c.kind == 'Q' ? 1007 : 1005);
    const std::vector<uint8_t> data = Pattern(size, 3);
    ASSERT_EQ(Send(*p, data, c.kind, 2, 1000), 1);
    ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
      EXPECT_EQ(Pass(*v.back(), 1000, kNow, c.result, data), c.sent);
    }));
  }
}

TEST(SendDecisions, ChoosePassAndTheResendTimeAroundTheWrap) {
  constexpr PassKind kNone = PassKind::kNone, kNow = PassKind::kOnDemand,
                     kResend = PassKind::kResend;
  struct Case {
    const char* name;
    bool passed;
    bool news;
    uint32_t pass_time;
    uint32_t outstanding;
    uint32_t now;
    PassKind pass;
    uint32_t due_in;  // ResendDueIn before the pass
  };
  const Case cases[] = {
      {"never passed", false, false, 0, 1, 5, kNow, 0},
      {"never passed, though its pass time reads 0 after a wrap", false, false, 0, 1, 0, kNow, 0},
      {"passed at tick 0", true, false, 0, 1, 500, kNone, 501},
      {"a burst in flight, no news", true, false, 5000, 1, 5001, kNone, 1000},
      {"within the interval", true, false, 5000, 1, 6000, kNone, 1},
      {"one past the interval", true, false, 5000, 1, 6001, kResend, 0},
      {"news within the interval", true, true, 5000, 1, 5001, kNow, 0},
      {"nothing outstanding", true, false, 0, 0, 9000, kNone, kNeverDue},
      {"news with nothing outstanding", true, true, 5000, 0, 5001, kNone, kNeverDue},
      {"just before the wrap", true, false, 0xFFFFFF00, 1, 0xFFFFFF10, kNone, 985},
      {"across the wrap, within", true, false, 0xFFFFFE00, 1, 488, kNone, 1},
      {"across the wrap, past", true, false, 0xFFFFFE00, 1, 489, kResend, 0},
  };
  for (const Case& c : cases) {
    TBlockRec e;
    e.Kind = 'A';
    e.ResendInterval = 1000;
    e.Passed = c.passed;
    e.News = c.news;
    e.PassTime = c.pass_time;
    e.Outstanding = c.outstanding;
    EXPECT_EQ(ChoosePass(e, c.now, e.ResendInterval), c.pass) << c.name;
    EXPECT_EQ(ResendDueIn(e, c.now, e.ResendInterval), c.due_in) << c.name;
  }
}

TEST(SendDecisions, ExpiredAroundTheWrap) {
  constexpr uint32_t kTimeout = 120000;
  struct Case {
    const char* name;
    char kind;
    uint32_t activity;
    uint32_t now;
    bool expired;
  };
  const Case cases[] = {
      {"never passed", 'Q', 0, 0xFFFFFFFF, false},
      {"at the time-out", 'Q', 1000, 1000 + kTimeout, false},
      {"past the time-out", 'Q', 1000, 1000 + kTimeout + 1, true},
      {"reply past the time-out", 'A', 1000, 1000 + kTimeout + 1, true},
      {"receipt report is never given up", 'N', 1000, 1000 + kTimeout + 1, false},
      {"progress report is never given up", 'R', 1000, 1000 + kTimeout + 1, false},
      {"just before the wrap", 'Q', 0xFFFFFF00, 0xFFFFFF10, false},
      {"across the wrap, at the time-out", 'Q', 0xFFFFFFFF - 100, kTimeout - 101, false},
      {"across the wrap, past it", 'Q', 0xFFFFFFFF - 100, kTimeout - 100, true},
      {"now before the activity", 'A', 0xFFFF0000, 5, false},
  };
  for (const Case& c : cases) {
    TBlockRec e;
    e.Kind = c.kind;
    e.ActivityTime = c.activity;
    e.Outstanding = 1;
    EXPECT_EQ(Expired(e, c.now, kTimeout), c.expired) << c.name;
  }
}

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

TEST_F(SendQueueTest, ReportsAreSentOnceAndLeaveTheQueueEvenWhenLost) {
  n_.ctx.timings.send_period_ms = 20;  // a report left behind would go out again
  n_.ctx.log.SetSwitches(false, true, false);
  std::atomic<int> dropped{0};
  n_.send.sender().SetTap([&](const uint8_t* d, uint32_t) {
    if (d[kOffKind] != 'R') return TapDecision{};
    ++dropped;
    return TapDecision{TapDecision::kDrop};
  });
  Start();
  Capture cap(CapturePort(0));
  ASSERT_TRUE(cap.ok());
  PeerRef p = Peer(6);
  ASSERT_EQ(Send(*p, {'O'}, 'N', 0x21, 0), 1);
  ASSERT_EQ(Send(*p, {0, 0}, 'R', 0x23, 0), 1);
  auto d = cap.Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind(), 'N');
  EXPECT_EQ(d->key(), MakeBlockKey(6, 0));
  EXPECT_TRUE(WaitUntil([&] { return QueueSize() == 0; }));
  EXPECT_TRUE(cap.Quiet(300ms));
  EXPECT_EQ(dropped.load(), 1);
  const std::string log = Log();
  for (uint32_t key : {MakeBlockKey(6, 0), MakeBlockKey(6, 2)}) {
    EXPECT_EQ(Occurrences(log, LogLineOf("ДвОО ", key)), 1u) << key;
    EXPECT_EQ(Occurrences(log, LogLineOf("УизОО ", key)), 1u) << key;
  }
}

struct StageCase {
  uint16_t stage;
  bool active;
};

void PrintTo(const StageCase& c, std::ostream* os) { *os << "stage " << c.stage; }

class SendStageTest : public SendQueueTest, public ::testing::WithParamInterface<StageCase> {};

TEST_P(SendStageTest, QueueIsSentAndExpiredOnlyFromStageFourToNine) {
  n_.ctx.timings.send_period_ms = 20;
  n_.ctx.timings.block_timeout_ms = 100;
  Start(GetParam().stage);
  Capture cap(CapturePort(0));
  ASSERT_TRUE(cap.ok());
  PeerRef p = Peer(2);
  ASSERT_EQ(Send(*p, {1}, 'Q', 0, 50), 1);
  ASSERT_EQ(Send(*p, {'O'}, 'N', 7, 0), 1);
  if (!GetParam().active) {
    // Wake-ups and many time-outs, for longer than the block time-out.
    EXPECT_TRUE(cap.Quiet(400ms));
    ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
      ASSERT_EQ(v.size(), 2u);
      for (TBlockRec* e : v) {
        EXPECT_EQ(e->PassTime, 0u);
        EXPECT_EQ(e->ActivityTime, 0u);
      }
    }));
    EXPECT_TRUE(received_.calls().empty());
    // No wake-up: the next time-out walk finds the request never passed and
    // sends it rather than giving it up.
    n_.ctx.set_stage(4);
  }
  bool request = false, report = false;
  for (int k = 0; k < 50 && !(request && report); ++k) {
    auto d = cap.Next();
    if (!d) break;
    request |= d->kind() == 'Q';
    report |= d->kind() == 'N';
  }
  EXPECT_TRUE(request);
  EXPECT_TRUE(report);
}

INSTANTIATE_TEST_SUITE_P(Stages, SendStageTest,
                         ::testing::Values(StageCase{3, false}, StageCase{4, true},
                                           StageCase{9, true}, StageCase{10, false}),
                         [](const ::testing::TestParamInfo<StageCase>& i) {
                           return "Stage" + std::to_string(i.param.stage);
                         });

// A wake-up for one block sends nothing of the others: with n replies
// waiting for their receipts, each new block used to send all n again.
TEST_F(SendQueueTest, QueueingABlockSendsThatBlockAndNoOther) {
  Start();  // default Timings and long resend intervals: no resend time comes
  Capture cap(CapturePort(0));
  ASSERT_TRUE(cap.ok());
  PeerRef p = Peer(3);
  const uint32_t x = MakeBlockKey(3, 0), y = MakeBlockKey(3, 2), z = MakeBlockKey(3, 4);
  auto keys = [&](size_t n) {
    std::multiset<uint32_t> k;
    for (const Datagram& d : cap.Take(n)) k.insert(d.key());
    return k;
  };
  ASSERT_EQ(Send(*p, {1}, 'A', 1), 1);
  EXPECT_EQ(keys(1), (std::multiset<uint32_t>{x}));
  ASSERT_EQ(Send(*p, {2}, 'Q'), 1);
  EXPECT_EQ(keys(1), (std::multiset<uint32_t>{y}));
  ASSERT_EQ(Send(*p, {3}, 'A', 2), 1);
  EXPECT_EQ(keys(1), (std::multiset<uint32_t>{z}));
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(n_.send.Wake());
  EXPECT_TRUE(cap.Quiet());
  // A report about x is news for x alone.
  ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
    ASSERT_EQ(v.size(), 3u);
    v[0]->News = true;
  }));
  ASSERT_TRUE(n_.send.Wake());
  EXPECT_EQ(keys(1), (std::multiset<uint32_t>{x}));
  EXPECT_TRUE(cap.Quiet());
}

// The thread sleeps until the earliest resend time, not for its period: a
// lost one-packet reply goes again after its interval.
TEST_F(SendQueueTest, UnconfirmedBlockGoesAgainAfterItsIntervalNotThePeriod) {
  n_.ctx.timings.send_period_ms = 600000;
  Start();
  Capture cap(CapturePort(0));
  ASSERT_TRUE(cap.ok());
  PeerRef p = Peer(3);
  ASSERT_EQ(Send(*p, {1}, 'A', 1, 30), 1);
  for (int k = 0; k < 3; ++k) {
    auto d = cap.Next(5s);
    ASSERT_TRUE(d) << "send " << k;
    EXPECT_EQ(d->key(), MakeBlockKey(3, 0));
  }
}

// Expiry is checked on every walk: a thread that is woken all the time (a
// busy server) still gives up a reply to a peer that went away, and re-sends
// it only at its interval meanwhile.
TEST_F(SendQueueTest, BusyThreadStillGivesUpAndResendsOnlyAtTheInterval) {
  n_.ctx.timings.block_timeout_ms = 400;
  n_.ctx.log.SetSwitches(false, true, false);
  std::atomic<int> reply_sends{0};
  n_.send.sender().SetTap([&](const uint8_t* d, uint32_t) {
    if (d[kOffKind] == 'A') ++reply_sends;
    return TapDecision{TapDecision::kDrop};
  });
  Start();
  PeerRef gone = Peer(3), busy = Peer(4);
  ASSERT_EQ(Send(*gone, {1}, 'A', 1, 100), 1);
  const auto start = std::chrono::steady_clock::now();
  bool removed = false;
  // Reports to another peer wake the thread every few milliseconds.
  for (int k = 0; k < 2000 && !removed; ++k) {
    ASSERT_EQ(Send(*busy, {'O'}, 'N', 7, 0), 1);
    std::this_thread::sleep_for(2ms);
    removed = Occurrences(Log(), LogLineOf("УизОО ", MakeBlockKey(3, 0))) == 1;
  }
  EXPECT_TRUE(removed) << "still queued after "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count()
                       << " ms";
  // One first pass, then one per 100 ms of the 400 ms (a walk late by a
  // few ms may add one).
  EXPECT_GE(reply_sends.load(), 2);
  EXPECT_LE(reply_sends.load(), 6);
}

TEST_F(SendQueueTest, PortRangesOfAPeerAreUsedInTurn) {
  Start();
  Capture a1(CapturePort(0)), a2(CapturePort(1)), b1(CapturePort(4));
  ASSERT_TRUE(a1.ok() && a2.ok() && b1.ok());
  PeerRef p = Peer(3);
  p->Ranges = {TPortRange{CapturePort(0), 2}, TPortRange{CapturePort(4), 1}};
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
  auto next = a1.Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->key(), MakeBlockKey(3, 2));
  EXPECT_TRUE(a2.Quiet(100ms));
  EXPECT_TRUE(b1.Quiet(100ms));
}

TEST_F(SendQueueTest, SocketsTakeTurnsAcrossPeersWhilePeerZeroUsesSocketZero) {
  Start(3, 3);
  ASSERT_EQ(n_.pool.PortRanges.size(), 1u);
  ASSERT_EQ(n_.pool.PortRanges[0].PortCount, 3);
  const uint16_t s0 = n_.pool.PortRanges[0].FirstPort;
  Capture c1(CapturePort(0)), c0(CapturePort(1)), c2(CapturePort(2));
  ASSERT_TRUE(c1.ok() && c0.ok() && c2.ok());
  PeerRef p1 = Peer(1, 0), p0 = Peer(0, 1), p2 = Peer(2, 2);
  ASSERT_EQ(Send(*p1, Pattern(2 * 1005, 5), 'N', 0, 0), 1);
  ASSERT_EQ(Send(*p0, Pattern(3 * 1005, 6), 'N', 0, 0), 1);
  ASSERT_EQ(Send(*p2, Pattern(2 * 1005, 7), 'N', 0, 0), 1);
  n_.ctx.set_stage(4);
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

TEST_F(SendQueueTest, WalkStepGivesUpOnlyRequestsAndRepliesAndTellsTheClient) {
  int passes = 0;
  n_.send.sender().SetTap([&](const uint8_t*, uint32_t) {
    ++passes;  // single-packet blocks: one datagram per pass
    return TapDecision{TapDecision::kDrop};
  });
  n_.ctx.log.SetSwitches(false, false, true);
  Start(3);  // the thread leaves the queue alone; steps are driven here
  PeerRef p = Peer(5);
  constexpr uint32_t T = 120000;
  struct Case {
    const char* name;
    char kind;
    bool confirmed;
    uint32_t activity;  // also the time of the last pass
    uint32_t now;
    int result;
    int32_t code;  // of the failure entry; 0 for none
    int passes;
  };
  const Case cases[] = {
      {"unconfirmed request", 'Q', false, 1000, 1000 + T + 1, 1, -10, 0},
      {"confirmed request without reply", 'Q', true, 1000, 1000 + T + 1, 1, -11, 0},
      {"reply: silently", 'A', false, 1000, 1000 + T + 1, 1, 0, 0},
      {"request at the time-out: re-sent", 'Q', false, 1000, 1000 + T, 0, 0, 1},
      {"confirmed request at the time-out", 'Q', true, 1000, 1000 + T, 0, 0, 0},
      {"request never passed", 'Q', false, 0, 0xFFFFFFF0, 0, 0, 1},
      {"request across the wrap", 'Q', false, 0xFFFFFF00, 0xFFFFFF00 + T + 1, 1, -10, 0},
      {"request just before the wrap", 'Q', false, 0xFFFFFF00, 0xFFFFFF10, 0, 0, 0},
      {"old receipt report: sent and done", 'N', false, 1, 1 + T + 1, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    received_.Clear();
    log_->Clear();
    passes = 0;
    ASSERT_EQ(Send(*p, {1}, c.kind, 0, 1000), 1);
    uint32_t key = 0;
    ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
      TBlockRec& e = *v.back();
      key = e.Key;
      e.ActivityTime = c.activity;
      e.PassTime = c.activity;
      e.Passed = c.activity != 0;
      if (c.confirmed) {
        e.Status[0] = 'Y';
        e.Outstanding = 0;
      }
      uint32_t due_in = 0xFFFFFFFF;
      EXPECT_EQ(n_.send.WalkStep(e, c.now, due_in), c.result);
    }));
    EXPECT_EQ(passes, c.passes);
    std::vector<FakeReceived::Call> want;
    if (c.code) want.push_back({false, 0, c.code, key});
    EXPECT_EQ(received_.calls(), want);
    const bool expired = c.result == 1 && c.passes == 0;
    EXPECT_EQ(Occurrences(Log(), LogLineOf("Превышен таймаут при отправке блока Id", key)),
              expired ? 1u : 0u);
    // A pass for an entry that never had one is on demand, a later one
    // is a resend.
    EXPECT_EQ(Occurrences(Log(), LogLineOf(c.activity ? "По истеч. вр. отпр. из ОО "
                                                      : "По треб. отпр. из ОО ",
                                           key)),
              static_cast<size_t>(c.passes));
  }
}

// The waiting client has no time-out of its own, so a failure entry that
// the receive queue refuses must not be lost with the request.
TEST_F(SendQueueTest, ExpiredRequestStaysUntilItsFailureEntryIsTaken) {
  Start(3);
  PeerRef p = Peer(5);
  ASSERT_EQ(Send(*p, {1}, 'Q', 0, 1000), 1);
  received_.Refuse(1);
  const uint32_t now = 1000 + 120000 + 1;
  ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
    TBlockRec& e = *v.back();
    e.ActivityTime = 1000;
    e.PassTime = 1000;
    e.Passed = true;
    uint32_t due_in = 0;
    EXPECT_EQ(n_.send.WalkStep(e, now, due_in), 0) << "kept while its entry was refused";
    EXPECT_EQ(n_.send.WalkStep(e, now + 5000, due_in), 1) << "removed once the entry is taken";
  }));
  ASSERT_EQ(received_.calls().size(), 2u);
  EXPECT_EQ(received_.calls()[1].id1, -10);
}

struct ClockCase {
  const char* name;
  bool near_wrap;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class SendExpiryTest : public SendQueueTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(SendExpiryTest, UnansweredBlocksExpireWhileNeverPassedOnesWait) {
  n_.ctx.timings.block_timeout_ms = 300;
  n_.ctx.timings.send_period_ms = 50;
  // Passes fall just before the wrap and expiries after it.
  if (GetParam().near_wrap) n_.ctx.ticks.AimAt(0xFFFFFFFF - 150);
  n_.ctx.log.SetSwitches(false, false, true);
  Start(3);
  Capture cap(CapturePort(0));
  ASSERT_TRUE(cap.ok());
  PeerRef p = Peer(5);
  const uint32_t q1 = MakeBlockKey(5, 0), q2 = MakeBlockKey(5, 2), a3 = MakeBlockKey(5, 4),
                 q4 = MakeBlockKey(5, 6);
  ASSERT_EQ(Send(*p, {1}, 'Q', 0, 100), 1);
  ASSERT_EQ(Send(*p, {2}, 'Q', 0, 100), 1);
  ASSERT_EQ(Send(*p, {3}, 'A', 9, 100), 1);
  ASSERT_EQ(Send(*p, {4}, 'Q', 0, 100), 1);
  uint32_t q2_activity = 0;
  ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
    ASSERT_EQ(v.size(), 4u);
    // q2: fully confirmed just now, waiting for its reply without its data.
    TBlockRec& e2 = *v[1];
    e2.Status[0] = 'Y';
    e2.Outstanding = 0;
    ReleaseBlockData(&e2);
    q2_activity = std::max<uint32_t>(n_.ctx.Now(), 1);
    e2.ActivityTime = e2.PassTime = q2_activity;
    // q4: confirmed before it ever had a pass.
    TBlockRec& e4 = *v[3];
    e4.Status[0] = 'Y';
    e4.Outstanding = 0;
    ReleaseBlockData(&e4);
  }));
  if (GetParam().near_wrap) {
    ASSERT_GT(q2_activity, 0xFFFF0000u);
  }
  n_.ctx.set_stage(4);

  EXPECT_TRUE(WaitUntil([&] { return received_.calls().size() >= 2 && QueueSize() == 1; }));
  if (GetParam().near_wrap) {
    EXPECT_LT(n_.ctx.Now(), 0x80000000u) << "expired after the wrap";
  }
  std::vector<FakeReceived::Call> calls = received_.calls();
  std::sort(calls.begin(), calls.end(), [](auto& a, auto& b) { return a.id2 < b.id2; });
  EXPECT_EQ(calls, (std::vector<FakeReceived::Call>{{false, 0, -10, q1}, {false, 0, -11, q2}}));

  // q4 stays however long it waits: three more time-outs' worth.
  std::this_thread::sleep_for(900ms);
  ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->Key, q4);
  }));
  EXPECT_EQ(received_.calls().size(), 2u);

  const std::string log = Log();
  for (uint32_t key : {q1, q2, a3})
    EXPECT_EQ(Occurrences(log, LogLineOf("Превышен таймаут при отправке блока Id", key)), 1u)
        << key;
  EXPECT_EQ(Occurrences(log, LogLineOf("Превышен таймаут при отправке блока Id", q4)), 0u);
  std::set<uint32_t> sent;
  for (const Datagram& d : cap.Drain()) sent.insert(d.key());
  EXPECT_EQ(sent, (std::set<uint32_t>{q1, a3})) << "only the unconfirmed blocks went out";
}

INSTANTIATE_TEST_SUITE_P(Clock, SendExpiryTest,
                         ::testing::Values(ClockCase{"Plain", false}, ClockCase{"NearWrap", true}),
                         [](const ::testing::TestParamInfo<ClockCase>& i) {
                           return std::string(i.param.name);
                         });

// sendto through the platform table: the first `g_fail_sends` calls fail.
std::atomic<int> g_send_calls{0};
int g_fail_sends = 0;
decltype(platform::Ops::send_to) g_real_send_to = nullptr;

int FailingSendTo(platform::SocketHandle s, const void* buf, uint32_t len,
                  const platform::SockAddrIn& to) {
  if (g_send_calls.fetch_add(1) < g_fail_sends) {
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
  EXPECT_GE(g_send_calls.load(), 3);
  const std::string failure = ErrorEntry("sendto", platform::kWsaEnetunreach) + "SendBuffer\r\n";
  EXPECT_EQ(Occurrences(Log(), failure), 2u) << Hex(Log());
  ASSERT_TRUE(Locked([&](std::vector<TBlockRec*>& v) {
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->Status[0], 'N') << "a sent packet is not a confirmed one";
  }));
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
  n_.ctx.set_stage(0);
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
  n_.ctx.set_stage(4);
  ASSERT_EQ(Send(*p, {'O'}, 'N', 1, 0), 1);
  EXPECT_TRUE(cap.Next()) << "the thread still runs";
  EXPECT_EQ(n_.send.Stop(), 1);
  EXPECT_EQ(n_.ctx.stage(), 21);
  EXPECT_EQ(n_.send.list(), nullptr);
  EXPECT_FALSE(n_.peers.exists());
}

// Event creation and thread start through the platform table.
constexpr int32_t kSysCode = 12;
std::atomic<int> g_events{0};
int g_fail_event = 0;

int FailingCreateEvent() {
  if (++g_events == g_fail_event) {
    platform::SetLastSystemError(kSysCode);
    return -1;
  }
  return platform::DefaultOps().create_event();
}

platform::ThreadHandle FailingStartThread(void (*)(void*), void*) {
  platform::SetLastSystemError(kSysCode);
  return nullptr;
}

TEST(SendThreadStart, FailuresAreLoggedInnermostFirstAndTheStopMeetsHalfMadeObjects) {
  struct Case {
    const char* name;
    int fail_event;  // 1: peer list lock, 2: queue lock, 3: wake-up, 4: start-and-end
    bool fail_thread;
    std::string log;
  };
  const Case cases[] = {
      {"peer list lock", 1, false, "CreateSendThr\r\n"},
      {"send queue lock", 2, false, "CreateSendThr\r\n"},
      {"wake-up event", 3, false, ErrorEntry("CreateEvent", kSysCode) + "CreateSendThr\r\n"},
      {"start-and-end event", 4, false, ErrorEntry("CreateEvent", kSysCode) + "CreateSendThr\r\n"},
      {"thread", 0, true, ErrorEntry("CreateThread", kSysCode) + "CreateSendThr\r\n"},
  };
  struct Restore {
    ~Restore() { platform::ops() = platform::DefaultOps(); }
  } restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n;
    auto sink = std::make_shared<MemoryLogSink>();
    n.ctx.log.OpenSink(sink);
    n.ctx.set_stage(1);  // as an open pool leaves it
    g_events = 0;
    g_fail_event = c.fail_event;
    platform::ops().create_event = FailingCreateEvent;
    if (c.fail_thread) platform::ops().start_thread = FailingStartThread;
    EXPECT_EQ(n.send.Start(), -1);
    EXPECT_EQ(Hex(sink->Bytes()), Hex(c.log));
    EXPECT_EQ(n.ctx.stage(), 2);
    platform::ops() = platform::DefaultOps();
    // Returns (nothing waits for a thread that never ran) and frees what was
    // made; LeakSanitizer sees anything left.
    n.send.Stop();
    EXPECT_EQ(n.send.list(), nullptr);
    EXPECT_FALSE(n.peers.exists());
    n.ctx.set_stage(0);
  }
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
}  // namespace blockwire

// Tests of the Windows platform layer (Winsock 2 and Win32), run under wine
// in the cross build: Winsock's own error numbers and the system's texts for
// them, loopback UDP sockets, the wait on up to 64 socket events with their
// manual set and reset, threads, ticks, files and name resolution.
//
// Everything that could block forever if the code under test were wrong runs
// under a bounded wait that unblocks it and fails the test instead of hanging.
// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/log.h"
#include "temp_dir.h"
#include "test_ports.h"

namespace blockwire {
namespace {

namespace pf = platform;
using blockwire::testing::PortBlock;
using namespace std::chrono_literals;

constexpr auto kBound = 5s;  // upper limit for anything expected to happen "at once"

pf::SockAddrIn Loopback(uint16_t port) {
  pf::SockAddrIn a;
  a.family = pf::kAfInet;
  a.port_be = pf::HostToNet16(port);
  a.addr_be = htonl(INADDR_LOOPBACK);
  return a;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

std::string Hex(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char ch : s) {
    std::snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", ch);
    out += b;
  }
  return out;
}

bool UnderWine() {
  HMODULE nt = GetModuleHandleA("ntdll.dll");
  return nt && GetProcAddress(nt, "wine_get_version") != nullptr;
}

// The system's text for a code, asked for here with a buffer of our own, so
// that ErrorText is compared with the system and not with itself.
bool SystemText(DWORD code, std::string& out) {
  char buf[2048];
  DWORD n =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                     MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, sizeof buf, nullptr);
  if (n == 0) return false;
  out.assign(buf, n);
  return true;
}

// Waits (bounded) until the system has queued a datagram on the socket, with
// select directly, so that the wait under test is not its own oracle.
bool Arrived(pf::SocketHandle s) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(s), &set);
  timeval tv{static_cast<long>(std::chrono::seconds(kBound).count()), 0};
  return ::select(0, &set, nullptr, nullptr, &tv) == 1;
}

// Runs fn on its own thread; if it has not returned within kBound, calls
// release to unblock it and fails the test, so a blocking fault cannot hang.
template <class R>
R Bounded(std::function<R()> fn, std::function<void()> release) {
  auto f = std::async(std::launch::async, std::move(fn));
  if (f.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "call did not return within the bound";
    release();
  }
  return f.get();
}

// Winsock started for the whole test, as the socket pool does before its
// first socket.
class WinsockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pf::ops().socket_startup(), 0); }
  void TearDown() override { pf::ops().socket_cleanup(); }
};

// Sockets bound on consecutive loopback ports of a block, each tied to its own
// event with select_read, plus an unbound sender. Everything is closed through
// the real calls at the end.
class SocketSet {
 public:
  ~SocketSet() {
    const pf::Ops real = pf::DefaultOps();
    for (pf::NetEvent* e : events_)
      if (e) real.close_net_event(e);
    for (pf::SocketHandle s : socks_)
      if (s != pf::kInvalidSocket) real.close_socket(s);
    if (sender_ != pf::kInvalidSocket) real.close_socket(sender_);
  }

  ::testing::AssertionResult Open(const PortBlock& ports, uint16_t count) {
    ports_ = &ports;
    sender_ = pf::ops().udp_socket();
    if (sender_ == pf::kInvalidSocket) return ::testing::AssertionFailure() << "sender socket";
    for (uint16_t i = 0; i < count; ++i) {
      socks_.push_back(pf::ops().udp_socket());
      events_.push_back(pf::ops().create_net_event());
      if (socks_.back() == pf::kInvalidSocket || !events_.back())
        return ::testing::AssertionFailure() << "socket/event " << i;
      if (pf::ops().bind(socks_.back(), Loopback(ports.port(i))) != 0)
        return ::testing::AssertionFailure()
               << "bind port " << ports.port(i) << ": " << pf::LastSocketError();
      if (pf::ops().select_read(socks_.back(), events_.back()) != 0)
        return ::testing::AssertionFailure() << "select_read " << i;
    }
    return ::testing::AssertionSuccess();
  }

  pf::SocketHandle sock(size_t i) const { return socks_[i]; }
  pf::NetEvent* event(size_t i) const { return events_[i]; }
  uint16_t port(size_t i) const { return ports_->port(static_cast<uint16_t>(i)); }

  // Sends from the unbound sender to socket j and waits until it is queued.
  bool Send(size_t j, const std::vector<uint8_t>& data) {
    return pf::ops().send_to(sender_, data.data(), static_cast<uint32_t>(data.size()),
                             Loopback(port(j))) == static_cast<int>(data.size()) &&
           Arrived(socks_[j]);
  }

  // What the receive thread does with a reported index: reset the event,
  // then read one datagram. Its length, or -1.
  int ResetAndRecv(size_t i) {
    if (pf::ops().reset_net_event(events_[i]) != 0) return -2;
    uint8_t buf[2048];
    return pf::ops().recv_from(socks_[i], buf, sizeof buf, nullptr);
  }

  int Wait(uint32_t count, uint32_t timeout_ms) const {
    return pf::ops().wait_net_events(events_.data(), count, timeout_ms);
  }

  // Closes socket i now; the set then leaves it alone.
  int CloseSocket(size_t i) {
    int r = pf::ops().close_socket(socks_[i]);
    socks_[i] = pf::kInvalidSocket;
    return r;
  }

 private:
  const PortBlock* ports_ = nullptr;
  pf::SocketHandle sender_ = pf::kInvalidSocket;
  std::vector<pf::SocketHandle> socks_;
  std::vector<pf::NetEvent*> events_;
};

// ---------------------------------------------------------------------------
// Error codes and their texts

TEST_F(WinsockTest, BusyPortBindGives10048AndTheBindEntryCarriesIt) {
  PortBlock ports;
  pf::SocketHandle a = pf::ops().udp_socket();
  pf::SocketHandle b = pf::ops().udp_socket();
  ASSERT_NE(a, pf::kInvalidSocket);
  ASSERT_NE(b, pf::kInvalidSocket);
  ASSERT_EQ(pf::ops().bind(a, Loopback(ports.port(0))), 0);
  pf::SetLastSocketError(0);
  EXPECT_EQ(pf::ops().bind(b, Loopback(ports.port(0))), -1);
  EXPECT_EQ(pf::LastSocketError(), 10048);
  EXPECT_EQ(WSAGetLastError(), 10048);

  // The entry as the pool writes it: name, the code as four bytes least
  // significant first, the system's text for it.
  // Nothing may run between the failed call and the entry: the Winsock error
  // is the thread's last Win32 error, which most calls overwrite.
  Log log;
  auto sink = std::make_shared<MemoryLogSink>();
  log.OpenSink(sink);
  pf::SetLastSocketError(0);
  EXPECT_EQ(pf::ops().bind(b, Loopback(ports.port(0))), -1);
  const int logged = log.LogError(true, "bind");
  std::string text;
  const bool has_text = pf::ErrorText(10048, text);
  EXPECT_EQ(logged, has_text ? 1 : -1);
  const std::string bytes = sink->Bytes();
  EXPECT_EQ(Hex(bytes.substr(0, 8)), "62 69 6E 64 40 27 00 00");
  EXPECT_EQ(Hex(bytes), Hex(std::string("bind\x40\x27", 6) + std::string(2, '\0') + text));
  pf::ops().close_socket(a);
  pf::ops().close_socket(b);
}

TEST_F(WinsockTest, SocketErrorIsWinsocksOwnAndKeptPerThread) {
  pf::SetLastSocketError(pf::kWsaEintr);
  EXPECT_EQ(WSAGetLastError(), pf::kWsaEintr);
  WSASetLastError(pf::kWsaEnobufs);
  EXPECT_EQ(pf::LastSocketError(), pf::kWsaEnobufs);

  // One thread's error stays while another fails. Joining or waiting would
  // itself overwrite the waiter's last error, so the first thread spins on
  // plain atomics (bounded) and reads its error right after.
  pf::SocketHandle s = pf::ops().udp_socket();
  ASSERT_NE(s, pf::kInvalidSocket);
  ASSERT_EQ(pf::ops().bind(s, Loopback(0)), 0);
  std::atomic<int> step{0};
  std::atomic<int32_t> first{0}, second{0};
  std::thread a([&] {
    pf::SetLastSocketError(pf::kWsaEintr);
    step = 1;
    for (uint64_t i = 0; i < 4'000'000'000ull && step.load() != 2; ++i) {
    }
    first = pf::LastSocketError();
  });
  std::thread b([&] {
    for (uint64_t i = 0; i < 4'000'000'000ull && step.load() != 1; ++i) {
    }
    // Binding a socket a second time fails with WSAEINVAL.
    pf::ops().bind(s, Loopback(0));
    second = pf::LastSocketError();
    step = 2;
  });
  a.join();
  b.join();
  pf::ops().close_socket(s);
  EXPECT_EQ(step.load(), 2);
  EXPECT_EQ(second.load(), pf::kWsaEinval);
  EXPECT_EQ(first.load(), pf::kWsaEintr);
}

TEST(Win32ErrorText, IsTheSystemsOwnTextWithItsCrLf) {
  // Plain system errors and Winsock numbers alike.
  for (int32_t code : {2, 3, 5, 8, 10013, 10022, 10048, 10054, 10061}) {
    std::string want, got = "stale";
    const bool system_has = SystemText(static_cast<DWORD>(code), want);
    EXPECT_EQ(pf::ErrorText(code, got), system_has) << code;
    if (!system_has) continue;
    EXPECT_EQ(got, want) << code;
    ASSERT_GT(got.size(), 2u) << code;
    EXPECT_EQ(got.substr(got.size() - 2), "\r\n") << code;
  }
  // wine has texts for these Winsock numbers too.
  for (int32_t code : {10013, 10061}) {
    std::string text;
    EXPECT_TRUE(pf::ErrorText(code, text)) << code;
  }
}

TEST(Win32ErrorText, BusyPortHasAText) {
  // Windows has a text for 10048; wine's message table (wine 8) has none.
  if (UnderWine()) {
    std::string probe;
    if (!SystemText(10048, probe)) GTEST_SKIP() << "wine has no message text for 10048";
  }
  std::string text;
  ASSERT_TRUE(pf::ErrorText(10048, text));
  EXPECT_GT(text.size(), 2u);
}

TEST(Win32ErrorText, CodeWithoutTextGivesFalse) {
  for (int32_t code : {12345678, 99999, -1}) {
    std::string text;
    EXPECT_FALSE(pf::ErrorText(code, text)) << code << " gave \"" << text << "\"";
  }
}

// ---------------------------------------------------------------------------
// UDP sockets

class UdpTest : public WinsockTest {
 protected:
  void SetUp() override {
    WinsockTest::SetUp();
    ASSERT_TRUE(set_.Open(ports_, 2));
  }

  // Sends from socket 0 to socket 1 and waits until it is queued there.
  void SendToOne(const void* data, uint32_t len) {
    ASSERT_EQ(pf::ops().send_to(set_.sock(0), data, len, Loopback(set_.port(1))),
              static_cast<int>(len));
    ASSERT_TRUE(Arrived(set_.sock(1)));
  }

  PortBlock ports_;
  SocketSet set_;
};

TEST_F(UdpTest, RoundTripKeepsEveryByteAndReportsTheSender) {
  const std::vector<uint8_t> sent = Pattern(1024, 0);  // includes 00 and FF bytes
  SendToOne(sent.data(), static_cast<uint32_t>(sent.size()));

  std::vector<uint8_t> buf(4096, 0xEE);
  pf::SockAddrIn from;
  from.zero[3] = 0x55;  // must be overwritten
  int n = pf::ops().recv_from(set_.sock(1), buf.data(), static_cast<uint32_t>(buf.size()), &from);
  ASSERT_EQ(n, 1024);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), sent);
  EXPECT_EQ(buf[1024], 0xEE);
  EXPECT_EQ(from.family, pf::kAfInet);
  EXPECT_EQ(pf::NetToHost16(from.port_be), set_.port(0));
  EXPECT_EQ(pf::AddrToText(from), "127.0.0.1");
  for (uint8_t z : from.zero) EXPECT_EQ(z, 0);
}

// Winsock fails the read of a datagram longer than the buffer with
// WSAEMSGSIZE, after filling the buffer; the receive thread then drops it
// without a log line, as a failed read.
TEST_F(UdpTest, OversizedDatagramFailsWithMsgSizeAndStoresOnlyTheBuffer) {
  const std::vector<uint8_t> sent = Pattern(5000, 3);
  SendToOne(sent.data(), 5000);

  constexpr size_t kCap = 4096, kGuard = 64;
  std::vector<uint8_t> buf(kCap + kGuard, 0xA5);
  pf::SetLastSocketError(0);
  EXPECT_EQ(pf::ops().recv_from(set_.sock(1), buf.data(), kCap, nullptr), -1);
  EXPECT_EQ(pf::LastSocketError(), pf::kWsaEmsgsize);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + kCap),
            std::vector<uint8_t>(sent.begin(), sent.begin() + kCap));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + kCap, buf.end()),
            std::vector<uint8_t>(kGuard, 0xA5));

  // The rest of the oversized datagram is gone; the next read is the next one.
  const uint8_t next[] = {'n', 'e', 'x', 't'};
  SendToOne(next, sizeof next);
  EXPECT_EQ(pf::ops().recv_from(set_.sock(1), buf.data(), kCap, nullptr), 4);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 4), "next");
}

TEST_F(UdpTest, EmptyDatagramIsReportedAndReadsAsZero) {
  const uint8_t none[1] = {0};
  SendToOne(none, 0);
  EXPECT_EQ(set_.Wait(2, 2000), 1);
  uint8_t buf[16];
  pf::SockAddrIn from;
  EXPECT_EQ(pf::ops().recv_from(set_.sock(1), buf, sizeof buf, &from), 0);
  EXPECT_EQ(pf::NetToHost16(from.port_be), set_.port(0));
}

TEST_F(UdpTest, ReadOnEmptySocketFailsAtOnceWithWouldBlock) {
  // select_read made the socket non-blocking.
  pf::SocketHandle s = set_.sock(1);
  auto [n, err] = Bounded<std::pair<int, int32_t>>(
      [s] {
        uint8_t buf[64];
        pf::SetLastSocketError(0);
        int r = pf::ops().recv_from(s, buf, sizeof buf, nullptr);
        return std::make_pair(r, pf::LastSocketError());
      },
      [this] {
        const uint8_t x = 1;
        pf::ops().send_to(set_.sock(0), &x, 1, Loopback(set_.port(1)));
      });
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, pf::kWsaEwouldblock);
}

TEST_F(UdpTest, OversizedSendFailsWithMsgSize) {
  std::vector<uint8_t> big(70000, 1);
  pf::SetLastSocketError(0);
  EXPECT_EQ(pf::ops().send_to(set_.sock(0), big.data(), static_cast<uint32_t>(big.size()),
                              Loopback(set_.port(1))),
            -1);
  EXPECT_EQ(pf::LastSocketError(), pf::kWsaEmsgsize);
}

// ---------------------------------------------------------------------------
// Net events: the wait on the sockets' read readiness

class NetEventsTest : public WinsockTest {
 protected:
  void SetUp() override {
    WinsockTest::SetUp();
    ASSERT_TRUE(set_.Open(ports_, 3));
  }
  int Wait(uint32_t timeout_ms = 20) const { return set_.Wait(3, timeout_ms); }

  PortBlock ports_;
  SocketSet set_;
};

TEST_F(NetEventsTest, NothingPendingTimesOut) { EXPECT_EQ(Wait(), pf::kWaitTimeout); }

TEST_F(NetEventsTest, LowestSignalledIndexWinsUntilItIsResetAndRead) {
  // Socket 2's datagram arrives first; the index decides, not the arrival.
  ASSERT_TRUE(set_.Send(2, {2}));
  ASSERT_TRUE(set_.Send(1, {1}));
  EXPECT_EQ(Wait(), 1);
  EXPECT_EQ(Wait(), 1) << "a wait does not consume the signal";
  EXPECT_EQ(set_.ResetAndRecv(1), 1);
  EXPECT_EQ(Wait(), 2);
  EXPECT_EQ(set_.ResetAndRecv(2), 1);
  EXPECT_EQ(Wait(), pf::kWaitTimeout);
}

// The receive thread resets the event before each read; a datagram still
// queued after the read must signal the event again, or it would wait there
// until the next one comes.
TEST_F(NetEventsTest, DatagramsLeftAfterAReadSignalAgain) {
  ASSERT_TRUE(set_.Send(1, {1}));
  ASSERT_TRUE(set_.Send(1, {1, 1}));
  ASSERT_TRUE(set_.Send(1, {1, 1, 1}));
  for (int len = 1; len <= 3; ++len) {
    EXPECT_EQ(Wait(2000), 1) << "before datagram " << len;
    EXPECT_EQ(set_.ResetAndRecv(1), len);
  }
  EXPECT_EQ(Wait(), pf::kWaitTimeout);
}

TEST_F(NetEventsTest, ManualSetFromAnotherThreadWakesALongWait) {
  std::atomic<int> result{99};
  std::thread waiter([&] { result = Wait(10000); });  // a lost wake ends the join after 10 s
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pf::ops().set_net_event(set_.event(1)), 0);
  waiter.join();
  EXPECT_EQ(result.load(), 1);
}

TEST_F(NetEventsTest, ManualSetStaysUntilReset) {
  ASSERT_EQ(pf::ops().set_net_event(set_.event(0)), 0);
  EXPECT_EQ(Wait(), 0);
  EXPECT_EQ(Wait(), 0);  // manual reset: a wait does not consume it
  ASSERT_EQ(pf::ops().reset_net_event(set_.event(0)), 0);
  EXPECT_EQ(Wait(), pf::kWaitTimeout);

  // Set twice and reset before anyone waits leaves nothing behind either.
  ASSERT_EQ(pf::ops().set_net_event(set_.event(1)), 0);
  ASSERT_EQ(pf::ops().set_net_event(set_.event(1)), 0);
  ASSERT_EQ(pf::ops().reset_net_event(set_.event(1)), 0);
  EXPECT_EQ(Wait(), pf::kWaitTimeout);
}

TEST_F(NetEventsTest, ManualSetAndReadableSocketGiveTheLowestIndex) {
  // A readable socket below a manually set event is reported first...
  ASSERT_TRUE(set_.Send(1, {1}));
  ASSERT_EQ(pf::ops().set_net_event(set_.event(2)), 0);
  EXPECT_EQ(Wait(), 1);
  // ...and a manually set event below a readable socket likewise.
  ASSERT_EQ(pf::ops().set_net_event(set_.event(0)), 0);
  EXPECT_EQ(Wait(), 0);
  ASSERT_EQ(pf::ops().reset_net_event(set_.event(0)), 0);
  EXPECT_EQ(set_.ResetAndRecv(1), 1);
  EXPECT_EQ(Wait(), 2);
  ASSERT_EQ(pf::ops().reset_net_event(set_.event(2)), 0);
  EXPECT_EQ(Wait(), pf::kWaitTimeout);
}

TEST_F(NetEventsTest, WaitOnAClosedSocketsEventStillTimesOut) {
  ASSERT_EQ(set_.CloseSocket(1), 0);
  pf::NetEvent* wake = set_.event(0);
  int r = Bounded<int>([this] { return Wait(50); }, [wake] { pf::ops().set_net_event(wake); });
  EXPECT_EQ(r, pf::kWaitTimeout);
}

TEST_F(NetEventsTest, CountOfZeroOrAbove64Fails) {
  std::array<pf::NetEvent*, 65> many;
  many.fill(set_.event(0));
  for (uint32_t count : {0u, 65u}) {
    pf::SetLastSocketError(0);
    EXPECT_EQ(pf::ops().wait_net_events(many.data(), count, 20), pf::kWaitFailed) << count;
    EXPECT_EQ(pf::LastSocketError(), pf::kWsaEinval) << count;
  }
}

TEST_F(WinsockTest, SixtyFourSocketsAreWatched) {
  PortBlock ports(64);
  SocketSet set;
  ASSERT_TRUE(set.Open(ports, 64));
  EXPECT_EQ(set.Wait(64, 20), pf::kWaitTimeout);
  ASSERT_TRUE(set.Send(63, {63}));
  EXPECT_EQ(set.Wait(64, 2000), 63);
  ASSERT_TRUE(set.Send(37, {37}));
  EXPECT_EQ(set.Wait(64, 2000), 37);
  EXPECT_EQ(set.ResetAndRecv(37), 1);
  EXPECT_EQ(set.Wait(64, 2000), 63);
  ASSERT_EQ(pf::ops().set_net_event(set.event(0)), 0);
  EXPECT_EQ(set.Wait(64, 2000), 0);
}

// ---------------------------------------------------------------------------
// Threads, ticks, names

struct ThreadProbe {
  std::atomic<uint32_t> id{0};
  std::atomic<bool> may_end{false};
  std::atomic<bool> ended{false};
};

TEST(Win32Threads, StartRunsTheFunctionAndCloseWaitsForItsEnd) {
  ThreadProbe probe;
  pf::ThreadHandle t = pf::ops().start_thread(
      [](void* p) {
        auto* me = static_cast<ThreadProbe*>(p);
        me->id = pf::CurrentThreadId();
        for (int i = 0; i < 1000 && !me->may_end; ++i) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(20ms);
        me->ended = true;
      },
      &probe);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 1000 && probe.id == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_NE(probe.id.load(), 0u);
  EXPECT_NE(probe.id.load(), pf::CurrentThreadId());
  EXPECT_EQ(pf::CurrentThreadId(), GetCurrentThreadId());
  probe.may_end = true;
  EXPECT_EQ(pf::ops().close_thread(t), 0);
  EXPECT_TRUE(probe.ended) << "close returned before the thread had left";
}

TEST(Win32Ticks, TickCountIsGetTickCount) {
  const uint32_t a = GetTickCount();
  const uint32_t t = pf::TickCount();
  const uint32_t b = GetTickCount();
  EXPECT_GE(static_cast<int32_t>(t - a), 0);
  EXPECT_GE(static_cast<int32_t>(b - t), 0);
}

TEST(Win32Resolve, DottedAddressAndLocalNameResolveUnknownNameFails) {
  const struct {
    const char* host;
    bool ok;
    const char* text;
  } kCases[] = {
      {"127.0.0.1", true, "127.0.0.1"},
      {"localhost", true, "127.0.0.1"},
      // inet_addr's "no address" value, which is also this valid address.
      {"255.255.255.255", true, "255.255.255.255"},
      {"no.such.host.invalid", false, ""},
  };
  ASSERT_EQ(pf::ops().socket_startup(), 0);
  for (const auto& c : kCases) {
    pf::SockAddrIn a;
    a.addr_be = 0xDEADBEEF;
    EXPECT_EQ(pf::ops().resolve_ipv4(c.host, &a.addr_be), c.ok) << c.host;
    if (c.ok) {
      EXPECT_EQ(pf::AddrToText(a), c.text) << c.host;
    }
  }
  pf::ops().socket_cleanup();
}

// ---------------------------------------------------------------------------
// Files

class FilesTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return dir_.path() + "/" + name; }
  static std::string ReadAll(const std::string& path) {
    std::vector<uint8_t> out;
    if (pf::DefaultOps().read_file(path.c_str(), out) != 0) return "<unreadable>";
    return std::string(out.begin(), out.end());
  }
  static bool WriteText(pf::FileHandle f, const std::string& s) {
    return pf::ops().write_file(f, s.data(), static_cast<uint32_t>(s.size())) == 0;
  }

  blockwire::testing::TempDir dir_{"blockwire-win32-"};
};

TEST_F(FilesTest, ReadFileGivesTheBytesUnchangedOrFails) {
  std::vector<uint8_t> out = {9, 9, 9};
  EXPECT_EQ(pf::ops().read_file(File("missing.ini").c_str(), out), -1);
  EXPECT_EQ(pf::ops().read_file(dir_.path().c_str(), out), -1);  // a directory

  // Binary: no CR LF translation, no end at 1A or 00.
  const std::string bytes("a\0b\xFF\r\n\n\x1A\xC0z", 10);
  pf::FileHandle f = pf::ops().open_append(File("Net.ini").c_str());
  ASSERT_NE(f, pf::kInvalidFile);
  ASSERT_TRUE(WriteText(f, bytes));
  ASSERT_EQ(pf::ops().close_file(f), 0);
  out = std::vector<uint8_t>(20, 9);  // longer than the file: must not linger
  ASSERT_EQ(pf::ops().read_file(File("Net.ini").c_str(), out), 0);
  EXPECT_EQ(Hex(std::string(out.begin(), out.end())), Hex(bytes));

  f = pf::ops().open_append(File("empty").c_str());
  ASSERT_NE(f, pf::kInvalidFile);
  ASSERT_EQ(pf::ops().close_file(f), 0);
  ASSERT_EQ(pf::ops().read_file(File("empty").c_str(), out), 0);
  EXPECT_TRUE(out.empty());
}

TEST_F(FilesTest, OpenAppendCreatesAndAppends) {
  const std::string path = File("LogS.txt");
  pf::FileHandle f = pf::ops().open_append(path.c_str());
  ASSERT_NE(f, pf::kInvalidFile);
  ASSERT_TRUE(WriteText(f, "first\r\n"));
  ASSERT_EQ(pf::ops().close_file(f), 0);

  f = pf::ops().open_append(path.c_str());
  ASSERT_NE(f, pf::kInvalidFile);
  ASSERT_TRUE(WriteText(f, "second\r\n"));
  ASSERT_EQ(pf::ops().close_file(f), 0);
  EXPECT_EQ(ReadAll(path), "first\r\nsecond\r\n");
}

// A log open in one Node (or another process) does not lock the others out:
// a second append handle and a whole-file read both work meanwhile.
TEST_F(FilesTest, OpenLogIsSharedForAppendAndRead) {
  const std::string path = File("LogC.txt");
  pf::FileHandle a = pf::ops().open_append(path.c_str());
  pf::FileHandle b = pf::ops().open_append(path.c_str());
  ASSERT_NE(a, pf::kInvalidFile);
  ASSERT_NE(b, pf::kInvalidFile);
  EXPECT_TRUE(WriteText(a, "aa"));
  EXPECT_TRUE(WriteText(b, "bbb"));
  EXPECT_TRUE(WriteText(a, "c"));
  EXPECT_EQ(ReadAll(path), "aabbbc");
  EXPECT_EQ(pf::ops().close_file(a), 0);
  EXPECT_EQ(pf::ops().close_file(b), 0);
  EXPECT_EQ(ReadAll(path), "aabbbc");
}

TEST_F(FilesTest, OpenAppendInMissingDirectoryFailsWithPathNotFound) {
  pf::SetLastSystemError(0);
  EXPECT_EQ(pf::ops().open_append(File("no/such/dir/log.txt").c_str()), pf::kInvalidFile);
  EXPECT_EQ(pf::LastSystemError(), static_cast<int32_t>(ERROR_PATH_NOT_FOUND));
}

}  // namespace
}  // namespace blockwire

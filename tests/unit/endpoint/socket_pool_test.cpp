// UDP socket pool: the ports and ranges it binds, the chain of failure lines
// each way of failing writes (innermost first), what closing releases after
// a start that stopped half-way, and SockAddr's 16 bytes. Real loopback
// sockets on a port block of our own; failures come from the platform table,
// wrapped around the real calls so that nothing is leaked.
#include "endpoint/socket_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "error_entry.h"
#include "platform/platform.h"
#include "support/context.h"
#include "support/log.h"
#include "test_ports.h"
#include "test_socket.h"

namespace blockwire {
namespace {

using platform::NetEvent;
using platform::SocketHandle;

using testing::ErrorEntry;
using testing::Hex;

// Returns an empty string for n = 0. The tests below use it to build the long run of identical
// bind entries that a start logs when it tries port after port.
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The chain a start writes when a socket ends up without a port, innermost line first. A failed
// socket creation ends in the same three lines, so only the entry before them tells the two apart.
const std::string kNoPortLeft = "InitSocketNum\r\nInitSocket\r\nInitWinSock2\r\n";

// The port a socket of the pool is really bound to.
using blockwire::testing::BoundPort;

// A plain loopback socket outside the library, to hold a port or to send.
using PlainSocket = blockwire::testing::RawUdpSocket;

// State of the platform hooks below. Pool tests run on one thread and the
// pool makes no threads, so plain globals do.
struct Hooks {
  // Any nonzero value is returned by HookStartup as it stands, and the real startup is then not
  // called.
  int32_t startup_error = 0;
  int cleanups = 0;
  // Counts every request, failed ones included, so it also tells how many sockets a start tried to
  // make.
  int socket_calls = 0;
  int fail_socket_at = 0;  // 1-based use that fails; 0 never
  int event_calls = 0;
  int fail_event_at = 0;
  int select_calls = 0;
  int fail_select_at = 0;
  std::vector<uint16_t> bind_ports;      // every port a bind was asked for
  // Changes only where the real bind goes. bind_ports still records the port asked for, so a test
  // can check ports it doesn't own.
  std::map<uint16_t, uint16_t> remap;    // asked port -> port really bound
  std::vector<NetEvent*> closed_events;  // in call order
  std::vector<SocketHandle> closed_sockets;
  NetEvent* fail_close_event = nullptr;
  SocketHandle fail_close_socket = platform::kInvalidSocket;
};
Hooks g_hooks;
// Taken from DefaultOps and not from the live table. SetUp puts the hooks into the live table, and
// a hook that called through it would call itself.
const platform::Ops kReal = platform::DefaultOps();

// The startup error travels as the return value, while the other hooks leave theirs in the last
// socket error.
int32_t HookStartup() {
  return g_hooks.startup_error != 0 ? g_hooks.startup_error : kReal.socket_startup();
}

void HookCleanup() {
  ++g_hooks.cleanups;
  kReal.socket_cleanup();
}

SocketHandle HookSocket() {
  // The counter goes up before the comparison, so the first call is number 1 and a fail_socket_at
  // of 0 can't match. With 2, the first socket is real and the second fails.
  if (++g_hooks.socket_calls == g_hooks.fail_socket_at) {
    // The error code has to be set along with the failing return, because the expected log entry
    // carries it.
    platform::SetLastSocketError(platform::kWsaEmfile);
    return platform::kInvalidSocket;
  }
  return kReal.udp_socket();
}

NetEvent* HookCreateEvent() {
  if (++g_hooks.event_calls == g_hooks.fail_event_at) {
    platform::SetLastSocketError(platform::kWsaEnobufs);
    return nullptr;
  }
  return kReal.create_net_event();
}

int HookSelect(SocketHandle s, NetEvent* e) {
  if (++g_hooks.select_calls == g_hooks.fail_select_at) {
    platform::SetLastSocketError(platform::kWsaEnobufs);
    return -1;
  }
  return kReal.select_read(s, e);
}

int HookBind(SocketHandle s, const platform::SockAddrIn& a) {
  uint16_t port = platform::NetToHost16(a.port_be);
  // Recorded before the real bind runs, so refused ports are in the list too and its length is the
  // number of tries.
  g_hooks.bind_ports.push_back(port);
  platform::SockAddrIn real = a;
  auto it = g_hooks.remap.find(port);
  if (it != g_hooks.remap.end()) real.port_be = platform::HostToNet16(it->second);
  return kReal.bind(s, real);
}

// The closes really happen (no descriptor leaks); the failure is reported on top.
int HookCloseEvent(NetEvent* e) {
  g_hooks.closed_events.push_back(e);
  // Compared before the real close, after which the pointer no longer refers to a live event.
  bool fail = e == g_hooks.fail_close_event;
  kReal.close_net_event(e);
  if (!fail) return 0;
  // Set after the real close, so that nothing in that call can overwrite the code the pool is
  // meant to log.
  platform::SetLastSocketError(platform::kWsaEinval);
  return -1;
}

int HookCloseSocket(SocketHandle s) {
  g_hooks.closed_sockets.push_back(s);
  bool fail = s == g_hooks.fail_close_socket;
  kReal.close_socket(s);
  if (!fail) return 0;
  platform::SetLastSocketError(platform::kWsaEnotsock);
  return -1;
}

class SocketPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_hooks = Hooks{};
    platform::Ops& o = platform::ops();
    o.socket_startup = HookStartup;
    o.socket_cleanup = HookCleanup;
    o.udp_socket = HookSocket;
    o.create_net_event = HookCreateEvent;
    o.select_read = HookSelect;
    o.bind = HookBind;
    o.close_net_event = HookCloseEvent;
    o.close_socket = HookCloseSocket;
    sink_ = std::make_shared<MemoryLogSink>();
    ctx_.log.OpenSink(sink_);
  }
  void TearDown() override {
    pool_.Close();
    platform::ops() = platform::DefaultOps();
    ctx_.log.CloseLog();
  }

  std::string Logged() const { return sink_->Bytes(); }
  // Ports are counted from the start of this test's block, so P(1) is the port a pool started at
  // P() tries second.
  uint16_t P(uint16_t i = 0) const { return ports_.port(i); }

  Context ctx_;
  std::shared_ptr<MemoryLogSink> sink_;
  blockwire::testing::PortBlock ports_;
  // Declared after ctx_, which it is constructed with, so it's also destroyed before it.
  SocketPool pool_{ctx_};
};

TEST_F(SocketPoolTest, FreePortsGiveConsecutiveSocketsInOneRange) {
  ASSERT_EQ(ctx_.stage(), kStageDown);
  ASSERT_EQ(pool_.Open("127.0.0.1", P(), 3), 1);
  EXPECT_EQ(ctx_.stage(), kStagePoolOpen);
  EXPECT_EQ(pool_.SocketCount, 3);
  EXPECT_EQ(pool_.LocalHostName, "127.0.0.1");
  ASSERT_EQ(pool_.Sockets.size(), 3u);
  ASSERT_EQ(pool_.Events.size(), 3u);
  for (uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(BoundPort(pool_.Sockets[i]), P(i)) << "socket " << i;
    EXPECT_NE(pool_.Events[i], nullptr);
  }
  EXPECT_EQ(pool_.PortRanges, (std::vector<TPortRange>{{P(), 3}}));
  EXPECT_EQ(g_hooks.bind_ports, (std::vector<uint16_t>{P(0), P(1), P(2)}));
  EXPECT_EQ(Logged(), "");

  ASSERT_EQ(pool_.Close(), 1);
  EXPECT_EQ(ctx_.stage(), kStageDown);
  EXPECT_TRUE(pool_.Sockets.empty());
  EXPECT_TRUE(pool_.Events.empty());
  EXPECT_TRUE(pool_.PortRanges.empty());
  EXPECT_EQ(pool_.LocalHostName, "");
  EXPECT_EQ(g_hooks.closed_sockets.size(), 3u);
  EXPECT_EQ(g_hooks.closed_events.size(), 3u);

  // Closing released the ports: the pool opens on them again.
  ASSERT_EQ(pool_.Open("127.0.0.1", P(), 3), 1);
  EXPECT_EQ(pool_.PortRanges, (std::vector<TPortRange>{{P(), 3}}));
  EXPECT_EQ(Logged(), "");
}

TEST_F(SocketPoolTest, DatagramToAPortIsReadOnThatPortsSocket) {
  ASSERT_EQ(pool_.Open("127.0.0.1", P(), 3), 1);
  PlainSocket sender;
  ASSERT_TRUE(sender.Bind(P(8)));
  ASSERT_TRUE(sender.SendTo(P(2), "ping-2"));

  EXPECT_EQ(platform::ops().wait_net_events(pool_.Events.data(), 3, 5000), 2);
  char buf[64];
  platform::SockAddrIn from;
  // The sockets are non-blocking once their events are attached.
  EXPECT_EQ(platform::ops().recv_from(pool_.Sockets[0], buf, sizeof buf, &from), -1);
  EXPECT_EQ(platform::ops().recv_from(pool_.Sockets[1], buf, sizeof buf, &from), -1);
  int n = platform::ops().recv_from(pool_.Sockets[2], buf, sizeof buf, &from);
  ASSERT_EQ(n, 6);
  EXPECT_EQ(std::string(buf, 6), "ping-2");
  EXPECT_EQ(platform::NetToHost16(from.port_be), P(8));
  EXPECT_EQ(platform::AddrToText(from), "127.0.0.1");
}

TEST_F(SocketPoolTest, BusyPortIsSkippedAndStartsANewRange) {
  PlainSocket other_program;
  ASSERT_TRUE(other_program.Bind(P(1)));

  ASSERT_EQ(pool_.Open("127.0.0.1", P(), 3), 1);
  EXPECT_EQ(BoundPort(pool_.Sockets[0]), P(0));
  EXPECT_EQ(BoundPort(pool_.Sockets[1]), P(2));
  EXPECT_EQ(BoundPort(pool_.Sockets[2]), P(3));
  EXPECT_EQ(pool_.PortRanges, (std::vector<TPortRange>{{P(0), 1}, {P(2), 2}}));

  // Exactly one entry: "bind", WSAEADDRINUSE (10048) as raw bytes, its text.
  const std::string log = Logged();
  EXPECT_EQ(Hex(log.substr(0, 8)), "62 69 6E 64 40 27 00 00");
  EXPECT_EQ(Hex(log), Hex(ErrorEntry("bind", platform::kWsaEaddrinuse)));
#ifdef _WIN32
  // Windows has a text for 10048; wine's message table (wine 8) has none.
  std::string text;
  if (!platform::ErrorText(platform::kWsaEaddrinuse, text))
    GTEST_SKIP() << "this system has no message text for 10048";
#endif
  EXPECT_GT(log.size(), 8u) << "the entry carries the system's text";
}

// Ports from 2980 up lie outside every test's port block, so the binds the
// pool asks for there are carried out on ports of our own block.
TEST_F(SocketPoolTest, PortLimitEndsTheStart) {
  struct Case {
    const char* name;
    uint16_t first_port;
    uint16_t count;
    int result;
    std::vector<uint16_t> binds;
    std::vector<TPortRange> ranges;
    uint16_t sockets_made;
  };
  const Case cases[] = {
      {"last two ports for three sockets", 2998, 3, -1, {2998, 2999}, {{2998, 2}}, 3},
      {"the last port alone", 2999, 1, 1, {2999}, {{2999, 1}}, 1},
      {"first port at the limit", 3000, 3, -1, {}, {}, 1},
      {"first port far above", 65535, 2, -1, {}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_hooks = Hooks{};
    g_hooks.remap = {{2998, P(0)}, {2999, P(1)}};
    sink_->Clear();
    ASSERT_EQ(ctx_.stage(), kStageDown);

    EXPECT_EQ(pool_.Open("127.0.0.1", c.first_port, c.count), c.result);
    EXPECT_EQ(g_hooks.bind_ports, c.binds);
    EXPECT_EQ(pool_.PortRanges, c.ranges);
    EXPECT_EQ(g_hooks.socket_calls, c.sockets_made);
    EXPECT_EQ(Logged(), c.result == 1 ? "" : kNoPortLeft);
    // A failed start leaves the stage at 1 for the stop sequence to close.
    EXPECT_EQ(ctx_.stage(), kStagePoolOpen);
    EXPECT_EQ(pool_.Close(), 1);
    EXPECT_EQ(g_hooks.closed_sockets.size(), c.sockets_made);
  }
}

TEST_F(SocketPoolTest, AddressOfAnotherMachineFailsEveryBindUpToTheLimit) {
  std::ifstream sysctl("/proc/sys/net/ipv4/ip_nonlocal_bind");
  int nonlocal = 0;
  if (sysctl >> nonlocal && nonlocal != 0) GTEST_SKIP() << "this host allows non-local binds";
  // Wine lets a socket bind an address of no interface here, as Linux does
  // with that switch on.
  if (PlainSocket probe; probe.Bind(0, 0xC0000201))  // 192.0.2.1
    GTEST_SKIP() << "this host allows non-local binds";

  // 192.0.2.1 is a documentation address that no interface here holds.
  EXPECT_EQ(pool_.Open("192.0.2.1", P(), 2), -1);
  const size_t tries = 3000u - P();
  EXPECT_EQ(g_hooks.bind_ports.size(), tries);
  EXPECT_EQ(g_hooks.bind_ports.back(), 2999);
  EXPECT_EQ(Logged(), Repeat(ErrorEntry("bind", platform::kWsaEaddrnotavail), tries) + kNoPortLeft);
  EXPECT_TRUE(pool_.PortRanges.empty());
}

TEST_F(SocketPoolTest, SocketLayerThatDoesNotStartFailsTheStart) {
  constexpr int32_t kWsaSysNotReady = 10091;
  g_hooks.startup_error = kWsaSysNotReady;
  EXPECT_EQ(pool_.Open("127.0.0.1", P(), 2), -1);
  EXPECT_EQ(Hex(Logged()), Hex(ErrorEntry("WSAStartup", kWsaSysNotReady) + "InitWinSock2\r\n"));
  EXPECT_EQ(g_hooks.socket_calls, 0);
  EXPECT_EQ(ctx_.stage(), kStagePoolOpen);

  sink_->Clear();
  EXPECT_EQ(pool_.Close(), 1);
  EXPECT_EQ(Logged(), "");
  EXPECT_EQ(g_hooks.cleanups, 0) << "only a socket layer that started is cleaned up";

  g_hooks.startup_error = 0;
  ASSERT_EQ(pool_.Open("127.0.0.1", P(), 2), 1);
  EXPECT_EQ(pool_.Close(), 1);
  EXPECT_EQ(g_hooks.cleanups, 1);
}

TEST_F(SocketPoolTest, UnresolvableHostFailsBeforeAnySocket) {
  EXPECT_EQ(pool_.Open("nosuchhost.invalid", P(), 3), -1);
  EXPECT_EQ(Logged(), "SockAddr\r\nInitSocket\r\nInitWinSock2\r\n");
  EXPECT_EQ(g_hooks.socket_calls, 0);
  EXPECT_EQ(g_hooks.event_calls, 0);
  EXPECT_EQ(pool_.Sockets, std::vector<SocketHandle>(3, platform::kInvalidSocket));
  EXPECT_EQ(pool_.Events, std::vector<NetEvent*>(3, nullptr));

  sink_->Clear();
  EXPECT_EQ(pool_.Close(), 1);
  EXPECT_EQ(Logged(), "");
  EXPECT_TRUE(g_hooks.closed_sockets.empty());
  EXPECT_TRUE(g_hooks.closed_events.empty());
}

TEST_F(SocketPoolTest, SecondStartWhileOpenIsRefusedAndLeavesThePoolAlone) {
  ASSERT_EQ(pool_.Open("127.0.0.1", P(), 2), 1);
  const auto sockets = pool_.Sockets;
  const auto events = pool_.Events;
  const auto ranges = pool_.PortRanges;

  EXPECT_EQ(pool_.Open("127.0.0.2", P(5), 4), -1);
  EXPECT_EQ(Logged(), "InitWinSock2\r\n");
  EXPECT_EQ(ctx_.stage(), kStagePoolOpen);
  EXPECT_EQ(pool_.SocketCount, 2);
  EXPECT_EQ(pool_.LocalHostName, "127.0.0.1");
  EXPECT_EQ(pool_.Sockets, sockets);
  EXPECT_EQ(pool_.Events, events);
  EXPECT_EQ(pool_.PortRanges, ranges);
  EXPECT_EQ(g_hooks.socket_calls, 2);
  EXPECT_TRUE(g_hooks.closed_sockets.empty());

  // Still working: a datagram to socket 1 arrives there.
  PlainSocket sender;
  ASSERT_TRUE(sender.SendTo(P(1), "x"));
  EXPECT_EQ(platform::ops().wait_net_events(pool_.Events.data(), 2, 5000), 1);
}

TEST_F(SocketPoolTest, StartRefusedAtAnyStageButZero) {
  for (uint16_t stage : {1, 4, 21}) {
    SCOPED_TRACE(stage);
    sink_->Clear();
    ctx_.set_stage(stage);
    EXPECT_EQ(pool_.Open("127.0.0.1", P(), 1), -1);
    EXPECT_EQ(ctx_.stage(), stage);
    EXPECT_EQ(Logged(), "InitWinSock2\r\n");
    EXPECT_EQ(g_hooks.socket_calls, 0);
    EXPECT_TRUE(pool_.Sockets.empty());
  }
  ctx_.set_stage(kStageDown);
}

TEST_F(SocketPoolTest, SocketCreationFailureAndTheCloseAfterIt) {
  g_hooks.fail_socket_at = 2;
  EXPECT_EQ(pool_.Open("127.0.0.1", P(), 3), -1);
  EXPECT_EQ(Hex(Logged()), Hex(ErrorEntry("socket", platform::kWsaEmfile) + kNoPortLeft));
  ASSERT_EQ(pool_.Sockets.size(), 3u);
  EXPECT_NE(pool_.Sockets[0], platform::kInvalidSocket);
  EXPECT_EQ(pool_.Sockets[1], platform::kInvalidSocket);
  EXPECT_EQ(pool_.Sockets[2], platform::kInvalidSocket);
  EXPECT_NE(pool_.Events[0], nullptr);
  EXPECT_NE(pool_.Events[1], nullptr);
  EXPECT_EQ(pool_.Events[2], nullptr);
  EXPECT_EQ(pool_.PortRanges, (std::vector<TPortRange>{{P(), 1}}));
  EXPECT_EQ(g_hooks.bind_ports, (std::vector<uint16_t>{P()}));
  EXPECT_EQ(ctx_.stage(), kStagePoolOpen);

  const std::vector<NetEvent*> made_events{pool_.Events[0], pool_.Events[1]};
  const std::vector<SocketHandle> made_sockets{pool_.Sockets[0]};
  sink_->Clear();
  EXPECT_EQ(pool_.Close(), 1);
  EXPECT_EQ(g_hooks.closed_events, made_events);
  EXPECT_EQ(g_hooks.closed_sockets, made_sockets);
  EXPECT_EQ(Logged(), "");
  EXPECT_EQ(ctx_.stage(), kStageDown);
}

TEST_F(SocketPoolTest, EventCreationFailureStopsBeforeThatSocket) {
  g_hooks.fail_event_at = 2;
  EXPECT_EQ(pool_.Open("127.0.0.1", P(), 3), -1);
  EXPECT_EQ(Hex(Logged()), Hex(ErrorEntry("WSACreateEvent", platform::kWsaEnobufs) +
                               "InitSocket\r\nInitWinSock2\r\n"));
  EXPECT_EQ(g_hooks.socket_calls, 1);
  EXPECT_NE(pool_.Events[0], nullptr);
  EXPECT_EQ(pool_.Events[1], nullptr);
  EXPECT_EQ(pool_.Sockets[1], platform::kInvalidSocket);

  sink_->Clear();
  EXPECT_EQ(pool_.Close(), 1);
  EXPECT_EQ(g_hooks.closed_events.size(), 1u);
  EXPECT_EQ(g_hooks.closed_sockets.size(), 1u);
  EXPECT_EQ(Logged(), "");
}

// A bound socket whose event cannot be attached cannot be bound again, so
// every later port fails for it until the limit.
TEST_F(SocketPoolTest, EventSelectFailureLeadsToBindFailuresUpToTheLimit) {
  g_hooks.fail_select_at = 1;
  EXPECT_EQ(pool_.Open("127.0.0.1", P(), 2), -1);
  const size_t rebinds = 2999u - P();
  EXPECT_EQ(g_hooks.bind_ports.size(), rebinds + 1);
  EXPECT_EQ(Hex(Logged()),
            Hex(ErrorEntry("WSAEventSelect", platform::kWsaEnobufs) +
                Repeat(ErrorEntry("bind", platform::kWsaEinval), rebinds) + kNoPortLeft));
  EXPECT_EQ(g_hooks.socket_calls, 1) << "socket 1 is never tried";
}

TEST_F(SocketPoolTest, CloseFailuresAreLoggedAndClosingGoesOn) {
  struct Case {
    const char* name;
    int fail_event;   // index, or -1
    int fail_socket;  // index, or -1
    std::string log;
  };
  const Case cases[] = {
      {"socket", -1, 0, ErrorEntry("closesocket", platform::kWsaEnotsock) + "CloseWinSock2\r\n"},
      {"event", 1, -1, ErrorEntry("WSACloseEvent", platform::kWsaEinval) + "CloseWinSock2\r\n"},
      {"both", 2, 1,
       ErrorEntry("WSACloseEvent", platform::kWsaEinval) +
           ErrorEntry("closesocket", platform::kWsaEnotsock) + "CloseWinSock2\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_hooks = Hooks{};
    ASSERT_EQ(pool_.Open("127.0.0.1", P(), 3), 1);
    const auto sockets = pool_.Sockets;
    const auto events = pool_.Events;
    if (c.fail_event >= 0) g_hooks.fail_close_event = events[c.fail_event];
    if (c.fail_socket >= 0) g_hooks.fail_close_socket = sockets[c.fail_socket];
    sink_->Clear();

    EXPECT_EQ(pool_.Close(), -1);
    EXPECT_EQ(Hex(Logged()), Hex(c.log));
    EXPECT_EQ(g_hooks.closed_events, events);
    EXPECT_EQ(g_hooks.closed_sockets, sockets);
    EXPECT_TRUE(pool_.Sockets.empty());
    EXPECT_TRUE(pool_.PortRanges.empty());
    EXPECT_EQ(ctx_.stage(), kStageDown);
  }
}

TEST_F(SocketPoolTest, ClosingAPoolNeverOpenedWritesNothing) {
  EXPECT_EQ(pool_.Close(), 1);
  EXPECT_EQ(ctx_.stage(), kStageDown);
  EXPECT_EQ(Logged(), "");

  ASSERT_EQ(pool_.Open("127.0.0.1", P(), 1), 1);
  ASSERT_EQ(pool_.Close(), 1);
  EXPECT_EQ(pool_.Close(), 1) << "a second close finds nothing to close";
  EXPECT_EQ(g_hooks.closed_sockets.size(), 1u);
  EXPECT_EQ(Logged(), "");
}

// Copies the structure as it lies in memory, so the byte order of each field shows in the result.
std::string AddrBytes(const platform::SockAddrIn& a) {
  std::string s(sizeof a, '\0');
  std::memcpy(s.data(), &a, sizeof a);
  return s;
}

TEST(SockAddrTest, SixteenBytesOfTheSystemLayout) {
  Context ctx;
  auto sink = std::make_shared<MemoryLogSink>();
  ctx.log.OpenSink(sink);
  struct Case {
    const char* host;
    uint16_t port;
    int result;
    std::string hex;
  };
  const Case cases[] = {
      {"127.0.0.1", 2000, 1, "02 00 07 D0 7F 00 00 01 00 00 00 00 00 00 00 00"},
      {"10.20.30.40", 1, 1, "02 00 00 01 0A 14 1E 28 00 00 00 00 00 00 00 00"},
      {"localhost", 2999, 1, "02 00 0B B7 7F 00 00 01 00 00 00 00 00 00 00 00"},
      // No address: family and port stay, the address is 0.0.0.0.
      {"nosuchhost.invalid", 2000, -1, "02 00 07 D0 00 00 00 00 00 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    sink->Clear();
    platform::SockAddrIn a;
    a.family = 0xABAB;  // every field must be written
    a.port_be = 0xABAB;
    a.addr_be = 0xABABABAB;
    std::fill(std::begin(a.zero), std::end(a.zero), uint8_t{0xAB});
    EXPECT_EQ(SockAddr(ctx, c.host, c.port, a), c.result);
    EXPECT_EQ(a.family, platform::kAfInet);
    EXPECT_EQ(Hex(AddrBytes(a)), c.hex);
    EXPECT_EQ(sink->Bytes(), c.result == 1 ? "" : "SockAddr\r\n");
  }
}

}  // namespace
}  // namespace blockwire

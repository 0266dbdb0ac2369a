// Tests of the POSIX platform layer: errno to Windows Sockets numbers and their
// texts, loopback UDP sockets, the wait on up to 64 socket events, the
// overridable ops table, the tick count, thread ids and files.
//
// Everything that could block forever if the code under test were wrong runs
// under a bounded wait that unblocks it and fails the test instead of hanging.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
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

// Waits (bounded) until the system has queued a datagram on the socket, using
// poll directly so that the wait under test is not its own oracle.
bool Arrived(pf::SocketHandle s) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) == 1;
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
  pf::NetEvent* const* events() const { return events_.data(); }
  uint16_t port(size_t i) const { return ports_->port(static_cast<uint16_t>(i)); }

  // Sends from the unbound sender to socket j and waits until it is queued.
  bool Send(size_t j, const std::vector<uint8_t>& data) {
    return pf::ops().send_to(sender_, data.data(), static_cast<uint32_t>(data.size()),
                             Loopback(port(j))) == static_cast<int>(data.size()) &&
           Arrived(socks_[j]);
  }

  // Reads one datagram from socket i; its length, or -1.
  int Recv(size_t i) {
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

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = std::filesystem::temp_directory_path() / "blockwire-platform-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  bool ok() const { return !path_.empty(); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path) {
  std::vector<uint8_t> out;
  if (pf::DefaultOps().read_file(path.c_str(), out) != 0) return "<unreadable>";
  return std::string(out.begin(), out.end());
}

bool WriteText(pf::FileHandle f, const std::string& s) {
  return pf::ops().write_file(f, s.data(), static_cast<uint32_t>(s.size())) == 0;
}

// ---------------------------------------------------------------------------
// Error codes

TEST(SocketErrorFromErrno, MapsEveryKnownErrnoAndOffsetsTheRest) {
  const struct {
    int e;
    int32_t wsa;
    const char* name;
  } kCases[] = {
      {EADDRINUSE, 10048, "EADDRINUSE"},
      {EADDRNOTAVAIL, 10049, "EADDRNOTAVAIL"},
      {EACCES, 10013, "EACCES"},
      {ECONNREFUSED, 10061, "ECONNREFUSED"},
      {EMSGSIZE, 10040, "EMSGSIZE"},
      {EWOULDBLOCK, 10035, "EWOULDBLOCK"},
      {EAGAIN, 10035, "EAGAIN"},
      {EINVAL, 10022, "EINVAL"},
      {EBADF, 10038, "EBADF"},
      {ENOTSOCK, 10038, "ENOTSOCK"},
      {ENETUNREACH, 10051, "ENETUNREACH"},
      {EHOSTUNREACH, 10065, "EHOSTUNREACH"},
      {EAFNOSUPPORT, 10047, "EAFNOSUPPORT"},
      {EINTR, 10004, "EINTR"},
      {ENOBUFS, 10055, "ENOBUFS"},
      {EMFILE, 10024, "EMFILE"},
      {ENOENT, 10000 + ENOENT, "ENOENT"},
      {EIO, 10000 + EIO, "EIO"},
      {EPERM, 10000 + EPERM, "EPERM"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(pf::SocketErrorFromErrno(c.e), c.wsa) << c.name << " (errno " << c.e << ")";
}

TEST(ErrorText, GivesTheTextOfTheErrnoBehindTheCodeEndingInCrLf) {
  const struct {
    int32_t code;
    int e;
  } kCases[] = {
      {10048, EADDRINUSE},
      {10049, EADDRNOTAVAIL},
      {10013, EACCES},
      {10061, ECONNREFUSED},
      {10040, EMSGSIZE},
      {10035, EWOULDBLOCK},
      {10022, EINVAL},
      {10038, ENOTSOCK},
      {10051, ENETUNREACH},
      {10065, EHOSTUNREACH},
      {10047, EAFNOSUPPORT},
      {10004, EINTR},
      {10055, ENOBUFS},
      {10024, EMFILE},
      // Plain system errors (LastSystemError) are errno values themselves.
      {ENOENT, ENOENT},
      {EACCES, EACCES},
  };
  for (const auto& c : kCases) {
    std::string text;
    ASSERT_TRUE(pf::ErrorText(c.code, text)) << c.code;
    EXPECT_EQ(text, std::string(strerror(c.e)) + "\r\n") << c.code;
    EXPECT_GT(text.size(), 2u) << c.code;
  }
}

TEST(ErrorText, CodeWithoutTextGivesFalse) {
  for (int32_t code : {99999, 14000, -1}) {
    std::string text;
    EXPECT_FALSE(pf::ErrorText(code, text)) << code << " gave \"" << text << "\"";
  }
}

TEST(LastSocketError, FailedBindOnBusyLoopbackPortLeaves10048) {
  PortBlock ports;
  pf::SocketHandle a = pf::ops().udp_socket();
  pf::SocketHandle b = pf::ops().udp_socket();
  ASSERT_NE(a, pf::kInvalidSocket);
  ASSERT_NE(b, pf::kInvalidSocket);
  ASSERT_EQ(pf::ops().bind(a, Loopback(ports.port(0))), 0);
  pf::SetLastSocketError(0);
  EXPECT_EQ(pf::ops().bind(b, Loopback(ports.port(0))), -1);
  EXPECT_EQ(pf::LastSocketError(), pf::kWsaEaddrinuse);
  pf::ops().close_socket(a);
  pf::ops().close_socket(b);
}

TEST(LastSocketError, IsKeptPerThread) {
  pf::SetLastSocketError(pf::kWsaEintr);
  int32_t other = 0;
  std::thread t([&] {
    pf::SocketHandle s = pf::ops().udp_socket();
    // Binding twice fails with EINVAL; the error belongs to this thread only.
    pf::ops().bind(s, Loopback(0));
    pf::ops().bind(s, Loopback(0));
    other = pf::LastSocketError();
    pf::ops().close_socket(s);
  });
  t.join();
  EXPECT_EQ(other, pf::kWsaEinval);
  EXPECT_EQ(pf::LastSocketError(), pf::kWsaEintr);
}

// ---------------------------------------------------------------------------
// UDP sockets

class UdpTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(set_.Open(ports_, 2)); }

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
  const std::vector<uint8_t> sent = Pattern(600, 0);  // includes 00 and FF bytes
  SendToOne(sent.data(), static_cast<uint32_t>(sent.size()));

  std::vector<uint8_t> buf(2048, 0xEE);
  pf::SockAddrIn from;
  from.zero[3] = 0x55;  // must be overwritten
  int n = pf::ops().recv_from(set_.sock(1), buf.data(), static_cast<uint32_t>(buf.size()), &from);
  ASSERT_EQ(n, 600);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), sent);
  EXPECT_EQ(from.family, pf::kAfInet);
  EXPECT_EQ(pf::NetToHost16(from.port_be), set_.port(0));
  EXPECT_EQ(pf::AddrToText(from), "127.0.0.1");
  for (uint8_t z : from.zero) EXPECT_EQ(z, 0);
}

TEST_F(UdpTest, OversizedDatagramReportsItsRealLengthAndStoresOnlyTheBuffer) {
  const std::vector<uint8_t> sent = Pattern(1500, 3);
  SendToOne(sent.data(), 1500);

  constexpr size_t kCap = 1024, kGuard = 64;
  std::vector<uint8_t> buf(kCap + kGuard, 0xA5);
  pf::SockAddrIn from;
  EXPECT_EQ(pf::ops().recv_from(set_.sock(1), buf.data(), kCap, &from), 1500);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + kCap),
            std::vector<uint8_t>(sent.begin(), sent.begin() + kCap));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + kCap, buf.end()),
            std::vector<uint8_t>(kGuard, 0xA5));
  EXPECT_EQ(pf::NetToHost16(from.port_be), set_.port(0));

  // The rest of the oversized datagram is gone; the next read is the next one.
  const uint8_t next[] = {'n', 'e', 'x', 't'};
  SendToOne(next, sizeof next);
  EXPECT_EQ(pf::ops().recv_from(set_.sock(1), buf.data(), kCap, nullptr), 4);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 4), "next");
}

TEST_F(UdpTest, EmptyDatagramIsReadyAndReportsZero) {
  const uint8_t none[1] = {0};
  SendToOne(none, 0);
  EXPECT_EQ(set_.Wait(2, 2000), 1);
  uint8_t buf[16];
  pf::SockAddrIn from;
  EXPECT_EQ(pf::ops().recv_from(set_.sock(1), buf, sizeof buf, &from), 0);
  EXPECT_EQ(pf::NetToHost16(from.port_be), set_.port(0));
}

TEST_F(UdpTest, ReadOnEmptySocketFailsAtOnceWithWouldBlock) {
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

class NetEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(set_.Open(ports_, 3)); }
  int Wait(uint32_t timeout_ms = 20) const { return set_.Wait(3, timeout_ms); }

  PortBlock ports_;
  SocketSet set_;
};

TEST_F(NetEventsTest, NothingPendingTimesOut) { EXPECT_EQ(Wait(), pf::kWaitTimeout); }

TEST_F(NetEventsTest, ReportsTheSocketHoldingADatagram) {
  ASSERT_TRUE(set_.Send(2, {1, 2, 3}));
  EXPECT_EQ(Wait(), 2);
}

TEST_F(NetEventsTest, ReportsTheLowestReadyIndexUntilItIsRead) {
  // Socket 2's datagram arrives first; the index decides, not the arrival.
  ASSERT_TRUE(set_.Send(2, {2}));
  ASSERT_TRUE(set_.Send(1, {1}));
  EXPECT_EQ(Wait(), 1);
  EXPECT_EQ(set_.Recv(1), 1);
  EXPECT_EQ(Wait(), 2);
  EXPECT_EQ(set_.Recv(2), 1);
  EXPECT_EQ(Wait(), pf::kWaitTimeout);
}

TEST_F(NetEventsTest, SocketStillHoldingADatagramIsReportedAgain) {
  ASSERT_TRUE(set_.Send(1, {1}));
  ASSERT_TRUE(set_.Send(1, {1, 1}));
  EXPECT_EQ(Wait(), 1);
  EXPECT_EQ(set_.Recv(1), 1);
  EXPECT_EQ(Wait(), 1);
  EXPECT_EQ(set_.Recv(1), 2);
  EXPECT_EQ(Wait(), pf::kWaitTimeout);
}

TEST_F(NetEventsTest, ManualSetFromAnotherThreadWakesALongWait) {
  int result = 0;
  std::thread waiter([&] { result = Wait(10000); });  // a lost wake ends the join after 10 s
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pf::ops().set_net_event(set_.event(0)), 0);
  waiter.join();
  EXPECT_EQ(result, 0);
}

TEST_F(NetEventsTest, ManualSetStaysUntilReset) {
  ASSERT_EQ(pf::ops().set_net_event(set_.event(0)), 0);
  EXPECT_EQ(Wait(), 0);
  EXPECT_EQ(Wait(), 0);  // manual reset: a wait does not consume it
  ASSERT_EQ(pf::ops().reset_net_event(set_.event(0)), 0);
  EXPECT_EQ(Wait(), pf::kWaitTimeout);

  // Set and reset before anyone waits leaves nothing behind either.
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
  EXPECT_EQ(set_.Recv(1), 1);
  EXPECT_EQ(Wait(), 2);
  ASSERT_EQ(pf::ops().reset_net_event(set_.event(2)), 0);
  EXPECT_EQ(Wait(), pf::kWaitTimeout);
}

TEST_F(NetEventsTest, WaitOnAClosedSocketStillTimesOut) {
  // Closing a socket ends its read notification; the event itself stays
  // valid, so a wait that includes it must still end by its time-out.
  ASSERT_EQ(set_.CloseSocket(1), 0);
  pf::NetEvent* wake = set_.event(0);
  int r = Bounded<int>([this] { return Wait(50); }, [wake] { pf::ops().set_net_event(wake); });
  EXPECT_EQ(r, pf::kWaitTimeout);
}

TEST_F(NetEventsTest, CountOfZeroOrAbove64Fails) {
  std::array<pf::NetEvent*, 65> many;
  many.fill(set_.event(0));
  EXPECT_EQ(pf::ops().wait_net_events(many.data(), 0, 20), pf::kWaitFailed);
  EXPECT_EQ(pf::ops().wait_net_events(many.data(), 65, 20), pf::kWaitFailed);
}

TEST(NetEvents, SixtyFourSocketsAreWatched) {
  PortBlock ports(64);
  SocketSet set;
  ASSERT_TRUE(set.Open(ports, 64));
  EXPECT_EQ(set.Wait(64, 20), pf::kWaitTimeout);
  ASSERT_TRUE(set.Send(63, {63}));
  EXPECT_EQ(set.Wait(64, 2000), 63);
  ASSERT_TRUE(set.Send(37, {37}));
  EXPECT_EQ(set.Wait(64, 2000), 37);
  EXPECT_EQ(set.Recv(37), 1);
  EXPECT_EQ(set.Wait(64, 2000), 63);
  ASSERT_EQ(pf::ops().set_net_event(set.event(0)), 0);
  EXPECT_EQ(set.Wait(64, 2000), 0);
}

// ---------------------------------------------------------------------------
// The ops table: a hook that fails the Nth use and calls the real function
// otherwise, as the layers above use it to test their failure paths.

int g_calls = 0;
int g_fail_on = 0;
bool FailThisCall() { return ++g_calls == g_fail_on; }

int BindFailingNth(pf::SocketHandle s, const pf::SockAddrIn& a) {
  if (FailThisCall()) {
    pf::SetLastSocketError(pf::kWsaEaddrnotavail);
    return -1;
  }
  return pf::DefaultOps().bind(s, a);
}

pf::SocketHandle SocketFailingNth() {
  if (FailThisCall()) {
    pf::SetLastSocketError(pf::kWsaEmfile);
    return pf::kInvalidSocket;
  }
  return pf::DefaultOps().udp_socket();
}

pf::FileHandle OpenAppendFailingNth(const char* path) {
  if (FailThisCall()) {
    pf::SetLastSystemError(EACCES);
    return pf::kInvalidFile;
  }
  return pf::DefaultOps().open_append(path);
}

class OpsTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = 0;
    g_fail_on = 3;
  }
  void TearDown() override { pf::ops() = pf::DefaultOps(); }
};

TEST_F(OpsTableTest, BindFailsOnItsThirdUse) {
  PortBlock ports;
  pf::ops().bind = BindFailingNth;
  std::vector<pf::SocketHandle> socks;
  std::vector<int> results;
  std::vector<int32_t> errors;
  for (uint16_t i = 0; i < 4; ++i) {
    socks.push_back(pf::ops().udp_socket());
    ASSERT_NE(socks.back(), pf::kInvalidSocket);
    pf::SetLastSocketError(0);
    results.push_back(pf::ops().bind(socks.back(), Loopback(ports.port(i))));
    errors.push_back(pf::LastSocketError());
  }
  EXPECT_EQ(g_calls, 4);
  EXPECT_EQ(results, (std::vector<int>{0, 0, -1, 0}));
  EXPECT_EQ(errors, (std::vector<int32_t>{0, 0, pf::kWsaEaddrnotavail, 0}));

  pf::ops() = pf::DefaultOps();
  // The passed-through uses really bound their ports...
  pf::SocketHandle probe = pf::ops().udp_socket();
  EXPECT_EQ(pf::ops().bind(probe, Loopback(ports.port(3))), -1);
  EXPECT_EQ(pf::LastSocketError(), pf::kWsaEaddrinuse);
  pf::ops().close_socket(probe);
  // ...and the failed one did not: its socket is still unbound and can bind now.
  EXPECT_EQ(pf::ops().bind(socks[2], Loopback(ports.port(2))), 0);
  for (pf::SocketHandle s : socks) pf::ops().close_socket(s);
}

TEST_F(OpsTableTest, SocketCreationFailsOnItsThirdUse) {
  pf::ops().udp_socket = SocketFailingNth;
  std::vector<pf::SocketHandle> socks;
  std::vector<int32_t> errors;
  for (int i = 0; i < 4; ++i) {
    pf::SetLastSocketError(0);
    socks.push_back(pf::ops().udp_socket());
    errors.push_back(pf::LastSocketError());
  }
  pf::ops() = pf::DefaultOps();

  EXPECT_EQ(g_calls, 4);
  EXPECT_EQ(socks[2], pf::kInvalidSocket);
  EXPECT_EQ(errors, (std::vector<int32_t>{0, 0, pf::kWsaEmfile, 0}));
  for (int i : {0, 1, 3}) {
    ASSERT_NE(socks[i], pf::kInvalidSocket) << i;
    // A real socket: it binds (to any port) and closes.
    EXPECT_EQ(pf::ops().bind(socks[i], Loopback(0)), 0) << i;
    EXPECT_EQ(pf::ops().close_socket(socks[i]), 0) << i;
  }
}

TEST_F(OpsTableTest, OpenAppendFailsOnItsThirdUse) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.File("log.txt");
  pf::ops().open_append = OpenAppendFailingNth;
  std::vector<int32_t> errors;
  for (char c : std::string("1234")) {
    pf::SetLastSystemError(0);
    pf::FileHandle f = pf::ops().open_append(path.c_str());
    errors.push_back(pf::LastSystemError());
    if (f == pf::kInvalidFile) continue;
    EXPECT_TRUE(WriteText(f, std::string(1, c)));
    EXPECT_EQ(pf::ops().close_file(f), 0);
  }
  EXPECT_EQ(g_calls, 4);
  EXPECT_EQ(errors, (std::vector<int32_t>{0, 0, EACCES, 0}));
  EXPECT_EQ(ReadAll(path), "124");
}

TEST(ResolveIpv4, DottedAddressAndLocalNameResolveUnknownNameFails) {
  const struct {
    const char* host;
    bool ok;
  } kCases[] = {
      {"127.0.0.1", true},
      {"localhost", true},
      {"no.such.host.invalid", false},
  };
  for (const auto& c : kCases) {
    pf::SockAddrIn a;
    a.addr_be = 0xDEADBEEF;
    EXPECT_EQ(pf::ops().resolve_ipv4(c.host, &a.addr_be), c.ok) << c.host;
    if (c.ok) {
      EXPECT_EQ(pf::AddrToText(a), "127.0.0.1") << c.host;
    }
  }
}

// ---------------------------------------------------------------------------
// Ticks, thread ids, files

TEST(TickCount, AdvancesAndNeverGoesBackwards) {
  const uint32_t t0 = pf::TickCount();
  std::this_thread::sleep_for(30ms);
  const uint32_t t1 = pf::TickCount();
  // Wrap-aware: the difference read as signed is the elapsed time.
  EXPECT_GT(static_cast<int32_t>(t1 - t0), 0);
  uint32_t prev = t1;
  for (int i = 0; i < 1000; ++i) {
    const uint32_t now = pf::TickCount();
    ASSERT_GE(static_cast<int32_t>(now - prev), 0) << "at " << i;
    prev = now;
  }
}

TEST(CurrentThreadId, StableInAThreadAndDistinctBetweenThreads) {
  const uint32_t mine = pf::CurrentThreadId();
  EXPECT_EQ(pf::CurrentThreadId(), mine);
  uint32_t first = 0, second = 0;
  std::thread t([&] {
    first = pf::CurrentThreadId();
    second = pf::CurrentThreadId();
  });
  t.join();
  EXPECT_EQ(first, second);
  EXPECT_NE(first, mine);
  EXPECT_NE(first, 0u);
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  TempDir dir_;
};

TEST_F(FilesTest, ReadFileGivesTheBytesOrFails) {
  std::vector<uint8_t> out = {9, 9, 9};
  EXPECT_EQ(pf::ops().read_file(dir_.File("missing.ini").c_str(), out), -1);
  EXPECT_EQ(pf::ops().read_file(dir_.path().c_str(), out), -1);  // a directory

  const std::string bytes("a\0b\xFF\r\n\xC0z", 8);
  pf::FileHandle f = pf::ops().open_append(dir_.File("net.ini").c_str());
  ASSERT_NE(f, pf::kInvalidFile);
  ASSERT_TRUE(WriteText(f, bytes));
  ASSERT_EQ(pf::ops().close_file(f), 0);
  out = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};  // longer than the file: must not linger
  ASSERT_EQ(pf::ops().read_file(dir_.File("net.ini").c_str(), out), 0);
  EXPECT_EQ(std::string(out.begin(), out.end()), bytes);

  f = pf::ops().open_append(dir_.File("empty").c_str());
  ASSERT_NE(f, pf::kInvalidFile);
  ASSERT_EQ(pf::ops().close_file(f), 0);
  ASSERT_EQ(pf::ops().read_file(dir_.File("empty").c_str(), out), 0);
  EXPECT_TRUE(out.empty());
}

TEST_F(FilesTest, OpenAppendCreatesAndAppends) {
  const std::string path = dir_.File("LogS.txt");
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

TEST_F(FilesTest, TwoOpenHandlesBothAppendAtTheEnd) {
  const std::string path = dir_.File("LogC.txt");
  pf::FileHandle a = pf::ops().open_append(path.c_str());
  pf::FileHandle b = pf::ops().open_append(path.c_str());
  ASSERT_NE(a, pf::kInvalidFile);
  ASSERT_NE(b, pf::kInvalidFile);
  EXPECT_TRUE(WriteText(a, "aa"));
  EXPECT_TRUE(WriteText(b, "bbb"));
  EXPECT_TRUE(WriteText(a, "c"));
  EXPECT_EQ(pf::ops().close_file(a), 0);
  EXPECT_EQ(pf::ops().close_file(b), 0);
  EXPECT_EQ(ReadAll(path), "aabbbc");
}

TEST_F(FilesTest, OpenAppendInMissingDirectoryFails) {
  pf::SetLastSystemError(0);
  EXPECT_EQ(pf::ops().open_append(dir_.File("no/such/dir/log.txt").c_str()), pf::kInvalidFile);
  EXPECT_EQ(pf::LastSystemError(), ENOENT);
}

}  // namespace
}  // namespace blockwire

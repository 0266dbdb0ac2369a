// What the platform layer promises the library above it, written against
// platform.h alone and run against the implementation of each build: POSIX
// on Linux, Winsock and Win32 under wine. Where the two may differ in a
// detail, the test holds what either must give; posix_test.cpp and
// win32_test.cpp pin their own form of it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bytes.h"
#include "platform/platform.h"
#include "platform_fixture.h"
#include "test_ports.h"

namespace blockwire {
namespace {

using namespace blockwire::testing;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Error codes and their texts

TEST(ErrorText, SocketCodesHaveTheirTextEndingInCrLf) {
  // Codes with a text on every system; wine has none for some others.
  for (int32_t code : {pf::kWsaEacces, pf::kWsaEconnrefused}) {
    std::string text = "stale";
    ASSERT_TRUE(pf::ErrorText(code, text)) << code;
    ASSERT_GT(text.size(), 2u) << code;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << code;
    EXPECT_EQ(text.find("stale"), std::string::npos) << "appended to, not replaced: " << code;
  }
}

TEST(ErrorText, CodeWithoutTextGivesFalse) {
  for (int32_t code : {99999, 12345678, -1}) {
    std::string text;
    EXPECT_FALSE(pf::ErrorText(code, text)) << code << " gave \"" << text << "\"";
  }
}

using LastSocketError = SocketsTest;

TEST_F(LastSocketError, FailedBindOnBusyLoopbackPortLeaves10048) {
  PortBlock ports;
  SocketSet set;
  ASSERT_TRUE(set.Open(ports, 1));
  pf::SetLastSocketError(0);
  EXPECT_EQ(set.BindSenderTo(0), -1);
  EXPECT_EQ(pf::LastSocketError(), pf::kWsaEaddrinuse);
}

TEST_F(LastSocketError, IsKeptPerThread) {
  // One thread's error stays while another fails. On Windows joining or
  // waiting would itself overwrite the waiter's last error, so the first
  // thread spins on plain atomics and reads its error right after.
  pf::SocketHandle s = pf::ops().udp_socket();
  ASSERT_NE(s, pf::kInvalidSocket);
  ASSERT_EQ(pf::ops().bind(s, LoopbackTo(0)), 0);
  std::atomic<int> step{0};
  std::atomic<int32_t> first{0}, second{0};
  std::thread a([&] {
    pf::SetLastSocketError(pf::kWsaEintr);
    step = 1;
    SpinUntil(step, 2);
    first = pf::LastSocketError();
  });
  std::thread b([&] {
    SpinUntil(step, 1);
    // Binding a socket a second time fails with WSAEINVAL.
    pf::ops().bind(s, LoopbackTo(0));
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

// ---------------------------------------------------------------------------
// UDP sockets

TEST_F(UdpTest, RoundTripKeepsEveryByteAndReportsTheSender) {
  std::vector<uint8_t> sent = Pattern(1024, 1);
  sent[100] = 0x00;  // a copy that stops at either byte is caught
  sent[200] = 0xFF;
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

// A datagram longer than the buffer reads as its real length or fails with
// WSAEMSGSIZE, whichever the system does, but never as a whole datagram of
// the buffer's size, which the receive thread would parse. Either way the
// buffer holds its first bytes, nothing is written beyond, and its rest is
// gone.
TEST_F(UdpTest, OversizedDatagramIsNotTakenForAWholeOneAndStoresOnlyTheBuffer) {
  const std::vector<uint8_t> sent = Pattern(5000, 3);
  SendToOne(sent.data(), 5000);

  constexpr size_t kCap = 4096, kGuard = 64;
  std::vector<uint8_t> buf(kCap + kGuard, 0xA5);
  pf::SetLastSocketError(0);
  const int n = pf::ops().recv_from(set_.sock(1), buf.data(), kCap, nullptr);
  const int32_t err = pf::LastSocketError();
  EXPECT_TRUE(n == 5000 || (n == -1 && err == pf::kWsaEmsgsize))
      << "read gave " << n << ", error " << err;
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + kCap),
            std::vector<uint8_t>(sent.begin(), sent.begin() + kCap));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + kCap, buf.end()),
            std::vector<uint8_t>(kGuard, 0xA5));

  const uint8_t next[] = {'n', 'e', 'x', 't'};
  SendToOne(next, sizeof next);
  EXPECT_EQ(pf::ops().recv_from(set_.sock(1), buf.data(), kCap, nullptr), 4);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 4), "next");
}

TEST_F(UdpTest, EmptyDatagramIsReadyAndReadsAsZero) {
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
        pf::ops().send_to(set_.sock(0), &x, 1, LoopbackTo(set_.port(1)));
      });
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, pf::kWsaEwouldblock);
}

TEST_F(UdpTest, OversizedSendFailsWithMsgSize) {
  std::vector<uint8_t> big(70000, 1);
  pf::SetLastSocketError(0);
  EXPECT_EQ(pf::ops().send_to(set_.sock(0), big.data(), static_cast<uint32_t>(big.size()),
                              LoopbackTo(set_.port(1))),
            -1);
  EXPECT_EQ(pf::LastSocketError(), pf::kWsaEmsgsize);
}

// ---------------------------------------------------------------------------
// Net events: the wait on the sockets' read readiness. The receive thread
// resets a reported event before it reads, and so do these tests.

TEST_F(NetEventsTest, NothingPendingTimesOut) { EXPECT_EQ(Wait(), pf::kWaitTimeout); }

TEST_F(NetEventsTest, LowestReadyIndexWinsUntilItIsResetAndRead) {
  ASSERT_TRUE(set_.Send(2, {2}));
  EXPECT_EQ(Wait(), 2);
  // A later datagram on a lower index goes first: the index decides.
  ASSERT_TRUE(set_.Send(1, {1}));
  EXPECT_EQ(Wait(), 1);
  EXPECT_EQ(Wait(), 1) << "a wait does not consume the signal";
  EXPECT_EQ(set_.ResetAndRecv(1), 1);
  EXPECT_EQ(Wait(), 2);
  EXPECT_EQ(set_.ResetAndRecv(2), 1);
  EXPECT_EQ(Wait(), pf::kWaitTimeout);
}

// A datagram still queued after a read must signal the event again, or it
// would wait there until the next one comes.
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
  for (uint32_t count : {0u, 65u}) {
    pf::SetLastSocketError(0);
    EXPECT_EQ(pf::ops().wait_net_events(many.data(), count, 20), pf::kWaitFailed) << count;
    EXPECT_EQ(pf::LastSocketError(), pf::kWsaEinval) << count;
  }
}

using NetEvents = SocketsTest;

TEST_F(NetEvents, SixtyFourSocketsAreWatched) {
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
// Names, ticks, threads

using ResolveIpv4 = SocketsTest;

TEST_F(ResolveIpv4, DottedAddressAndLocalNameResolveUnknownNameFails) {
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
  for (const auto& c : kCases) {
    pf::SockAddrIn a;
    a.addr_be = 0xDEADBEEF;
    EXPECT_EQ(pf::ops().resolve_ipv4(c.host, &a.addr_be), c.ok) << c.host;
    if (c.ok) {
      EXPECT_EQ(pf::AddrToText(a), c.text) << c.host;
    }
  }
}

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

struct ThreadProbe {
  std::atomic<uint32_t> id{0};
  std::atomic<bool> may_end{false};
  std::atomic<bool> ended{false};
};

TEST(PlatformThreads, StartRunsTheFunctionAndCloseWaitsForItsEnd) {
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
  probe.may_end = true;
  EXPECT_EQ(pf::ops().close_thread(t), 0);
  EXPECT_TRUE(probe.ended) << "close returned before the thread had left";
}

// ---------------------------------------------------------------------------
// Files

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
  EXPECT_EQ(Hex(out), Hex(bytes));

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
// a second append handle and a whole-file read both work meanwhile, and each
// write lands at the end.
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

// The system's number for it is each implementation's own (see its tests);
// the failure must leave one.
TEST_F(FilesTest, OpenAppendInMissingDirectoryFailsWithASystemError) {
  pf::SetLastSystemError(0);
  EXPECT_EQ(pf::ops().open_append(File("no/such/dir/log.txt").c_str()), pf::kInvalidFile);
  EXPECT_NE(pf::LastSystemError(), 0);
}

}  // namespace
}  // namespace blockwire

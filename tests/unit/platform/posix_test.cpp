// Tests of what is the POSIX platform layer's own: errno values mapped to
// Windows Sockets numbers and their texts, an oversized datagram read as its
// real length, readiness that follows the socket's queue, the I/O loop's
// Poller and batches as Linux gives them, the overridable ops table, and the
// errno of a failed open. What both implementations promise is in
// platform_contract_test.cpp and io_loop_test.cpp.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "io_loop_fixture.h"
#include "platform/platform.h"
#include "platform_fixture.h"
#include "test_ports.h"

namespace blockwire {
namespace {

using namespace blockwire::testing;

using V = std::vector<uint16_t>;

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

TEST(ErrorText, CodeOfAnUnknownErrnoGivesFalse) {
  // 14000 is the offset form of errno 4000, which no system has.
  for (int32_t code : {14000, 4000}) {
    std::string text;
    EXPECT_FALSE(pf::ErrorText(code, text)) << code << " gave \"" << text << "\"";
  }
}

// ---------------------------------------------------------------------------
// Sockets

using UdpPosixTest = UdpTest;

TEST_F(UdpPosixTest, OversizedDatagramReportsItsRealLengthAndTheSender) {
  const std::vector<uint8_t> sent = Pattern(1500, 3);
  SendToOne(sent.data(), 1500);
  std::vector<uint8_t> buf(1024);
  pf::SockAddrIn from;
  EXPECT_EQ(pf::ops().recv_from(set_.sock(1), buf.data(), 1024, &from), 1500);
  EXPECT_EQ(buf, std::vector<uint8_t>(sent.begin(), sent.begin() + 1024));
  EXPECT_EQ(pf::NetToHost16(from.port_be), set_.port(0));
}

using NetEventsPosixTest = NetEventsTest;

// An event stands for its socket's queue here, so a read without a reset
// already ends the readiness (a Windows event would stay signalled).
TEST_F(NetEventsPosixTest, ReadinessFollowsTheQueueWithoutAReset) {
  ASSERT_TRUE(set_.Send(2, {2}));
  ASSERT_TRUE(set_.Send(1, {1}));
  ASSERT_TRUE(set_.Send(1, {1, 1}));
  EXPECT_EQ(Wait(), 1);
  EXPECT_EQ(set_.Recv(1), 1);
  EXPECT_EQ(Wait(), 1);
  EXPECT_EQ(set_.Recv(1), 2);
  EXPECT_EQ(Wait(), 2);
  EXPECT_EQ(set_.Recv(2), 1);
  EXPECT_EQ(Wait(), pf::kWaitTimeout);
}

// ---------------------------------------------------------------------------
// The I/O loop's calls on Linux: whole batches in one system call and across
// its chunks, a Poller beside the NetEvents on the same sockets, and a wait
// that signals do not end.

using IoLoopPosixTest = IoLoopTest;

// Loopback queues a datagram before its send returns, so what was sent is
// all there for one read.
TEST_F(IoLoopPosixTest, OneCallTakesEveryWaitingDatagramAcrossChunks) {
  constexpr uint32_t kCount = 150;  // more than one recvmmsg/sendmmsg chunk
  std::vector<std::vector<uint8_t>> data;
  std::vector<pf::SendSlot> out(kCount);
  for (uint32_t k = 0; k < kCount; ++k) data.push_back(Pattern(1 + k % 50, k));
  for (uint32_t k = 0; k < kCount; ++k) {
    out[k].buf = data[k].data();
    out[k].len = static_cast<uint32_t>(data[k].size());
    out[k].to = LoopbackTo(port(1));
  }
  ASSERT_EQ(pf::ops().send_batch(sender_, out.data(), kCount), static_cast<int>(kCount));
  ASSERT_TRUE(Arrived(sock(1)));
  std::vector<std::vector<uint8_t>> bufs(kCount + 10, std::vector<uint8_t>(64));
  std::vector<pf::RecvSlot> in(kCount + 10);
  for (size_t k = 0; k < in.size(); ++k) {
    in[k].buf = bufs[k].data();
    in[k].cap = 64;
  }
  ASSERT_EQ(pf::ops().recv_batch(sock(1), in.data(), kCount + 10), static_cast<int>(kCount));
  for (uint32_t k = 0; k < kCount; ++k) {
    ASSERT_EQ(in[k].len, data[k].size()) << k;
    EXPECT_EQ(Hex(bufs[k].data(), in[k].len), Hex(data[k])) << k;
    EXPECT_EQ(pf::NetToHost16(in[k].from.port_be), SenderPort()) << k;
  }
}

// The pool ties its sockets to NetEvents today; a Poller over them at the
// same time changes nothing for either wait on Linux.
TEST_F(IoLoopPosixTest, PollerAndNetEventsShareTheSockets) {
  PortBlock other;
  SocketSet tied;
  ASSERT_TRUE(tied.Open(other, 3));
  const pf::SocketHandle s[] = {tied.sock(0), tied.sock(1), tied.sock(2)};
  pf::Poller* p = pf::ops().create_poller(s, 3);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(tied.Send(2, {2}));
  EXPECT_EQ(tied.Wait(3, 2000), 2);
  EXPECT_EQ(PollOnce(p, 2000, 3).ready, V{2});
  EXPECT_EQ(tied.Wait(3, 2000), 2) << "the Poller's wait consumed nothing";
  ASSERT_EQ(pf::ops().set_net_event(tied.event(0)), 0);
  EXPECT_EQ(tied.Wait(3, 2000), 0);
  EXPECT_EQ(PollOnce(p, 2000, 3).ready, V{2}) << "a NetEvent set by hand is not a Poller's";
  ASSERT_EQ(pf::ops().reset_net_event(tied.event(0)), 0);
  EXPECT_EQ(tied.Recv(2), 1);
  EXPECT_EQ(tied.Wait(3, 20), pf::kWaitTimeout);
  EXPECT_EQ(PollOnce(p, 20, 3).ready, V{});
  EXPECT_EQ(pf::ops().close_poller(p), 0);
}

std::atomic<int> g_signals{0};
void CountSignal(int) { ++g_signals; }

// epoll_wait fails with EINTR whenever a handler runs; the wait goes on.
TEST_F(IoLoopPosixTest, SignalsDoNotEndTheWait) {
  struct sigaction sa = {};
  struct sigaction old = {};
  sa.sa_handler = CountSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART, which epoll_wait ignores anyway
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  g_signals = 0;
  std::atomic<bool> done{false};
  PollResult w;
  std::thread waiter([&] {
    w = Poll(10000);  // a datagram ends it below
    done = true;
  });
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pthread_kill(waiter.native_handle(), SIGUSR1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(done.load()) << "a signal ended the wait";
  ASSERT_TRUE(SendTo(0, {1}));
  waiter.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(g_signals.load(), 3);
  EXPECT_EQ(w.r, 0);
  EXPECT_EQ(w.ready, V{0});
  EXPECT_FALSE(w.woken);
}

// A time-out broken up by signals still ends: with nothing, not a failure.
TEST_F(IoLoopPosixTest, InterruptedWaitEndsAtItsTimeOut) {
  struct sigaction sa = {};
  struct sigaction old = {};
  sa.sa_handler = CountSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  std::atomic<bool> done{false};
  PollResult w;
  std::thread waiter([&] {
    w = Poll(200);
    done = true;
  });
  for (int i = 0; i < 100 && !done; ++i) {
    pthread_kill(waiter.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Bounded: kBound would have caught a wait that restarts its full time.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool ended = done.load();
  if (!ended) SendTo(0, {1});
  waiter.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(ended);
  EXPECT_EQ(w.r, 0);
  EXPECT_EQ(w.ready, V{});
  EXPECT_FALSE(w.woken);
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

class OpsTableTest : public FilesTest {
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
    results.push_back(pf::ops().bind(socks.back(), LoopbackTo(ports.port(i))));
    errors.push_back(pf::LastSocketError());
  }
  EXPECT_EQ(g_calls, 4);
  EXPECT_EQ(results, (std::vector<int>{0, 0, -1, 0}));
  EXPECT_EQ(errors, (std::vector<int32_t>{0, 0, pf::kWsaEaddrnotavail, 0}));

  pf::ops() = pf::DefaultOps();
  // The passed-through uses really bound their ports...
  pf::SocketHandle probe = pf::ops().udp_socket();
  EXPECT_EQ(pf::ops().bind(probe, LoopbackTo(ports.port(3))), -1);
  EXPECT_EQ(pf::LastSocketError(), pf::kWsaEaddrinuse);
  pf::ops().close_socket(probe);
  // ...and the failed one did not: its socket is still unbound and can bind now.
  EXPECT_EQ(pf::ops().bind(socks[2], LoopbackTo(ports.port(2))), 0);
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
    EXPECT_EQ(pf::ops().bind(socks[i], LoopbackTo(0)), 0) << i;
    EXPECT_EQ(pf::ops().close_socket(socks[i]), 0) << i;
  }
}

TEST_F(OpsTableTest, OpenAppendFailsOnItsThirdUse) {
  const std::string path = File("log.txt");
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

// ---------------------------------------------------------------------------
// Files

using FilesPosixTest = FilesTest;

TEST_F(FilesPosixTest, OpenAppendInMissingDirectoryLeavesEnoent) {
  pf::SetLastSystemError(0);
  EXPECT_EQ(pf::ops().open_append(File("no/such/dir/log.txt").c_str()), pf::kInvalidFile);
  EXPECT_EQ(pf::LastSystemError(), ENOENT);
}

}  // namespace
}  // namespace blockwire

// Tests of what is the POSIX platform layer's own: errno values mapped to
// Windows Sockets numbers and their texts, an oversized datagram read as its
// real length, readiness that follows the socket's queue, the overridable
// ops table, and the errno of a failed open. What both implementations
// promise is in platform_contract_test.cpp.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"
#include "platform/platform.h"
#include "platform_fixture.h"
#include "test_ports.h"

namespace blockwire {
namespace {

using namespace blockwire::testing;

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

// Tests of what is the Windows platform layer's own (Winsock 2 and Win32),
// run under wine in the cross build: Winsock's own error slot and the log
// entry made from it, the system's texts, an oversized datagram failing as
// Winsock fails it, the I/O loop's batches and Poller as Winsock gives them,
// the system's tick and thread id, and the error number of a failed open.
// What both implementations promise is in platform_contract_test.cpp and
// io_loop_test.cpp.
// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "io_loop_fixture.h"
#include "platform/platform.h"
#include "platform_fixture.h"
#include "support/log.h"
#include "test_ports.h"

namespace blockwire {
namespace {

using namespace blockwire::testing;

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

// ---------------------------------------------------------------------------
// Error codes and their texts

using WinsockTest = SocketsTest;

TEST_F(WinsockTest, BusyPortBindGives10048AndTheBindEntryCarriesIt) {
  PortBlock ports;
  SocketSet set;
  ASSERT_TRUE(set.Open(ports, 1));
  Log log;
  auto sink = std::make_shared<MemoryLogSink>();
  log.OpenSink(sink);

  // The entry as the pool writes it: name, the code as four bytes least
  // significant first, the system's text for it.
  // Nothing may run between the failed call and the entry: the Winsock error
  // is the thread's last Win32 error, which most calls overwrite.
  pf::SetLastSocketError(0);
  EXPECT_EQ(set.BindSenderTo(0), -1);
  const int32_t winsock = WSAGetLastError();
  const int logged = log.LogError(true, "bind");
  EXPECT_EQ(winsock, 10048);
  std::string text;
  const bool has_text = pf::ErrorText(10048, text);
  EXPECT_EQ(logged, has_text ? 1 : -1);
  const std::string bytes = sink->Bytes();
  EXPECT_EQ(Hex(bytes.substr(0, 8)), "62 69 6E 64 40 27 00 00");
  EXPECT_EQ(Hex(bytes), Hex(std::string("bind\x40\x27", 6) + std::string(2, '\0') +
                            (has_text ? text : std::string("\r\n"))));
}

TEST(Win32SocketError, IsWinsocksOwn) {
  pf::SetLastSocketError(pf::kWsaEintr);
  EXPECT_EQ(WSAGetLastError(), pf::kWsaEintr);
  WSASetLastError(pf::kWsaEnobufs);
  EXPECT_EQ(pf::LastSocketError(), pf::kWsaEnobufs);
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

// ---------------------------------------------------------------------------
// Sockets

using UdpWin32Test = UdpTest;

// Winsock fails the read of a datagram longer than the buffer with
// WSAEMSGSIZE, after filling the buffer; the receive thread then drops it
// without a log line, as a failed read.
TEST_F(UdpWin32Test, OversizedDatagramFailsWithMsgSize) {
  const std::vector<uint8_t> sent = Pattern(5000, 3);
  SendToOne(sent.data(), 5000);
  std::vector<uint8_t> buf(4096);
  pf::SetLastSocketError(0);
  EXPECT_EQ(pf::ops().recv_from(set_.sock(1), buf.data(), 4096, nullptr), -1);
  EXPECT_EQ(pf::LastSocketError(), pf::kWsaEmsgsize);
  EXPECT_EQ(buf, std::vector<uint8_t>(sent.begin(), sent.begin() + 4096));
}

// ---------------------------------------------------------------------------
// The I/O loop's calls as Winsock gives them

using IoLoopWin32Test = IoLoopTest;

// A socket belongs to one mechanism: create_poller ends the event select,
// so the event is no longer signalled by arrivals, and the Poller sees them.
TEST_F(IoLoopWin32Test, CreatePollerEndsTheEventSelect) {
  PortBlock other;
  SocketSet tied;
  ASSERT_TRUE(tied.Open(other, 2));
  const pf::SocketHandle s[] = {tied.sock(0), tied.sock(1)};
  pf::Poller* p = pf::ops().create_poller(s, 2);
  ASSERT_NE(p, nullptr) << pf::LastSocketError();
  ASSERT_TRUE(tied.Send(1, {1}));
  EXPECT_EQ(PollOnce(p, 5000, 2).ready, std::vector<uint16_t>{1});
  EXPECT_EQ(tied.Wait(2, 50), pf::kWaitTimeout);
  EXPECT_EQ(pf::ops().close_poller(p), 0);
}

// ---------------------------------------------------------------------------
// Ticks, thread ids, files

TEST(Win32Ticks, TickCountIsGetTickCount) {
  const uint32_t a = GetTickCount();
  const uint32_t t = pf::TickCount();
  const uint32_t b = GetTickCount();
  EXPECT_GE(static_cast<int32_t>(t - a), 0);
  EXPECT_GE(static_cast<int32_t>(b - t), 0);
}

TEST(Win32Threads, CurrentThreadIdIsTheSystems) {
  EXPECT_EQ(pf::CurrentThreadId(), GetCurrentThreadId());
}

using Win32FilesTest = FilesTest;

TEST_F(Win32FilesTest, OpenAppendInMissingDirectoryFailsWithPathNotFound) {
  pf::SetLastSystemError(0);
  EXPECT_EQ(pf::ops().open_append(File("no/such/dir/log.txt").c_str()), pf::kInvalidFile);
  EXPECT_EQ(pf::LastSystemError(), static_cast<int32_t>(ERROR_PATH_NOT_FOUND));
}

}  // namespace
}  // namespace blockwire

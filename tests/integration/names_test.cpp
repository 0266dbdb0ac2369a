// Host names and ports that do not lead anywhere: a client whose server does
// not resolve, a registration whose description does not, and a resolver
// that takes its time while other answers are due. The resolver is played
// through the platform table; no test asks a real name service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "api_pair.h"
#include "raw_wire.h"

namespace blockwire::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Names that start with "slow" answer after 4 s that they are unknown,
// other names are unknown at once; dotted addresses resolve as usual.
bool PlayedResolver(const char* host, uint32_t* addr_be) {
  if (host[0] >= '0' && host[0] <= '9') return platform::DefaultOps().resolve_ipv4(host, addr_be);
  if (std::strncmp(host, "slow", 4) == 0) std::this_thread::sleep_for(4s);
  return false;
}

class Names : public ApiPair {
 protected:
  void SetUp() override {
    platform::ops().resolve_ipv4 = &PlayedResolver;
    ApiPair::SetUp();
  }
  void TearDown() override {
    ApiPair::TearDown();
    platform::ops() = platform::DefaultOps();
  }
  void ClientIni(const std::string& server_host) {
    WriteIni(cdir_.path(), "LocalHost=127.0.0.1\r\nLocalPort=" + std::to_string(ports_.port(8)) +
                               "\r\nCountSockets=2\r\nServerHost=" + server_host +
                               "\r\nServerPort=" + std::to_string(ports_.port(12)) + "\r\n");
  }
};

TEST_F(Names, AClientWhoseServerDoesNotResolveSendsNothingAndFails) {
  // Whatever listens on the server port of this machine must hear nothing.
  RawSocket listener(kLoopbackV4, ports_.port(12));
  ASSERT_TRUE(listener.ok());
  for (const char* host : {"no-such-server", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    ClientIni(host);
    TNetResult reg{nullptr, 7, 7};
    TNetResult* preg = &reg;
    const uint8_t hello[] = {'h', 'i'};
    EXPECT_EQ(WaitInitNetClient(client_, hello, 2, &preg), nullptr);
    EXPECT_EQ(reg.Status, BLOCKWIRE_E_FAILED);
    EXPECT_EQ(reg.Data, nullptr);
    EXPECT_EQ(reg.Size, 0u);
    EXPECT_FALSE(listener.Recv(300ms).has_value()) << "a registration went out";
    const std::string log = ReadFileText(cdir_.path() + "/LogC.txt");
    EXPECT_NE(log.find("SockAddr\r\n"), std::string::npos) << log;
    EXPECT_EQ(client_.node.ctx.stage(), kStageDown);
  }
}

TEST_F(Names, APortWithoutDigitsRefusesTheStart) {
  WriteIni(sdir_.path(), "LocalHost=127.0.0.1\r\nLocalPort=port\r\nCountSockets=3\r\n");
  EXPECT_EQ(InitNetServer(server_, &InboxCallback), BLOCKWIRE_E_FAILED);
  EXPECT_NE(ReadFileText(sdir_.path() + "/LogS.txt").find("LocalPort\r\nReadNetConfig\r\n"),
            std::string::npos);
  WriteIni(cdir_.path(), "LocalHost=127.0.0.1\r\nLocalPort=" + std::to_string(ports_.port(8)) +
                             "\r\nCountSockets=2\r\nServerHost=127.0.0.1\r\nServerPort= \r\n");
  TNetResult reg{nullptr, 0, 0};
  TNetResult* preg = &reg;
  EXPECT_EQ(WaitInitNetClient(client_, nullptr, 0, &preg), nullptr);
  EXPECT_EQ(reg.Status, BLOCKWIRE_E_FAILED);
  EXPECT_NE(ReadFileText(cdir_.path() + "/LogC.txt").find("ServerPort\r\nReadNetConfig\r\n"),
            std::string::npos);
}

// The first byte of the registration reply that reaches the raw socket.
int ReplyLetter(RawSocket& raw, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    std::optional<Bytes> d = raw.Recv(100ms);
    if (d && d->size() > HeaderLength(kKindReply) && (*d)[kOffKind] == kKindReply)
      return (*d)[HeaderLength(kKindReply)];
  }
  return -1;
}

TEST_F(Names, ARegistrationResolvesOutsideTheQueueAndAnUnknownHostIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  // The registered client's request waits for its answer.
  TNetResult got{nullptr, 0, 0};
  const Bytes req = BytesOf("question");
  std::thread client([&] { got = Request(req); });
  std::optional<Delivered::Msg> q = g_inbox.Take();
  ASSERT_TRUE(q);
  // A stranger registers with a host name that takes its time to fail.
  RawSocket raw(kLoopbackV4, ports_.port(13));
  ASSERT_TRUE(raw.ok());
  const Bytes reg = Registration("slow-host", ports_.port(13));
  ASSERT_TRUE(raw.SendTo(server_port(),
                         Datagram(kKindRequest, 0, 0, 0, static_cast<uint32_t>(reg.size()), reg)));
  std::optional<Delivered::Msg> r = g_inbox.Take();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->type, 'R');
  std::atomic<int32_t> reg_answer{0};
  std::thread registrar([&] {
    const Bytes ok = BytesOf("welcome");
    reg_answer = SendFromServer(server_, ok.data(), 7, r->peer, r->block, 'R');
  });
  std::this_thread::sleep_for(300ms);  // the registrar resolves now
  const Bytes answer = BytesOf("answer");
  const auto t0 = Clock::now();
  EXPECT_EQ(SendFromServer(server_, answer.data(), 6, q->peer, q->block, 'Q'), 1);
  EXPECT_LT(Clock::now() - t0, 2s) << "the answer waited for the name";
  client.join();
  ASSERT_GE(got.Status, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got.Data), got.Size), "answer");
  FreeMem(got.Data);
  registrar.join();
  // The name gave no address within its bound: the reply refuses.
  EXPECT_EQ(reg_answer.load(), 1);
  EXPECT_EQ(ReplyLetter(raw, 5s), 'E');
}

}  // namespace
}  // namespace blockwire::testing

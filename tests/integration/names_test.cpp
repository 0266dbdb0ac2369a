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

// A registration reaches the host only when its description names a host
// with a usable address; a name is looked up while the other messages are
// delivered and answered.
TEST_F(Names, ARegistrationWhoseHostDoesNotResolveNeverReachesTheHost) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  // The registered client's request waits for its answer.
  TNetResult got{nullptr, 0, 0};
  std::thread client([&] { got = Request(BytesOf("question")); });
  std::optional<Delivered::Msg> q = g_inbox.Take();
  ASSERT_TRUE(q);
  // Strangers register with a name that takes its time to fail, a name
  // that fails at once and an address that is no one's.
  struct Stranger {
    const char* host;
    uint16_t port_index;
    std::unique_ptr<RawSocket> raw;
  };
  Stranger strangers[] = {{"slow-host", 13, nullptr}, {"nowhere", 14, nullptr},
                          {"0.0.0.0", 15, nullptr}};
  for (Stranger& s : strangers) {
    const uint16_t port = ports_.port(s.port_index);
    s.raw = std::make_unique<RawSocket>(kLoopbackV4, port);
    ASSERT_TRUE(s.raw->ok());
    const Bytes reg = Registration(s.host, port);
    ASSERT_TRUE(s.raw->SendTo(
        server_port(), Datagram(kKindRequest, 0, 0, 0, static_cast<uint32_t>(reg.size()), reg)));
  }
  std::this_thread::sleep_for(300ms);  // the slow name is being looked up
  const auto t0 = Clock::now();
  EXPECT_EQ(SendFromServer(server_, BytesOf("answer").data(), 6, q->peer, q->block, 'Q'), 1);
  client.join();
  ASSERT_GE(got.Status, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got.Data), got.Size), "answer");
  FreeMem(got.Data);
  // The next request is delivered while the name is still looked up.
  std::thread next([&] { got = Request(BytesOf("again")); });
  std::optional<Delivered::Msg> q2 = g_inbox.Take(2s);
  EXPECT_LT(Clock::now() - t0, 2s) << "delivery waited for the name";
  ASSERT_TRUE(q2);
  EXPECT_EQ(q2->type, 'Q');
  EXPECT_EQ(SendFromServer(server_, BytesOf("ok").data(), 2, q2->peer, q2->block, 'Q'), 1);
  next.join();
  ASSERT_GE(got.Status, 0);
  FreeMem(got.Data);

  // None of the three reaches the host or is answered.
  std::optional<Delivered::Msg> leaked = g_inbox.Take(4s);
  EXPECT_FALSE(leaked) << "the host was handed a registration from " << leaked->peer;
  for (Stranger& s : strangers) EXPECT_EQ(ReplyLetter(*s.raw, 200ms), -1) << s.host;
  const std::string log = ReadFileText(sdir_.path() + "/LogS.txt");
  EXPECT_NE(log.find("SockAddr\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DeliveryScreen\r\n"), std::string::npos) << log;

  // A description with an address is still delivered and answered.
  RawSocket& good = *strangers[0].raw;
  const Bytes reg = Registration("127.0.0.1", ports_.port(13));
  ASSERT_TRUE(good.SendTo(server_port(),
                          Datagram(kKindRequest, 0, 2, 0, static_cast<uint32_t>(reg.size()), reg)));
  std::optional<Delivered::Msg> r = g_inbox.Take();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->type, 'R');
  EXPECT_EQ(SendFromServer(server_, BytesOf("welcome").data(), 7, r->peer, r->block, 'R'), 1);
  EXPECT_EQ(ReplyLetter(good, 5s), 'O');
}

}  // namespace
}  // namespace blockwire::testing

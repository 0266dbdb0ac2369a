// The exported functions' logic end to end inside one process: a server side
// and a client side, each with its own directory and Net.ini, on loopback.
// The host callback queues what it gets; a host thread answers, as the
// protocol wants (never from inside the callback).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "api_pair.h"

namespace blockwire::testing {
namespace {

TEST_F(ApiPair, RegisterRequestUnregister) {
  ASSERT_EQ(InitNetServer(server_, &InboxCallback), 1);

  TNetResult reg{nullptr, 0, 0};
  TNetResult* preg = &reg;
  const uint8_t hello[] = {'h', 'i'};
  std::thread host([&] {
    std::optional<Delivered::Msg> m = Answer({'o', 'k'});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, 'R');
    EXPECT_EQ(m->data, std::vector<uint8_t>(hello, hello + 2));
    EXPECT_EQ(m->peer, 1);  // the provisional record's id
  });
  uint8_t* data = WaitInitNetClient(client_, hello, 2, &preg);
  host.join();
  ASSERT_NE(data, nullptr);
  ASSERT_GE(reg.Status, 0);
  ASSERT_EQ(reg.Size, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reg.Data), 3), "1ok");
  EXPECT_EQ(FreeMem(reg.Data), 1);
  EXPECT_EQ(client_.node.client.server_peer()->Id, 2);

  for (size_t size : {size_t{0}, size_t{1}, size_t{1007}, size_t{1008}, size_t{70000}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> req = Pattern(size, 5), ans = Pattern(size + 3, 6);
    std::thread answerer([&] {
      std::optional<Delivered::Msg> m = Answer(ans);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->type, 'Q');
      EXPECT_EQ(m->data, req);
      EXPECT_EQ(m->peer, 2);
    });
    TNetResult r{nullptr, 0, 0};
    TNetResult* pr = &r;
    WaitSendToServer(client_, req.data(), static_cast<uint32_t>(req.size()), &pr);
    answerer.join();
    ASSERT_GE(r.Status, 0);
    ASSERT_EQ(r.Size, ans.size());
    EXPECT_EQ(0, std::memcmp(r.Data, ans.data(), ans.size()));
    FreeMem(r.Data);
  }
  EXPECT_EQ(WaitCloseNetClient(client_), 1);
  EXPECT_EQ(WaitCloseNetClient(client_), BLOCKWIRE_E_FAILED);
  EXPECT_EQ(CloseNetServer(server_), 1);
}

// A start that Net.ini refuses says why in the log and leaves the log file
// closed, as a start that got further does.
TEST_F(ApiPair, AStartThatNetIniRefusesClosesItsLog) {
  WriteIni(sdir_.path(), "LocalHost=127.0.0.1\nLocalPort=2000\nCountSockets=3\n");
  WriteIni(cdir_.path(), "LocalHost=127.0.0.1\nLocalPort=2000\n");
  EXPECT_EQ(InitNetServer(server_, &InboxCallback), -1);
  TNetResult reg{nullptr, 0, 0};
  TNetResult* preg = &reg;
  const uint8_t hello[] = {'h', 'i'};
  EXPECT_EQ(WaitInitNetClient(client_, hello, 2, &preg), nullptr);
  for (ApiSide* side : {&server_, &client_}) EXPECT_FALSE(side->node.ctx.log.IsOpen());
  EXPECT_NE(ReadFileText(sdir_.path() + "/LogS.txt").find("ReadNetConfig"), std::string::npos);
  EXPECT_NE(ReadFileText(cdir_.path() + "/LogC.txt").find("ReadNetConfig"), std::string::npos);
}

// An answer left queued by an exchange that is over (its take or its wait
// failed) is dropped, not handed to the next request as its own.
TEST_F(ApiPair, AnAnswerLeftFromAnEarlierExchangeIsNotTakenForTheNext) {
  StartBoth();
  auto* stale = static_cast<uint8_t*>(std::malloc(5));
  ASSERT_NE(stale, nullptr);
  std::memcpy(stale, "stale", 5);
  ASSERT_EQ(client_.node.recv.QueueReceived(stale, 5, 0x20000, 0x20000), 1);

  const std::vector<uint8_t> ans = BytesOf("fresh");
  std::thread host([&] { Answer(ans); });
  TNetResult r = Request(BytesOf("q"));
  host.join();
  ASSERT_GE(r.Status, 0);
  EXPECT_EQ(std::vector<uint8_t>(r.Data, r.Data + r.Size), ans);
  FreeMem(r.Data);
  EXPECT_EQ(Read(client_.node.ctx.stats.receive_queue), 0u);
}

}  // namespace
}  // namespace blockwire::testing

// Registration, requests and unregistration as hosts see them: ids, sizes,
// clients at once, a client that comes back, calls out of turn.
#include <set>

#include "bytes.h"
#include "e2e_driver.h"

namespace blockwire::e2e {
namespace {

using testing::Hex;

TEST_F(E2E, RegistrationHandsBackTheAnswerAndTheClientsId) {
  HostProcess& server = StartServer();
  // The first client of a fresh server: its provisional record takes id 1,
  // so the registration reaches the host under 1 and the client gets 2.
  EXPECT_EQ(RunClientSession(Dir(IniBody(ClientIniLines(0))), 1, "hello", {3}), 2);

  // Registration data is optional: the host then sees 0 bytes.
  HostProcess& second = RunClient(Dir(IniBody(ClientIniLines(1))), 2, {"reg", "req=1", "close"});
  ExpectRegistered(second, "");
  const int second_id = ExpectAllAnswered(second, 1);
  EXPECT_GT(second_id, 2);
  ExpectClosed(second);

  StopServer(server);
  auto msgs = server.Events("msg");
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0]["type"], "R");
  EXPECT_EQ(msgs[0]["peer"], "1");
  EXPECT_EQ(msgs[0].Data(), Hex("hello"));
  EXPECT_EQ(msgs[1]["type"], "Q");
  EXPECT_EQ(msgs[1]["peer"], "2");
  EXPECT_EQ(msgs[1]["size"], "3");
  EXPECT_EQ(msgs[2]["type"], "R");
  EXPECT_EQ(msgs[2]["size"], "0");
  EXPECT_NE(msgs[2]["peer"], "1");
  EXPECT_NE(msgs[2]["peer"], "2");
  EXPECT_EQ(msgs[3]["type"], "Q");
  EXPECT_EQ(msgs[3]["peer"], std::to_string(second_id));
  for (const auto& a : server.Events("answer")) EXPECT_EQ(a["r"], "1") << a.raw;
}

// Around the packet boundaries (a request message carries one type byte
// more than the host passed; a reply has a longer header), then many
// packets, then many bursts.
TEST_F(E2E, RequestsOfEverySizeComeBackByteForByte) {
  const std::vector<size_t> sizes{0, 1, 1005, 1006, 1007, 1008, 64 * 1024, 16 * 1024 * 1024};
  HostProcess& server = StartServer();
  std::vector<std::string> steps{"reg=sizes"};
  for (size_t n : sizes) steps.push_back("req=" + std::to_string(n));
  steps.push_back("close");
  HostProcess& c = RunClient(Dir(IniBody(ClientIniLines(0))), 3, steps, seconds(180));
  ExpectRegistered(c, "sizes");
  EXPECT_EQ(ExpectAllAnswered(c, sizes.size()), 2);
  auto reqs = c.Events("req");
  for (size_t i = 0; i < reqs.size() && i < sizes.size(); ++i) {
    EXPECT_EQ(reqs[i]["n"], std::to_string(sizes[i]));
    EXPECT_EQ(reqs[i]["size"], std::to_string(sizes[i]));
  }
  ExpectClosed(c);
  StopServer(server);
  auto msgs = server.Events("msg");
  ASSERT_EQ(msgs.size(), sizes.size() + 1);
  for (size_t i = 0; i < sizes.size(); ++i)
    EXPECT_EQ(msgs[i + 1]["size"], std::to_string(sizes[i]));
}

TEST_F(E2E, ClientsAtOnceEachGetTheirOwnAnswers) {
  for (int n : {2, 8}) {
    SCOPED_TRACE(n);
    HostProcess& server = StartServer({"--workers", "4"});
    std::vector<HostProcess*> clients;
    for (int i = 0; i < n; ++i) {
      std::string reg("reg=c");
      reg += std::to_string(i);
      clients.push_back(
          &StartClient(Dir(IniBody(ClientIniLines(i))), 20 + i,
                       {reg, "req=0", "req=1", "req=2000", "req=30000", "req=7", "close"}));
    }
    std::set<int> ids;
    for (int i = 0; i < n; ++i) {
      HostProcess& c = *clients[i];
      EXPECT_EQ(c.Wait(kClientLimit), 0) << c.label();
      std::string data("c");
      data += std::to_string(i);
      ExpectRegistered(c, data);
      ids.insert(ExpectAllAnswered(c, 5));
      ExpectClosed(c);
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(n)) << "two clients shared an id";
    EXPECT_EQ(ids.count(-1), 0u);
    StopServer(server);
    EXPECT_EQ(server.Events("msg").size(), static_cast<size_t>(6 * n));
  }
}

// The server keeps a client that went away without unregistering; the same
// host and ports registering again get the same id back, other ports a new
// one.
TEST_F(E2E, ReRegistrationWithTheSamePortsGetsTheSameId) {
  HostProcess& server = StartServer();
  const std::string& same = Dir(IniBody(ClientIniLines(0)));
  // The receipt for the last reply is sent by the library's send thread
  // after the call has returned; the pause lets it leave before the process
  // ends, so that the server does not keep re-sending that reply to ports
  // that the next client will bind (its key would answer the next client's
  // first request).
  HostProcess& gone = RunClient(same, 30, {"reg=a", "req=8", "pause=1000", "vanish"});
  ExpectRegistered(gone, "a");
  const int id = ExpectAllAnswered(gone, 1);
  EXPECT_EQ(id, 2);

  EXPECT_EQ(RunClientSession(same, 31, "b", {8}), id);

  const int other_id = RunClientSession(Dir(IniBody(ClientIniLines(1))), 32, "c", {8});
  EXPECT_NE(other_id, id);
  EXPECT_GT(other_id, 0);
  StopServer(server);
}

// Calls a host makes at the wrong moment.
TEST_F(E2E, CallsOutOfTurn) {
  HostProcess& server = StartServer();
  HostProcess& c =
      RunClient(Dir(IniBody(ClientIniLines(0))), 40,
                {"untouched", "close", "reg=turn", "req=5", "close", "untouched", "close"});
  auto untouched = c.Events("untouched");
  ASSERT_EQ(untouched.size(), 2u);
  EXPECT_EQ(untouched[0]["ok"], "1") << "before the registration";
  EXPECT_EQ(untouched[1]["ok"], "1") << "after the unregistration";
  auto closes = c.Events("close");
  ASSERT_EQ(closes.size(), 3u);
  EXPECT_EQ(closes[0]["r"], kFailed) << "before any client was set up";
  EXPECT_EQ(closes[1]["r"], "1");
  EXPECT_EQ(closes[2]["r"], kFailed) << "a second close";
  ExpectRegistered(c, "turn");
  ExpectAllAnswered(c, 1);
  // The host's closes: CloseNetServerM, then SendFromServer and a second
  // CloseNetServerM on the closed server.
  StopServer(server);
  EXPECT_EQ(server.Events("msg").size(), 2u);
}

}  // namespace
}  // namespace blockwire::e2e

// Server hosts that misbehave, and a server stopped by a second start.
#include "e2e_driver.h"
#include "test_socket.h"

namespace blockwire::e2e {
namespace {

// A server host that breaks the rules, one way per case; the client must
// still get every answer.
TEST_F(E2E, ServerHostBreakingTheRules) {
  struct Case {
    const char* option;
    std::function<void(HostProcess&)> check;
  };
  const Case cases[] = {
      {"--inside-once",
       [](HostProcess& s) {
         // An answer inside the callback goes out at once; the host's usual
         // answer from its own thread then finds the registration answered.
         auto inside = s.Events("inside");
         ASSERT_EQ(inside.size(), 1u);
         EXPECT_EQ(inside[0]["type"], "R");
         EXPECT_EQ(inside[0]["r"], "1");
         auto answers = s.Events("answer");
         ASSERT_EQ(answers.size(), 3u);
         for (const auto& a : answers)
           EXPECT_EQ(a["r"], a["type"] == "R" ? kFailed : "1") << a.raw;
       }},
      {"--answer-twice",
       [](HostProcess& s) {
         auto again = s.Events("again");
         ASSERT_EQ(again.size(), 3u);  // the registration and both requests
         for (const auto& a : again) EXPECT_EQ(a["r"], kFailed) << a.raw;
       }},
      {"--bad-types",
       [](HostProcess& s) {
         auto bad = s.Events("badtype");
         ASSERT_EQ(bad.size(), 9u);
         for (const auto& b : bad) EXPECT_EQ(b["r"], kFailed) << b.raw;
       }},
      // Type 256 + 'Q' (337) and 256 + 'R', peer id and block number + 65536:
      // only the low bits count, so every answer reaches its client.
      {"--wide-args", [](HostProcess&) {}},
  };
  int i = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.option);
    HostProcess& server = StartServer({k.option});
    RunClientSession(Dir(IniBody(ClientIniLines(i))), 10 + i, "rules", {5, 2500});
    StopServer(server);
    if (std::string(k.option) != "--inside-once") {
      auto answers = server.Events("answer");
      ASSERT_EQ(answers.size(), 3u);
      for (const auto& a : answers) EXPECT_EQ(a["r"], "1") << a.raw;
    }
    k.check(server);
    ++i;
  }
}

// A bind that succeeds proves the server's sockets are closed: the library
// binds without address reuse.
bool CanBind(uint16_t port) { return testing::RawUdpSocket().Bind(port); }

// A second InitNetServerM while the server runs fails.
void ExpectReinitFails(HostProcess& server) {
  server.Send("reinit");
  auto reinit = server.WaitFor("reinit", kStopLimit);
  ASSERT_TRUE(reinit.has_value());
  EXPECT_EQ((*reinit)["r"], kFailed);
}

TEST_F(E2E, SecondInitNetServerMFailsAndLeavesTheRunningServerServing) {
  HostProcess& server = StartServer();
  ExpectReinitFails(server);
  for (uint16_t i = 0; i < kServerSockets; ++i) EXPECT_FALSE(CanBind(ports_.port(i))) << i;
  // Still the same server: it registers and answers a client, and closes.
  RunClientSession(Dir(IniBody(ClientIniLines(0))), 30, "after-reinit", {5, 2500});
  StopServer(server);
  for (uint16_t i = 0; i < kServerSockets; ++i) EXPECT_TRUE(CanBind(ports_.port(i))) << i;
}

}  // namespace
}  // namespace blockwire::e2e

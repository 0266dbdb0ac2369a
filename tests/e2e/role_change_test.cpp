// Host processes that close one role and take the other: a server that
// closes and then registers as a client of another process, and a client
// that unregisters and then serves one. What the first role left in the
// process must not reach the second.
#include "e2e_driver.h"

namespace blockwire::e2e {
namespace {

// One Net.ini for both roles: the process's own ports for either, and where
// its server is for the client. A short BlockTimeout, so that a registration
// that is never answered fails in seconds.
std::string BothRoles(uint16_t local, uint16_t server_port) {
  return IniBody({"LocalHost=127.0.0.1", "LocalPort=" + std::to_string(local), "CountSockets=2",
                  "ServerHost=127.0.0.1", "ServerPort=" + std::to_string(server_port),
                  "BlockTimeout=3000"});
}

// Waits for the host's server to run, has `while_serving` run meanwhile,
// then closes it.
void ServeOnce(HostProcess& p, const std::function<void()>& while_serving) {
  auto start = p.WaitFor("start", kClientLimit);
  ASSERT_TRUE(start.has_value()) << "the host never started its server";
  EXPECT_EQ((*start)["r"], "1");
  if (while_serving) while_serving();
  p.Send("quit");
  p.CloseStdin();
  EXPECT_EQ(p.Wait(kClientLimit), 0);
}

// The server's close and the client's both say "close": each must be 1.
void ExpectBothClosed(HostProcess& p) {
  auto closes = p.Events("close");
  ASSERT_EQ(closes.size(), 2u) << p.label();
  for (const Event& c : closes) EXPECT_EQ(c["r"], "1") << c.raw;
}

TEST_F(E2E, AProcessTakesTheOtherRoleAfterClosingOne) {
  HostProcess& server = StartServer();

  HostProcess& first_server = StartClient(Dir(BothRoles(ClientPort(0), ServerPort())), 1,
                                          {"serve", "reg=then", "req=1007", "req=2500", "close"});
  ASSERT_NO_FATAL_FAILURE(ServeOnce(first_server, nullptr));
  ExpectRegistered(first_server, "then");
  EXPECT_EQ(ExpectAllAnswered(first_server, 2), 2);
  ExpectBothClosed(first_server);

  HostProcess& first_client = StartClient(Dir(BothRoles(ClientPort(1), ServerPort())), 2,
                                          {"reg=first", "req=1007", "close", "serve"});
  ASSERT_NO_FATAL_FAILURE(ServeOnce(first_client, [&] {
    // A client of the process that was a client.
    EXPECT_EQ(RunClientSession(Dir(BothRoles(ClientPort(2), ClientPort(1))), 3, "later", {2500}),
              2);
  }));
  ExpectRegistered(first_client, "first");
  EXPECT_GE(ExpectAllAnswered(first_client, 1), 2);
  ExpectBothClosed(first_client);
  const auto served = first_client.Events("msg");
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0]["type"], "R");
  EXPECT_EQ(served[1]["type"], "Q");
  EXPECT_EQ(served[1]["size"], "2500");

  StopServer(server);
}

}  // namespace
}  // namespace blockwire::e2e

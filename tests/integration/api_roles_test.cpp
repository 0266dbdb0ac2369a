// One process that takes a role, stops it and takes a role again, of the
// same kind or of the other: the exports' logic on one side through both
// starts and closes, against a server and a client of their own (other
// processes, as far as the side can tell). What the first role left behind
// must not reach the second: a role word that makes a client drop its
// server's replies, a slot that hands a call of the old role to the new one.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api_pair.h"

namespace blockwire::testing {
namespace {

enum class Role {
  kServer,            // serves one client's registration and request
  kClient,            // registers, makes a request, unregisters
  kRefusedServer,     // a server start that Net.ini refuses
  kUnansweredClient,  // a registration that no server takes (-10)
};

const char* NameOf(Role r) {
  switch (r) {
    case Role::kServer:
      return "server";
    case Role::kClient:
      return "client";
    case Role::kRefusedServer:
      return "refused server";
    case Role::kUnansweredClient:
      return "unanswered client";
  }
  return "?";
}

// The side under test (x) binds ports 0 and 1 in either role and looks for
// its server at port 4, where `server` runs; `client` binds 8 and 9 and
// looks for x. A short BlockTimeout, so that a registration that is never
// answered ends soon.
struct Sides {
  Sides() {
    g_inbox.Clear();
    WriteIni(xdir.path(), Ini(ports.port(0), ports.port(4)));
    WriteIni(sdir.path(), Ini(ports.port(4), 0));
    WriteIni(cdir.path(), Ini(ports.port(8), ports.port(0)));
  }
  ~Sides() {
    for (ApiSide* s : {&x, &client, &server}) {
      WaitCloseNetClient(*s);
      CloseNetServer(*s);
    }
  }

  static std::string Ini(uint16_t local, uint16_t server_port) {
    std::string ini = "LocalHost=127.0.0.1\r\nLocalPort=" + std::to_string(local) +
                      "\r\nCountSockets=2\r\nBlockTimeout=3000\r\n";
    if (server_port)
      ini += "ServerHost=127.0.0.1\r\nServerPort=" + std::to_string(server_port) + "\r\n";
    return ini;
  }

  PortBlock ports{16};
  TempDir xdir, sdir, cdir;
  ApiSide x{xdir.path()}, server{sdir.path()}, client{cdir.path()};
};

// The host of `server`: answers the next message it got, which must be of
// `type`, with `answer`.
void HostAnswers(ApiSide& server, uint8_t type, const std::vector<uint8_t>& answer) {
  std::optional<Delivered::Msg> m = g_inbox.Take();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, type);
  EXPECT_EQ(SendFromServer(server, answer.data(), static_cast<uint32_t>(answer.size()), m->peer,
                           m->block, m->type),
            1);
}

// True when `client` is registered at `server`.
bool Register(ApiSide& server, ApiSide& client) {
  std::thread host([&] { HostAnswers(server, 'R', BytesOf("ok")); });
  TNetResult reg{nullptr, 0, -1};
  TNetResult* preg = &reg;
  WaitInitNetClient(client, BytesOf("hi").data(), 2, &preg);
  host.join();
  const std::string got = reg.Data ? std::string(reinterpret_cast<char*>(reg.Data), reg.Size) : "";
  FreeMem(reg.Data);
  EXPECT_GE(reg.Status, 0);
  EXPECT_EQ(got, "1ok");
  return reg.Status >= 0;
}

// One request, answered with its bytes reversed.
void Request(ApiSide& server, ApiSide& client, uint32_t seed) {
  const std::vector<uint8_t> req = Pattern(3000, seed);
  const std::vector<uint8_t> ans(req.rbegin(), req.rend());
  std::thread host([&] { HostAnswers(server, 'Q', ans); });
  TNetResult r{nullptr, 0, -1};
  TNetResult* pr = &r;
  WaitSendToServer(client, req.data(), static_cast<uint32_t>(req.size()), &pr);
  host.join();
  const std::vector<uint8_t> got =
      r.Data ? std::vector<uint8_t>(r.Data, r.Data + r.Size) : std::vector<uint8_t>{};
  FreeMem(r.Data);
  EXPECT_GE(r.Status, 0);
  EXPECT_EQ(got, ans);
  // The low half is the request's block number, and a client's are even.
  EXPECT_EQ(r.Status & 1, 0) << r.Status;
}

// x serves `client`; meanwhile the calls of the client's role reach nothing.
void Serve(Sides& s) {
  ASSERT_EQ(InitNetServer(s.x, &InboxCallback), 1);
  uint8_t marker = 0;
  TNetResult rec{&marker, 7, 9};
  TNetResult* prec = &rec;
  WaitSendToServer(s.x, BytesOf("q").data(), 1, &prec);
  EXPECT_TRUE(rec.Data == &marker && rec.Size == 7u && rec.Status == 9);
  EXPECT_EQ(WaitCloseNetClient(s.x), BLOCKWIRE_E_FAILED);

  if (Register(s.x, s.client)) {
    Request(s.x, s.client, 1);
    EXPECT_EQ(WaitCloseNetClient(s.client), 1);
  }
  EXPECT_EQ(CloseNetServer(s.x), 1);
  EXPECT_EQ(CloseNetServer(s.x), BLOCKWIRE_E_FAILED);
}

// x is a client of `server`; meanwhile the calls of the server's role reach
// nothing.
void BeClient(Sides& s) {
  ASSERT_EQ(InitNetServer(s.server, &InboxCallback), 1);
  if (Register(s.server, s.x)) {
    EXPECT_EQ(CloseNetServer(s.x), BLOCKWIRE_E_FAILED);
    EXPECT_EQ(SendFromServer(s.x, BytesOf("a").data(), 1, 1, 0, 'Q'), BLOCKWIRE_E_FAILED);
    Request(s.server, s.x, 2);
    EXPECT_EQ(WaitCloseNetClient(s.x), 1);
    EXPECT_EQ(WaitCloseNetClient(s.x), BLOCKWIRE_E_FAILED);
  }
  EXPECT_EQ(CloseNetServer(s.server), 1);
}

void Take(Role role, Sides& s) {
  switch (role) {
    case Role::kServer:
      Serve(s);
      break;
    case Role::kClient:
      BeClient(s);
      break;
    case Role::kRefusedServer:
      WriteIni(s.xdir.path(), "LocalHost=127.0.0.1\r\nLocalPort=" +
                                  std::to_string(s.ports.port(0)) + "\r\nCountSockets=0\r\n");
      EXPECT_EQ(InitNetServer(s.x, &InboxCallback), BLOCKWIRE_E_FAILED);
      WriteIni(s.xdir.path(), Sides::Ini(s.ports.port(0), s.ports.port(4)));
      break;
    case Role::kUnansweredClient: {
      TNetResult reg{nullptr, 0, 0};
      TNetResult* preg = &reg;
      EXPECT_EQ(WaitInitNetClient(s.x, BytesOf("hi").data(), 2, &preg), nullptr);
      EXPECT_EQ(reg.Status, BLOCKWIRE_E_UNACKED);
      break;
    }
  }
}

TEST(ApiRoles, EachRoleWorksAfterAnyOtherInOneProcess) {
  const struct {
    Role first, then;
  } cases[] = {
      {Role::kServer, Role::kClient},        {Role::kClient, Role::kServer},
      {Role::kServer, Role::kServer},        {Role::kClient, Role::kClient},
      {Role::kRefusedServer, Role::kClient}, {Role::kUnansweredClient, Role::kServer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(NameOf(c.first)) + ", then " + NameOf(c.then));
    Sides s;
    Take(c.first, s);
    Take(c.then, s);
  }
}

}  // namespace
}  // namespace blockwire::testing

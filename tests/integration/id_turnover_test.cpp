// Peer ids under client turnover: a client that registers, makes a request and
// unregisters, over and over, against one server. Each round takes two ids
// (the sender's provisional record and the registered one), so the ids come
// round; what the server remembers of an id's earlier record (the requests
// it delivered, the blocks it completed) must not hold against its next one.
//
// The server's table is filled with live records first, so that the ids come
// round within a few dozen rounds instead of 16,384.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "api_pair.h"
#include "support/bytes.h"

namespace blockwire::testing {
namespace {

using namespace std::chrono_literals;

class IdTurnover : public ApiPair {
 protected:
  // A short give-up time: a registration taken for a repeat fails then, not
  // two minutes later.
  void SetUp() override {
    ApiPair::SetUp();
    WriteIni(cdir_.path(), "LocalHost=127.0.0.1\r\nLocalPort=" + std::to_string(ports_.port(8)) +
                               "\r\nCountSockets=2\r\nServerHost=127.0.0.1\r\nServerPort=" +
                               std::to_string(server_port()) + "\r\nBlockTimeout=3000\r\n");
  }

  // Holds every id but the last `left` with records of clients elsewhere.
  void FillTable(uint16_t left) {
    PeerTable& t = server_.node.peers;
    for (uint32_t id = 1; id + left <= kMaxPeerId; ++id) {
      PeerRef p = t.NewPeer("127.0.0.9", static_cast<uint16_t>(30000 + id % 1000),
                            static_cast<uint16_t>(id));
      ASSERT_TRUE(p);
      ASSERT_EQ(t.AddPeer(p), 1) << id;
    }
  }

  // One round: register, a request of `size` bytes answered with its bytes
  // reversed, unregister. The host answers on a thread of its own.
  void Round(int round, uint32_t size) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::thread host([&] {
      for (int k = 0; k < 2; ++k) {
        std::optional<Delivered::Msg> m = g_inbox.Take(10s);
        if (!m) return;
        std::vector<uint8_t> a = m->data;
        std::reverse(a.begin(), a.end());
        SendFromServer(server_, a.data(), static_cast<uint32_t>(a.size()), m->peer, m->block,
                       m->type);
      }
    });
    TNetResult reg{nullptr, 0, 0};
    TNetResult* preg = &reg;
    const uint8_t hello[] = {'h', 'i'};
    WaitInitNetClient(client_, hello, 2, &preg);
    std::vector<uint8_t> req(size);
    for (uint32_t i = 0; i < size; ++i) req[i] = static_cast<uint8_t>(i * 7 + round);
    TNetResult r{nullptr, 0, 0};
    if (reg.Status >= 0) r = Request(req);
    host.join();
    EXPECT_GE(reg.Status, 0) << "registration failed";
    FreeMem(reg.Data);
    ASSERT_GE(r.Status, 0) << "request failed";
    std::reverse(req.begin(), req.end());
    EXPECT_EQ(std::vector<uint8_t>(r.Data, r.Data + r.Size), req);
    FreeMem(r.Data);
    EXPECT_EQ(WaitCloseNetClient(client_), 1);
  }
};

// 67 ids left: they come round every 33 rounds, and every round finds the
// ids it takes last held by the rounds before it. Requests of one datagram
// and of several (which go through assembly) alike.
TEST_F(IdTurnover, RegistrationsGoOnWhileTheIdsComeRound) {
  ASSERT_EQ(InitNetServer(server_, &InboxCallback), 1);
  FillTable(67);
  if (HasFatalFailure()) return;
  for (int round = 0; round < 120; ++round) {
    Round(round, round % 2 ? 3000 : 40);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace blockwire::testing

// What becomes of the copies of a registration and of its reply: a server
// re-sends its reply while it has not heard the client's receipt, a client
// re-sends its registration while it has not heard the server's, and a
// restarted client registers again from the same address and ports with
// block number 0.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "api_pair.h"
#include "raw_wire.h"

namespace blockwire::testing {
namespace {

using namespace std::chrono_literals;

uint16_t PeerOf(const Bytes& d) { return d.size() >= kHeaderQ ? GetU16(&d[kOffPeerId]) : 0; }
char KindOf(const Bytes& d) { return d.size() > kOffKind ? static_cast<char>(d[kOffKind]) : 0; }
bool IsReceipt(const uint8_t* d, uint32_t n, uint16_t peer) {
  return n >= kHeader && static_cast<char>(d[kOffKind]) == kKindReceipt &&
         GetU16(d + kOffPeerId) == peer;
}

// An ApiPair whose sides record what they send; the client's tap drops its
// first `lost` receipts to the server's provisional record (peer id 0 on
// the wire: the receipts of the registration reply).
class RegistrationCopies : public ApiPair {
 protected:
  void Tap(int lost) {
    lost_ = lost;
    client_wire_.Decide([this](const uint8_t* d, uint32_t n) {
      TapDecision t;
      if (IsReceipt(d, n, 0) && dropped_.fetch_add(1) < lost_) t.action = TapDecision::kDrop;
      return t;
    });
    server_.node.send.sender().SetTap(server_wire_.Tap());
    client_.node.send.sender().SetTap(client_wire_.Tap());
  }
  size_t RepliesToProvisional() {
    return server_wire_.Count(
        [](const Bytes& d) { return KindOf(d) == kKindReply && PeerOf(d) == 0; });
  }
  size_t ReceiptsToProvisional() {
    return client_wire_.Count(
        [](const Bytes& d) { return KindOf(d) == kKindReceipt && PeerOf(d) == 0; });
  }
  size_t ServerReplies() {
    return CountIn(server_.node.send.list(), [](const TBlockRec& e) { return e.Kind == 'A'; });
  }
  size_t ServerProvisional() {
    return CountIn(server_.node.peers.list(),
                   [](const TNetPeer& p) { return p.RegMark.load() == 'N'; });
  }
  // One request answered by a host thread; the reply's bytes.
  std::string RoundTrip(const std::string& ask, const std::string& answer) {
    std::thread host([&] { Answer(BytesOf(answer)); });
    TNetResult r = Request(BytesOf(ask));
    host.join();
    std::string got = r.Status >= 0 && r.Data ? std::string(r.Data, r.Data + r.Size) : "failed";
    FreeMem(r.Data);
    return got;
  }

  Wire server_wire_, client_wire_;
  std::atomic<int> dropped_{0};
  int lost_ = 0;
};

TEST_F(RegistrationCopies, ClientAcknowledgesReplyCopiesAfterRegistering) {
  Tap(1);
  StartBoth();
  // The server did not hear the first receipt and re-sends its reply: the
  // registered client acknowledges the copy, which takes the reply and the
  // provisional record off the server.
  ASSERT_TRUE(WaitUntil([&] { return ReceiptsToProvisional() >= 2; }, 5s))
      << "a copy of the registration reply went unacknowledged";
  EXPECT_TRUE(WaitUntil([&] { return ServerReplies() == 0 && ServerProvisional() == 0; }, 5s));
  const size_t copies = RepliesToProvisional();
  EXPECT_GE(copies, 2u);
  // Handed over once: nothing waits on the client, and its next exchange
  // gets its own answer, not a registration reply.
  EXPECT_EQ(CountIn(client_.node.recv.list(), [](const TRecvRec&) { return true; }), 0u);
  EXPECT_EQ(RoundTrip("ping", "pong"), "pong");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(RepliesToProvisional(), copies) << "the server still re-sends the reply";
}

// Every receipt of the registration reply is lost: the client's first
// request shows the server that the reply arrived.
TEST_F(RegistrationCopies, FirstRequestUnderTheNewIdEndsTheProvisionalRecord) {
  Tap(1 << 30);
  StartBoth();
  ASSERT_TRUE(WaitUntil([&] { return RepliesToProvisional() >= 2; }, 5s));
  EXPECT_EQ(ServerProvisional(), 1u);
  EXPECT_EQ(RoundTrip("ping", "pong"), "pong");
  EXPECT_TRUE(WaitUntil([&] { return ServerReplies() == 0 && ServerProvisional() == 0; }, 3s))
      << "the registration reply is still being re-sent";
  const size_t copies = RepliesToProvisional();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(RepliesToProvisional(), copies);
}

// A client whose receipts of both its registration reply and its request's
// reply were lost unregisters; a new process on the same ports registers
// with block 0 again and is a new client, not a copy of the first.
TEST_F(RegistrationCopies, ClientRestartedOnItsPortsRegistersAnew) {
  Tap(1 << 30);
  // The block number of the server's first reply under a registered id.
  std::atomic<uint32_t> first_reply{0x10000};
  server_wire_.Decide([&](const uint8_t* d, uint32_t n) {
    uint32_t none = 0x10000;
    if (n >= kHeader && static_cast<char>(d[kOffKind]) == kKindReply && GetU16(d + kOffPeerId))
      first_reply.compare_exchange_strong(none, GetU16(d + kOffBlockNo));
    return TapDecision{};
  });
  client_wire_.Decide([&](const uint8_t* d, uint32_t n) {
    TapDecision t;
    if (n >= kHeader && static_cast<char>(d[kOffKind]) == kKindReceipt &&
        (GetU16(d + kOffPeerId) == 0 || GetU16(d + kOffRefBlockNo) == first_reply.load()))
      t.action = TapDecision::kDrop;
    return t;
  });
  StartBoth();
  EXPECT_EQ(RoundTrip("ping", "pong"), "pong");
  const uint16_t old_id = client_.node.client.server_peer()->Id;
  const auto replies_to_old = [&] {
    return server_wire_.Count([&](const Bytes& d) {
      return KindOf(d) == kKindReply && PeerOf(d) == old_id &&
             GetU16(&d[kOffBlockNo]) == first_reply.load();
    });
  };
  ASSERT_TRUE(WaitUntil([&] { return replies_to_old() >= 2; }, 5s)) << "the reply was not re-sent";
  EXPECT_EQ(WaitCloseNetClient(client_), 1);
  // The unregistration ended the reply as well; the client's record goes
  // with the receipt of its "V".
  EXPECT_TRUE(WaitUntil([&] { return ServerReplies() == 0 && ServerProvisional() == 0; }, 3s));
  EXPECT_TRUE(WaitUntil([&] { return !server_.node.peers.FindPeer(old_id); }, 3s));

  ApiSide next(cdir_.path());
  std::optional<Delivered::Msg> seen;
  std::thread host([&] {
    seen = g_inbox.Take(5s);
    if (seen)
      SendFromServer(server_, reinterpret_cast<const uint8_t*>("again"), 5, seen->peer, seen->block,
                     seen->type);
  });
  TNetResult reg{nullptr, 0, 0};
  TNetResult* preg = &reg;
  const uint8_t hello[] = {'h', 'i'};
  WaitInitNetClient(next, hello, 2, &preg);
  host.join();
  ASSERT_TRUE(seen) << "the new registration was taken for a copy of the old one";
  EXPECT_EQ(seen->type, 'R');
  ASSERT_GE(reg.Status, 0);
  EXPECT_EQ(std::string(reg.Data, reg.Data + reg.Size), "1again");
  FreeMem(reg.Data);
  const uint16_t new_id = next.node.client.server_peer()->Id;
  EXPECT_NE(new_id, old_id);
  std::thread answer([&] { Answer(BytesOf("pong2")); });
  TNetResult r{nullptr, 0, 0};
  TNetResult* pr = &r;
  const std::vector<uint8_t> ping = BytesOf("ping2");
  WaitSendToServer(next, ping.data(), static_cast<uint32_t>(ping.size()), &pr);
  answer.join();
  ASSERT_GE(r.Status, 0);
  EXPECT_EQ(std::string(r.Data, r.Data + r.Size), "pong2");
  FreeMem(r.Data);
  EXPECT_EQ(WaitCloseNetClient(next), 1);
}

// The next datagram the raw socket gets that `match` takes.
template <class Match>
std::optional<Bytes> AwaitDatagram(RawSocket& s, Match&& match,
                                   std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until)
    if (std::optional<Bytes> d = s.Recv(100ms); d && match(*d)) return d;
  return std::nullopt;
}

// The registration of a client at 127.0.0.1 with one port.
Bytes RegistrationFrom(uint16_t port, const std::string& data) {
  Bytes m = Registration("127.0.0.1", port);
  const size_t at = m.size();
  m.resize(at + data.size());
  std::copy(data.begin(), data.end(), m.begin() + static_cast<std::ptrdiff_t>(at));
  return m;
}

// A client played by a raw socket: its registration is answered and its
// receipt of the reply heard, so the provisional record goes; a copy of the
// registration that comes later is acknowledged and answered with the same
// reply, and not delivered again, until the client shows that it has the
// reply. Then the same registration
// is a client restarted on those ports, and is delivered.
TEST_F(RegistrationCopies, LateCopyIsNotDeliveredAgainButARestartIs) {
  ASSERT_EQ(InitNetServer(server_, &InboxCallback), 1);
  struct Case {
    const char* shows;
    Bytes message;  // sent under the client's id
  };
  const Case cases[] = {{"a request", BytesOf("Qx")}, {"an unregistration", BytesOf("U")}};
  uint16_t port_index = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    const uint16_t port = ports_.port(port_index++);
    RawSocket raw(kLoopbackV4, port);
    ASSERT_TRUE(raw.ok());
    const Bytes reg = RegistrationFrom(port, "hi");
    const Bytes reg_datagram =
        Datagram(kKindRequest, 0, 0, 0, static_cast<uint32_t>(reg.size()), reg);
    ASSERT_TRUE(raw.SendTo(server_port(), reg_datagram));
    std::optional<Delivered::Msg> m = Answer(BytesOf("ok"));
    ASSERT_TRUE(m && m->type == 'R');
    const std::optional<Bytes> reply = AwaitDatagram(raw, [](const Bytes& d) {
      return KindOf(d) == kKindReply && PeerOf(d) == 0 && d.size() > kHeader + 3;
    });
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)[kHeader], 'O');
    const uint16_t id = GetU16(&(*reply)[kHeader + 1]);
    const uint16_t reply_block = GetU16(&(*reply)[kOffBlockNo]);
    ASSERT_TRUE(
        raw.SendTo(server_port(), Datagram(kKindReceipt, 0, 2, 0, 1, BytesOf("O"), reply_block)));
    const auto provisional_gone = [&] {
      return server_.node.peers.FindPeerByAddress(LoopbackTo(port)) == 0 &&
             CountIn(server_.node.send.list(),
                     [&](const TBlockRec& e) { return KeyPeer(e.Key) == m->peer; }) == 0;
    };
    ASSERT_TRUE(WaitUntil(provisional_gone, 3s));

    // The wire kept a copy of the registration until now, or the client
    // died with its reply and this is its next process: either way it gets
    // the same reply, and the host is not asked again.
    ASSERT_TRUE(raw.SendTo(server_port(), reg_datagram));
    EXPECT_TRUE(AwaitCompleteReceipt(raw, 0));
    const std::optional<Bytes> again_reply = AwaitDatagram(raw, [](const Bytes& d) {
      return KindOf(d) == kKindReply && PeerOf(d) == 0 && d.size() > kHeader + 3;
    });
    ASSERT_TRUE(again_reply) << "the copy was not answered";
    EXPECT_EQ(Bytes(again_reply->begin() + kHeader, again_reply->end()),
              Bytes(reply->begin() + kHeader, reply->end()));
    EXPECT_FALSE(g_inbox.Take(1s)) << "the copy was delivered again";
    ASSERT_TRUE(raw.SendTo(server_port(), Datagram(kKindReceipt, 0, 4, 0, 1, BytesOf("O"),
                                                   GetU16(&(*again_reply)[kOffBlockNo]))));
    EXPECT_TRUE(WaitUntil(provisional_gone, 3s)) << "the copy's record stayed";

    const Bytes& shown = c.message;
    ASSERT_TRUE(raw.SendTo(server_port(), Datagram(kKindRequest, id, 2, 0,
                                                   static_cast<uint32_t>(shown.size()), shown)));
    if (shown[0] == 'Q') {
      std::optional<Delivered::Msg> q = Answer(BytesOf("y"));
      ASSERT_TRUE(q && q->type == 'Q' && q->peer == id);
    } else {
      ASSERT_TRUE(AwaitDatagram(raw, [&](const Bytes& d) {
        return KindOf(d) == kKindReply && PeerOf(d) == id && d.size() == kHeader + 1 &&
               d[kHeader] == 'V';
      }));
    }

    // The same registration now comes from a new process of that client.
    ASSERT_TRUE(raw.SendTo(server_port(), reg_datagram));
    std::optional<Delivered::Msg> again = Answer(BytesOf("ok"));
    ASSERT_TRUE(again) << "a restarted client was taken for a copy";
    EXPECT_EQ(again->type, 'R');
  }
}

// A sender that has not registered gives the host one registration at a
// time: others from its address and port, under other block numbers, are
// what a flood sends, and go undelivered.
TEST_F(RegistrationCopies, OneRegistrationAtATimeFromASender) {
  ASSERT_EQ(InitNetServer(server_, &InboxCallback), 1);
  const uint16_t port = ports_.port(10);
  RawSocket raw(kLoopbackV4, port);
  ASSERT_TRUE(raw.ok());
  const char* const data[] = {"r0", "r1", "r2", "r3"};
  for (uint16_t block = 0; block < 4; ++block) {
    const Bytes reg = RegistrationFrom(port, data[block]);
    ASSERT_TRUE(raw.SendTo(server_port(), Datagram(kKindRequest, 0, block, 0,
                                                   static_cast<uint32_t>(reg.size()), reg)));
  }
  std::optional<Delivered::Msg> first = g_inbox.Take(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(first->data.begin(), first->data.end()), "r0");
  EXPECT_FALSE(g_inbox.Take(1500ms)) << "a second registration from the sender was delivered";
  EXPECT_NE(ReadFileText(sdir_.path() + "/LogS.txt").find("RegistrationInProgress\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace blockwire::testing

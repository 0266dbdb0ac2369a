// A client that plays the wire by hand: what the server does with a request
// that comes after its sender unregistered.
#include <cstring>

#include "bytes.h"
#include "e2e_driver.h"
#include "test_socket.h"

namespace blockwire::e2e {
namespace {

// A client that plays the wire by hand, so that it can hold its id after
// unregistering: it never acknowledges the server's unregistration reply,
// which keeps its record in the server's table, marked as unregistering.
class RawClient {
 public:
  struct Datagram {
    uint8_t kind;
    uint16_t block, peer, ref;
    std::vector<uint8_t> payload;
  };

  explicit RawClient(uint16_t port) : port_(port) { bound_ = socket_.Bind(port); }
  bool bound() const { return bound_; }

  // A one-packet block: header (17 bytes for 'Q', else 19 with the referred
  // block), then the payload.
  void Send(uint16_t to, uint8_t kind, uint16_t block, uint16_t peer, uint16_t ref,
            const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> d(kind == 'Q' ? 17 : 19, 0);
    Put16(d, 4, block);
    Put16(d, 6, peer);
    Put32(d, 12, static_cast<uint32_t>(payload.size()));
    d[16] = kind;
    if (kind != 'Q') Put16(d, 17, ref);
    d.insert(d.end(), payload.begin(), payload.end());
    socket_.SendTo(to, d);
  }

  // The registration message: 'R', the endpoint description (host text,
  // one range of one port: this socket) and the application's data.
  std::vector<uint8_t> Registration(const std::string& data) const {
    const std::string host = "127.0.0.1";
    const uint32_t h = static_cast<uint32_t>(host.size());
    std::vector<uint8_t> m(5 + 4 + h + 3);
    m[0] = 'R';
    Put32(m, 1, 4 + h + 3);
    Put32(m, 5, h);
    std::memcpy(m.data() + 9, host.data(), h);
    Put16(m, 9 + h, port_);
    m[9 + h + 2] = 1;
    for (char c : data) m.push_back(static_cast<uint8_t>(c));
    return m;
  }

  // The first datagram (already received or arriving within `limit`) of
  // this kind that refers to block `ref`.
  std::optional<Datagram> Expect(uint8_t kind, uint16_t ref, milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      for (const auto& g : got_)
        if (g.kind == kind && g.ref == ref) return g;
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      const auto d = socket_.Recv(milliseconds(left));
      if (!d) continue;
      const std::vector<uint8_t>& b = d->bytes;
      if (b.size() < 19 || b[16] == 'Q') continue;  // the server sends no requests
      got_.push_back(Datagram{b[16], Get16(&b[4]), Get16(&b[6]), Get16(&b[17]),
                              std::vector<uint8_t>(b.begin() + 19, b.end())});
    }
  }

 private:
  static void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
  }
  static void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
  }
  static uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

  uint16_t port_;
  testing::RawUdpSocket socket_;
  bool bound_ = false;
  std::vector<Datagram> got_;
};

using testing::BytesOf;
using testing::Hex;

TEST_F(E2E, RequestAfterUnregistrationIsAcknowledgedButNotDelivered) {
  constexpr milliseconds kWire{20000};
  HostProcess& server = StartServer();
  RawClient raw(ports_.port(28));
  ASSERT_TRUE(raw.bound());
  const uint16_t to = ServerPort();

  // Registration with peer id 0; the answer comes on the provisional
  // record and is acknowledged like any reply.
  raw.Send(to, 'Q', 0, 0, 0, raw.Registration("raw"));
  auto reply = raw.Expect('A', 0, kWire);
  ASSERT_TRUE(reply.has_value());
  ASSERT_GE(reply->payload.size(), 3u);
  ASSERT_EQ(reply->payload[0], 'O');
  const uint16_t id = static_cast<uint16_t>(reply->payload[1] | (reply->payload[2] << 8));
  EXPECT_EQ(id, 2);
  raw.Send(to, 'N', 2, 0, reply->block, {'O'});

  // A request while registered is delivered and answered.
  raw.Send(to, 'Q', 4, id, 0, BytesOf("Qabc"));
  auto answer = raw.Expect('A', 4, kWire);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->payload, BytesOf("cba"));
  raw.Send(to, 'N', 6, id, answer->block, {'O'});

  // The unregistration is answered ("V"), and deliberately not acknowledged.
  raw.Send(to, 'Q', 8, id, 0, BytesOf("U"));
  auto v = raw.Expect('A', 8, kWire);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->payload, BytesOf("V"));

  // The same id asks again: the server acknowledges the request...
  raw.Send(to, 'Q', 10, id, 0, BytesOf("Qlate"));
  auto receipt = raw.Expect('N', 10, kWire);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->payload, BytesOf("O"));

  // ...and does not deliver it. The receive thread routes datagrams one at
  // a time and the delivery thread hands entries over in arrival order, so
  // once a registration sent after it has reached the host, the late
  // request would have reached it first.
  RawClient marker(ports_.port(29));
  ASSERT_TRUE(marker.bound());
  marker.Send(to, 'Q', 0, 0, 0, marker.Registration("sync"));
  ASSERT_TRUE(server.WaitFor(
      "msg", kWire, [](const Event& e) { return e["type"] == "R" && e.Data() == Hex("sync"); }));
  StopServer(server);
  std::vector<std::string> seen;
  for (const auto& m : server.Events("msg")) seen.push_back(m["type"] + " " + m.Data());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"R " + Hex("raw"), "Q " + Hex("abc"), "R " + Hex("sync")}));
}

}  // namespace
}  // namespace blockwire::e2e

// A client that paces exactly as the protocol's text says, written here on a
// plain socket, against a server Node: it sends its request in bursts of
// five and gives the next burst only when a receipt report comes (or its
// 1000 ms resend interval runs out), and it reports every fifth packet of
// the reply and "O" at the end. The server's pacing is ours to choose, and
// the optional window settings are each side's own, so such a peer must be
// served byte for byte under the default settings and under the window
// settings alike, also when the way back loses datagrams. Under the window
// settings the server also reports on the request more often (FastResend's
// fast receipts), which only brings the letter's next burst sooner.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "raw_wire.h"
#include "transport/datagram.h"

namespace blockwire::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kLetterId = 9;

// The sending half of the letter: status letters, the last packet sent and
// a pass of at most five unconfirmed packets from the one after it.
struct LetterSender {
  LetterSender(const Bytes& body, uint16_t block) : body(body), block(block) {
    status.assign(PacketCount(static_cast<uint32_t>(body.size()), 'Q'), 'N');
    last_sent = static_cast<uint32_t>(status.size());
  }
  std::vector<Bytes> Pass() {
    std::vector<Bytes> out;
    const auto n = static_cast<uint32_t>(status.size());
    const uint32_t s = last_sent + 1 < n ? last_sent + 1 : 0;
    for (uint32_t k = 0; k < n && out.size() < 5; ++k) {
      const uint32_t i = (s + k) % n;
      if (status[i] == 'Y') continue;
      const uint32_t p = MaxPayload('Q');
      const auto from = body.begin() + static_cast<long>(i) * p;
      const auto len = std::min<size_t>(p, body.size() - static_cast<size_t>(i) * p);
      out.push_back(Datagram('Q', kLetterId, block, i, static_cast<uint32_t>(body.size()),
                             Bytes(from, from + static_cast<long>(len))));
      last_sent = i;
    }
    return out;
  }
  bool Done() const { return std::find(status.begin(), status.end(), 'N') == status.end(); }

  Bytes body;
  uint16_t block;
  std::vector<uint8_t> status;
  uint32_t last_sent;
};

struct LetterCase {
  const char* name;
  PacingSettings server;
  uint32_t drop_every;  // of the datagrams that reach the letter peer; 0: none
};
void PrintTo(const LetterCase& c, std::ostream* os) { *os << c.name; }

class LetterPeer : public ::testing::TestWithParam<LetterCase> {};

TEST_P(LetterPeer, IsServedByteForByte) {
  const LetterCase& c = GetParam();
  NodePair pair(3);
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  Node& server = pair.server();
  server.ctx.pacing = c.server;
  RawSocket raw(kLoopbackV4, pair.ports().port(12));
  ASSERT_TRUE(raw.ok());
  // The server's record of this peer, as a registration would have made it.
  {
    std::vector<uint8_t> d(4 + 9 + 3);
    uint32_t at = 0;
    WriteText(d.data(), "127.0.0.1", at);
    PutU16(d.data() + at, pair.ports().port(12));
    d[at + 2] = 1;
    PeerRef p = server.peers.PeerFromDescriptor(d.data(), at + 3);
    ASSERT_TRUE(p);
    p->Id = kLetterId;
    ASSERT_EQ(server.peers.AddPeer(p), 1);
  }
  const uint16_t to = pair.ports().port(0);
  uint16_t next_block = 0;
  uint32_t received = 0;

  for (const auto& [req_size, reply_size] :
       {std::pair<size_t, size_t>{12 * 1007 - 3, 40 * 1005 + 7}, {300, 9 * 1005}}) {
    SCOPED_TRACE(req_size);
    Bytes req = Pattern(req_size, 5);
    req[0] = 'Q';
    const Bytes reply = Pattern(reply_size, 6);
    LetterSender out(req, next_block);
    next_block += 2;
    const size_t delivered_before = pair.delivered.count();
    for (const Bytes& d : out.Pass()) ASSERT_TRUE(raw.SendTo(to, d));
    auto last_news = Clock::now();
    bool answered = false;
    std::vector<uint8_t> in_status;
    Bytes in_data;
    uint32_t since = 0;
    uint32_t reply_datagrams = 0;
    std::optional<Bytes> got;
    const auto until = Clock::now() + 30s;
    while (!got && Clock::now() < until) {
      if (!answered && pair.delivered.count() > delivered_before) {
        std::lock_guard<std::mutex> g(pair.delivered.m);
        const Delivered::Msg& m = pair.delivered.msgs.back();
        ASSERT_EQ(m.data, Bytes(req.begin() + 1, req.end())) << "the message after its type byte";
        ASSERT_EQ(m.peer, kLetterId);
        ASSERT_EQ(m.block, out.block);
        ASSERT_EQ(server.server.SendToClient(reply.data(), static_cast<uint32_t>(reply.size()),
                                             m.peer, m.block),
                  1);
        answered = true;
      }
      if (!out.Done() && Clock::now() - last_news > 1000ms) {
        for (const Bytes& d : out.Pass()) ASSERT_TRUE(raw.SendTo(to, d));
        last_news = Clock::now();
      }
      std::optional<Bytes> d = raw.Recv(20ms);
      if (!d) continue;
      if (c.drop_every && ++received % c.drop_every == 0) continue;
      DatagramHeader h;
      ASSERT_TRUE(ParseHeader(d->data(), static_cast<uint32_t>(d->size()), h));
      ASSERT_EQ(h.PeerId, kLetterId);
      const Bytes payload(d->begin() + HeaderLength(h.Kind), d->end());
      if (h.Kind == 'N' && h.RefBlockNo == out.block) {
        MarkReceivedRuns(payload.data(), static_cast<uint32_t>(payload.size()), out.status.data(),
                         static_cast<uint32_t>(out.status.size()));
        if (!out.Done()) {
          for (const Bytes& p : out.Pass()) ASSERT_TRUE(raw.SendTo(to, p));
        }
        last_news = Clock::now();
      } else if (h.Kind == 'A' && h.RefBlockNo == out.block) {
        ++reply_datagrams;
        ASSERT_EQ(h.Size, reply.size());
        const uint32_t n = PacketCount(h.Size, 'A');
        ASSERT_LT(h.Index, n);
        ASSERT_EQ(payload.size(), PacketPayload(h.Size, 'A', h.Index));
        if (in_status.empty()) {
          in_status.assign(n, 'N');
          in_data.assign(h.Size, 0);
          out.status.assign(out.status.size(), 'Y');  // the reply answers it all
        }
        in_status[h.Index] = 'Y';
        std::copy(payload.begin(), payload.end(),
                  in_data.begin() + static_cast<long>(h.Index) * MaxPayload('A'));
        const auto missing =
            static_cast<uint32_t>(std::count(in_status.begin(), in_status.end(), 'N'));
        if (missing == 0) {
          ASSERT_TRUE(
              raw.SendTo(to, Datagram('N', kLetterId, next_block, 0, 1, BytesOf("O"), h.BlockNo)));
          next_block += 2;
          got = in_data;
        } else if (++since >= 5) {
          since = 0;
          TGrowBuffer runs;
          uint32_t len = 0;
          ASSERT_EQ(BuildRunList(in_status.data(), n, missing, runs, len), 1);
          ASSERT_TRUE(raw.SendTo(to, Datagram('N', kLetterId, next_block, 0, len,
                                              Bytes(runs.Data, runs.Data + len), h.BlockNo)));
          next_block += 2;
        }
      }
    }
    ASSERT_TRUE(got) << "no whole reply in 30 s";
    EXPECT_EQ(*got, reply);
    // On a clean path every report brings the next burst at once, so under
    // the protocol's pacing nothing goes twice (its resend interval is far
    // off); the window's resend time follows the round trip, so it is not
    // held to this.
    if (!c.drop_every && !c.server.windowed()) {
      EXPECT_EQ(reply_datagrams, PacketCount(static_cast<uint32_t>(reply.size()), 'A'));
    }
  }
  // The complete receipt ended the server's reply.
  EXPECT_TRUE(WaitUntil([&] {
    return CountIn(server.send.list(), [](const TBlockRec& e) { return e.Kind == 'A'; }) == 0;
  }));
}

INSTANTIATE_TEST_SUITE_P(ServerPacing, LetterPeer,
                         ::testing::Values(LetterCase{"Default", {}, 0},
                                           LetterCase{"DefaultLossyWayBack", {}, 9},
                                           LetterCase{"Window", {64, true}, 0},
                                           LetterCase{"WindowLossyWayBack", {64, true}, 9}),
                         [](const ::testing::TestParamInfo<LetterCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace blockwire::testing

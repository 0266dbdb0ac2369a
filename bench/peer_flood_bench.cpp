// A server's receive path under a flood of new senders: the time
// Receiver::ParseDatagram takes for one registration from a sender it
// has not seen, as the peer table fills and after, and the time of the
// datagrams that matter meanwhile: a request of a registered client (one
// registered before the flood, one during it), and a repeat from a sender
// already known; then the table left and the time of a lookup by id in it.
//
// The Node is held as the fuzz harness of the receive path holds it: pool
// open on loopback, send and receive threads made but at stage 3, where both
// stay idle, so that this thread plays the receive thread. Every 64
// datagrams it also plays the send thread and the host (untimed): it drops
// the queued receipts and the delivered registrations, so that the senders'
// peers are idle as they would be once answered.
//
// A plain program, not Google Benchmark: each figure is one pass while the
// table fills. A datagram that takes over a second stops its phase once
// 20 s have gone (where each one walks the table, later ones are slower).
//
//   peer_flood_bench [senders]      (default 40000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "node.h"
#include "support/bytes.h"
#include "temp_dir.h"
#include "test_ports.h"

namespace blockwire {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kClientId = 7;
constexpr uint16_t kLateId = 30000;

platform::SockAddrIn Sender(uint32_t k) {
  platform::SockAddrIn a;
  a.family = platform::kAfInet;
  // 127.77.x.y, 250 ports on each address.
  const uint32_t n = k / 250 + 1;
  const uint8_t b[4] = {127, 77, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  std::memcpy(&a.addr_be, b, 4);
  a.port_be = platform::HostToNet16(static_cast<uint16_t>(21000 + k % 250));
  return a;
}

// A whole registration in one datagram: 'R', D, host "flood", one port.
std::vector<uint8_t> RegistrationDatagram() {
  std::vector<uint8_t> m(1 + 4 + 4 + 5 + 3);
  m[0] = 'R';
  PutU32(m.data() + 1, 12);
  uint32_t at = 5;
  WriteText(m.data(), "flood", at);
  PutU16(m.data() + at, 21000);
  m[at + 2] = 1;
  std::vector<uint8_t> d(kHeaderQ + m.size());
  WriteHeader(d.data(), MakeBlockKey(0, 0), 0, static_cast<uint32_t>(m.size()), kKindRequest, 0);
  std::copy(m.begin(), m.end(), d.begin() + kHeaderQ);
  return d;
}

struct Phase {
  std::string name;
  std::vector<double> us;
  bool stopped = false;
};

void Print(const Phase& p) {
  if (p.us.empty()) {
    std::printf("| %s | 0 | | | | |\n", p.name.c_str());
    return;
  }
  std::vector<double> v = p.us;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  const auto at = [&](double q) {
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
  };
  std::printf("| %s | %zu%s | %.2f | %.2f | %.2f | %.1f |\n", p.name.c_str(), v.size(),
              p.stopped ? " (stopped)" : "", sum / static_cast<double>(v.size()), at(0.5), at(0.99),
              v.back());
}

int Run(uint32_t senders) {
  testing::PortBlock ports(4);
  testing::TempDir dir;
  Node node(dir.path());
  node.ctx.net_mode.store('S');
  if (node.pool.Open("127.0.0.1", ports.port(0), 1) != 1 || node.send.Start() != 1 ||
      node.receiver.Start() != 1) {
    std::fprintf(stderr, "the Node did not start\n");
    return 1;
  }
  // A registered client, as a registration leaves it.
  PeerRef client = node.peers.NewPeer("127.0.0.1", ports.port(1), kClientId);
  if (!client || node.peers.AddPeer(client) != 1) return 1;
  platform::SockAddrIn client_from;
  SockAddr(node.ctx, "127.0.0.1", ports.port(1), client_from);

  const std::vector<uint8_t> reg = RegistrationDatagram();
  std::vector<uint8_t> req(kHeaderQ + 12, 'x');
  req[kHeaderQ] = 'Q';
  uint16_t client_block = 0, late_block = 0;
  PeerRef late;
  platform::SockAddrIn late_from;
  SockAddr(node.ctx, "127.0.0.1", ports.port(2), late_from);

  auto drain = [&] {
    TLockedList<TBlockRec>* sent = node.send.list();
    if (LockList(sent, platform::CurrentThreadId(), 5000) == 0) {
      while (!sent->List.Empty()) node.send.RemoveSentBlock(sent->List.Head, nullptr);
      UnlockList(sent);
    }
    if (node.recv.Lock()) {
      while (!node.recv.list()->List.Empty())
        node.recv.RemoveRecvRec(node.recv.list()->List.Head, nullptr);
      node.recv.delivered().Clear();
      node.recv.Unlock();
    }
  };
  auto time_one = [&](const std::vector<uint8_t>& d, const platform::SockAddrIn& from) {
    const auto t0 = Clock::now();
    node.receiver.ParseDatagram(d.data(), static_cast<uint32_t>(d.size()), from);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };

  const uint32_t bounds[] = {1000, 4096, 16384, 32767, senders};
  Phase phases[] = {{"new senders 1 - 1000", {}},
                    {"new senders 1001 - 4096", {}},
                    {"new senders 4097 - 16384", {}},
                    {"new senders 16385 - 32767", {}},
                    {"new senders 32768 on", {}}};
  Phase client_phase{"registered client's request (one per 256 senders)", {}};
  Phase late_phase{"request of a client registered after 2000 senders (one per 256)", {}};
  Phase repeat_phase{"known sender's repeat (one per 256 senders)", {}};
  uint32_t k = 0;
  const auto start = Clock::now();
  for (size_t ph = 0; ph < 5; ++ph) {
    const auto phase_start = Clock::now();
    for (; k < std::min(bounds[ph], senders); ++k) {
      const double us = time_one(reg, Sender(k));
      phases[ph].us.push_back(us);
      if (us > 1e6 && Clock::now() - phase_start > std::chrono::seconds(20)) {
        phases[ph].stopped = true;
        break;
      }
      if (k % 64 == 63) drain();
      // A client that registers while the flood runs: in a list it comes
      // after the senders before it.
      if (k == 2000) {
        late = node.peers.NewPeer("127.0.0.1", ports.port(2), kLateId);
        if (!late || node.peers.AddPeer(late) != 1) late.reset();
      }
      if (k % 256 == 255) {
        WriteHeader(req.data(), MakeBlockKey(kClientId, client_block), 0, 12, kKindRequest, 0);
        client_block = static_cast<uint16_t>(client_block + 2);
        client_phase.us.push_back(time_one(req, client_from));
        repeat_phase.us.push_back(time_one(reg, Sender(k)));
        if (late) {
          WriteHeader(req.data(), MakeBlockKey(kLateId, late_block), 0, 12, kKindRequest, 0);
          late_block = static_cast<uint16_t>(late_block + 2);
          late_phase.us.push_back(time_one(req, late_from));
        }
      }
    }
    if (phases[ph].stopped) break;
  }
  drain();
  const double total_s = std::chrono::duration<double>(Clock::now() - start).count();

  // The table after the flood.
  size_t records = 0, provisional = 0;
  std::set<uint16_t> ids;
  bool client_there = false;
  if (LockList(node.peers.list(), platform::CurrentThreadId(), 5000) == 0) {
    if (!node.peers.list()->List.Empty())
      for (auto* n = node.peers.list()->List.Head; n; n = n->Next) {
        ++records;
        ids.insert(n->Item->Id);
        provisional += n->Item->RegMark.load() == 'N';
        client_there |= n->Item == client.get();
      }
    UnlockList(node.peers.list());
  }
  // Finding a record by id in that table, as every datagram's way does.
  const auto f0 = Clock::now();
  constexpr int kFinds = 2000;
  int found = 0;
  for (int i = 0; i < kFinds; ++i)
    found += static_cast<bool>(node.peers.FindPeer(static_cast<uint16_t>(1 + i * 16)));
  const double find_us =
      std::chrono::duration<double, std::micro>(Clock::now() - f0).count() / kFinds;

  std::printf("senders sent: %u of %u, in %.1f s\n", k, senders, total_s);
  std::printf(
      "| datagrams | count | mean us | p50 us | p99 us | max us |\n|---|---|---|---|---|---|\n");
  for (const Phase& p : phases) Print(p);
  Print(client_phase);
  Print(late_phase);
  Print(repeat_phase);
  std::printf(
      "\ntable after: %zu records (%zu provisional), %zu distinct ids%s; registered client %s\n",
      records, provisional, ids.size(), ids.size() == records ? "" : " -- AN ID IS HELD TWICE",
      client_there ? "kept" : "GONE");
  std::printf("FindPeer in that table: %.3f us per lookup (%d of %d found)\n", find_us, found,
              kFinds);
  node.Stop();
  return 0;
}

}  // namespace
}  // namespace blockwire

int main(int argc, char** argv) {
  const uint32_t senders =
      argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 40000;
  return blockwire::Run(senders);
}

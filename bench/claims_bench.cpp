// What a sender can make a receiving side spend, measured against a running
// server Node on loopback (the integration tests' WiredPair):
//
//   flood    a registered peer sends N first packets of blocks that each
//            claim 4 GiB: the server's resident memory before and after, its
//            assembly entries and the bytes they claim, then whether an
//            honest three-packet request of the same peer still goes through
//   runlist  BuildRunList for a block whose every other packet is held
//            (64 MiB and 192 MiB of 1005-byte packets): time and size
//   dups     a peer that has not registered opens a 32 MiB request and sends
//            every other packet of its first part (phase "fresh"), then
//            100 KiB of repeats of packet 0 (phase "dups"): the bytes it
//            sent and the receipt-report bytes the server sent it, per phase
//
// Prints one "key=value" line per measurement. Run one mode per process
// (the resident figures are the process's own):
//   build/bench/bench/claims_bench flood|runlist|dups
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "node_fixture.h"
#include "raw_wire.h"

namespace blockwire::testing {
namespace {

using Clock = std::chrono::steady_clock;

long ResidentKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Bytes a Node sent, by kind, counted on its send thread.
struct ByteCount {
  std::atomic<uint64_t> receipts{0}, receipt_datagrams{0}, all{0};
  void Add(const uint8_t* d, uint32_t n) {
    all.fetch_add(n);
    if (n > kOffKind && d[kOffKind] == kKindReceipt) {
      receipts.fetch_add(n);
      receipt_datagrams.fetch_add(1);
    }
  }
};

// Waits until the count stops moving for `quiet` (at most `limit`).
void AwaitQuiet(const std::atomic<uint64_t>& v, std::chrono::milliseconds quiet,
                std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  uint64_t last = v.load();
  auto since = Clock::now();
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t now = v.load();
    if (now != last) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since >= quiet) {
      return;
    }
  }
}

struct AssemblyView {
  size_t entries = 0;
  uint64_t claimed = 0;
};
AssemblyView ViewAssembly(Node& n) {
  AssemblyView v;
  ForEachIn(n.assembly.list(), [&](const TBlockRec& e) {
    ++v.entries;
    v.claimed += e.Size;
  });
  return v;
}

int Flood(uint32_t count) {
  WiredPair w;
  w.Start();
  const uint16_t raw_port = w.pair.ports().port(12);
  RawSocket raw(kLoopbackV4, raw_port);
  PeerRef p = w.server().peers.NewPeer("127.0.0.1", raw_port, kRawId);
  if (!raw.ok() || !p || w.server().peers.AddPeer(p) != 1) return 1;
  const long before = ResidentKiB();
  const Bytes first = Pattern(kMaxPayloadQ, 5);
  for (uint32_t i = 0; i < count; ++i) {
    const auto block = static_cast<uint16_t>(100 + 2 * i);
    if (!raw.SendTo(w.server_port(), Datagram(kKindRequest, kRawId, block, 0, 0xFFFFFFFFu, first)))
      return 1;
    // Each claim costs the unmended server a few milliseconds (its status
    // letters); paced so that none is lost in the socket's buffer.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  // A single request after them: once it is delivered, every claim was read.
  const uint16_t sentinel = static_cast<uint16_t>(100 + 2 * count);
  raw.SendTo(w.server_port(), Datagram(kKindRequest, kRawId, sentinel, 0, 6, BytesOf("Qsent.")));
  const bool read_all = AwaitSentinel(w.pair.delivered, w.server_wire, sentinel);
  const long after = ResidentKiB();
  const AssemblyView v = ViewAssembly(w.server());

  // The same peer's honest request of three packets.
  Bytes body = Pattern(2500, 9);
  body[0] = 'Q';
  const auto honest = static_cast<uint16_t>(sentinel + 2);
  for (const Bytes& d : Packets(kKindRequest, kRawId, honest, body)) raw.SendTo(w.server_port(), d);
  const bool delivered = WaitUntil([&] {
    const std::vector<uint16_t> b = DeliveredBlocks(w.pair.delivered);
    return std::find(b.begin(), b.end(), honest) != b.end();
  });
  std::printf(
      "flood claims=%u read_all=%d rss_before_MiB=%.1f rss_after_MiB=%.1f entries=%zu "
      "claimed_MiB=%.1f honest_request_delivered=%d\n",
      count, read_all, before / 1024.0, after / 1024.0, v.entries, v.claimed / 1048576.0,
      delivered);
  return 0;
}

int RunList() {
  for (uint32_t mib : {64u, 192u}) {
    const uint32_t size = mib << 20;
    const uint32_t n = PacketCount(size, kKindReply);
    std::vector<uint8_t> status(n, 'N');
    for (uint32_t i = 0; i < n; i += 2) status[i] = 'Y';
    const auto outstanding = static_cast<uint32_t>(std::count(status.begin(), status.end(), 'N'));
    std::vector<double> ms;
    uint32_t len = 0;
    for (int k = 0; k < 3; ++k) {
      TGrowBuffer out;
      const auto t0 = Clock::now();
      if (BuildRunList(status.data(), n, outstanding, out, len) != 1) return 1;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("runlist block_MiB=%u packets=%u report_bytes=%u median_ms=%.3f\n", mib, n, len,
                ms[1]);
  }
  return 0;
}

int Dups(uint32_t held, uint32_t dup_bytes) {
  ByteCount out;
  WiredPair w;
  w.server_wire.Decide([&](const uint8_t* d, uint32_t n) {
    out.Add(d, n);
    return TapDecision{};
  });
  w.Start();
  RawSocket raw(kLoopbackV4, w.pair.ports().port(12));
  if (!raw.ok()) return 1;
  constexpr uint32_t kSize = 32u << 20;
  const Bytes part = Pattern(kMaxPayloadQ, 3);
  uint64_t in = 0;
  auto send = [&](uint32_t index) {
    // Unnamed: the server opens a provisional peer for this address.
    const Bytes d = Datagram(kKindRequest, 0, 40, index, kSize, part);
    raw.SendTo(w.server_port(), d);
    in += d.size();
  };
  // Phase "fresh": packets 0, 2, 4, ... so that every report lists `held` runs.
  for (uint32_t k = 0; k < held; ++k) {
    send(2 * k);
    if (k % 5 == 4) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  AwaitQuiet(out.all, std::chrono::milliseconds(500), std::chrono::seconds(120));
  const uint64_t fresh_in = in, fresh_out = out.receipts.load(),
                 fresh_reports = out.receipt_datagrams.load();
  // Phase "dups": packet 0 again and again.
  const uint32_t repeats = dup_bytes / (kHeaderQ + kMaxPayloadQ);
  for (uint32_t k = 0; k < repeats; ++k) {
    send(0);
    if (k % 5 == 4) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  AwaitQuiet(out.all, std::chrono::milliseconds(500), std::chrono::seconds(120));
  std::printf(
      "dups phase=fresh packets=%u bytes_in=%llu report_bytes_out=%llu report_datagrams=%llu\n",
      held, static_cast<unsigned long long>(fresh_in), static_cast<unsigned long long>(fresh_out),
      static_cast<unsigned long long>(fresh_reports));
  std::printf(
      "dups phase=dups packets=%u bytes_in=%llu report_bytes_out=%llu report_datagrams=%llu\n",
      repeats, static_cast<unsigned long long>(in - fresh_in),
      static_cast<unsigned long long>(out.receipts.load() - fresh_out),
      static_cast<unsigned long long>(out.receipt_datagrams.load() - fresh_reports));
  return 0;
}

}  // namespace
}  // namespace blockwire::testing

int main(int argc, char** argv) {
  using namespace blockwire::testing;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "flood") return Flood(argc > 2 ? static_cast<uint32_t>(std::stoul(argv[2])) : 300);
  if (mode == "runlist") return RunList();
  if (mode == "dups")
    return Dups(argc > 2 ? static_cast<uint32_t>(std::stoul(argv[2])) : 3000, 100 * 1024);
  std::fprintf(stderr, "usage: %s flood [N] | runlist | dups [HELD]\n", argv[0]);
  return 2;
}

// Request/reply exchanges between a server and a client Node on loopback,
// the road a host's WaitSendToServer / SendFromServer pair takes: the client
// queues a request, the server's delivery thread hands it over, the bench
// thread answers it as the server application would, and the client takes
// the reply off its receive queue.
//
// Exchange/1: the round trip of a 1-byte request and a 1-byte reply.
// Exchange/<size>: a request and a reply of <size> bytes each, so the bytes
// moved per iteration are 2 * size. The second argument is the number of
// sockets in each side's pool.
//
// Times are wall-clock; "CPU" is the whole process (both Nodes' threads and
// the bench thread). Counters per exchange, from a tap on each side's sender:
//   dgrams        every datagram both sides sent
//   data_dgrams   request and reply datagrams ('Q' and 'A')
//   extra_data    data datagrams beyond the packets of the two blocks, i.e.
//                 re-sends; on a lossless loopback it should stay at 0
//   receipts      receipt reports ('N')
//   peak_rss_MiB  the process's peak resident set so far (run one benchmark
//                 alone, with --benchmark_filter, to read it for that size)
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "node_fixture.h"

namespace blockwire::testing {
namespace {

// Datagrams by kind, counted on the send threads.
struct WireCount {
  std::atomic<uint64_t> all{0}, data{0}, receipts{0};

  DatagramTap Tap() {
    return [this](const uint8_t* d, uint32_t len) {
      all.fetch_add(1, std::memory_order_relaxed);
      if (len > kOffKind) {
        const char kind = static_cast<char>(d[kOffKind]);
        if (kind == kKindRequest || kind == kKindReply)
          data.fetch_add(1, std::memory_order_relaxed);
        else if (kind == kKindReceipt)
          receipts.fetch_add(1, std::memory_order_relaxed);
      }
      return TapDecision{};
    };
  }
};

// The server application: notes each request and wakes the bench thread.
// It keeps no copy of the data, so the bench measures the library's copies
// only; the first and last bytes are kept to check the delivery.
struct Arrivals {
  std::mutex m;
  std::condition_variable cv;
  uint64_t count = 0;
  uint16_t peer = 0, block = 0;
  uint32_t size = 0;
  uint8_t first = 0, last = 0;

  static int32_t Handler(void* self, const uint8_t* d, uint32_t n, uint16_t peer, uint16_t block,
                         uint8_t) {
    auto* me = static_cast<Arrivals*>(self);
    std::lock_guard<std::mutex> g(me->m);
    ++me->count;
    me->peer = peer;
    me->block = block;
    me->size = n;
    me->first = n ? d[0] : 0;
    me->last = n ? d[n - 1] : 0;
    me->cv.notify_all();
    return 1;
  }
  bool WaitFor(uint64_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, limit, [&] { return count >= n; });
  }
};

// One running pair per pool size, kept across the benchmark's calls (Google
// Benchmark calls a benchmark several times while it settles on an iteration
// count) and stopped at the end of main.
struct Rig {
  explicit Rig(uint16_t sockets) : pair(sockets) {
    // Set before the send threads exist; the tap is read only by them.
    pair.server().send.sender().SetTap(server_wire.Tap());
    pair.client().send.sender().SetTap(client_wire.Tap());
    pair.Start();
    ok = pair.server().ctx.stage() == 5 && pair.client().ctx.stage() == 5;
    if (ok) pair.server().delivery.SetHandler(&RawDelivery<&Arrivals::Handler>, &arrivals);
  }
  uint64_t dgrams() const { return server_wire.all + client_wire.all; }
  uint64_t data() const { return server_wire.data + client_wire.data; }
  uint64_t receipts() const { return server_wire.receipts + client_wire.receipts; }

  // Declared before the pair, so that they outlive its threads.
  WireCount server_wire, client_wire;
  Arrivals arrivals;
  NodePair pair;
  bool ok = false;
};

std::map<uint16_t, std::unique_ptr<Rig>>& Rigs() {
  static std::map<uint16_t, std::unique_ptr<Rig>> rigs;
  return rigs;
}

Rig* RigFor(uint16_t sockets) {
  auto& slot = Rigs()[sockets];
  if (!slot) slot = std::make_unique<Rig>(sockets);
  return slot->ok ? slot.get() : nullptr;
}

constexpr auto kWait = std::chrono::seconds(60);

// One exchange; an empty string when it went through, else what went wrong.
const char* Exchange(Rig& rig, const std::vector<uint8_t>& req, const std::vector<uint8_t>& reply,
                     bool check_bytes) {
  NodePair& pair = rig.pair;
  uint64_t want;
  {
    std::lock_guard<std::mutex> g(rig.arrivals.m);
    want = rig.arrivals.count + 1;
  }
  if (pair.client().send.SendBlock(req.data(), static_cast<uint32_t>(req.size()), pair.to_server(),
                                   0, kKindRequest, 1000, 5) != 1)
    return "SendBlock failed";
  if (!rig.arrivals.WaitFor(want, kWait)) return "request not delivered in time";
  uint16_t peer, block;
  {
    std::lock_guard<std::mutex> g(rig.arrivals.m);
    if (rig.arrivals.size != req.size() - 1) return "request delivered with a wrong size";
    if (req.size() > 1 &&
        (rig.arrivals.first != req[1] || rig.arrivals.last != req[req.size() - 1]))
      return "request delivered with wrong bytes";
    peer = rig.arrivals.peer;
    block = rig.arrivals.block;
  }
  if (pair.server().server.SendToClient(reply.data(), static_cast<uint32_t>(reply.size()), peer,
                                      block) != 1)
    return "SendToClient failed";
  TAnswer r;
  const int32_t status = pair.WaitReply(r, kWait);
  const char* err = "";
  if (status != static_cast<int32_t>(MakeBlockKey(peer, block)))
    err = "no reply, or a failure status";
  else if (r.Size != reply.size())
    err = "reply of a wrong size";
  else if (check_bytes && std::memcmp(r.Data, reply.data(), reply.size()) != 0)
    err = "reply with wrong bytes";
  std::free(r.Data);
  return err;
}

double PeakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

void BM_Exchange(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const auto sockets = static_cast<uint16_t>(state.range(1));
  Rig* rig = RigFor(sockets);
  if (!rig) {
    state.SkipWithError("the Node pair did not start");
    return;
  }
  // The first byte is the message type the server's delivery step splits off.
  std::vector<uint8_t> req = Pattern(size, static_cast<uint32_t>(size));
  req[0] = 'Q';
  const std::vector<uint8_t> reply = Pattern(size, static_cast<uint32_t>(size) + 99);

  // One checked byte for byte, untimed.
  if (const char* err = Exchange(*rig, req, reply, true); *err) {
    state.SkipWithError(err);
    return;
  }
  const uint64_t dgrams0 = rig->dgrams(), data0 = rig->data(), receipts0 = rig->receipts();
  for (auto _ : state) {
    if (const char* err = Exchange(*rig, req, reply, false); *err) {
      state.SkipWithError(err);
      break;
    }
  }
  const auto n = static_cast<double>(state.iterations());
  if (n == 0) return;
  // Settle the counters: the last receipt reports may still be on their way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double per_block_packets = PacketCount(static_cast<uint32_t>(size), kKindRequest) +
                                   PacketCount(static_cast<uint32_t>(size), kKindReply);
  const double data = static_cast<double>(rig->data() - data0) / n;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 *
                          static_cast<int64_t>(size));
  state.counters["dgrams"] = static_cast<double>(rig->dgrams() - dgrams0) / n;
  state.counters["data_dgrams"] = data;
  state.counters["extra_data"] = data - per_block_packets;
  state.counters["receipts"] = static_cast<double>(rig->receipts() - receipts0) / n;
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

void ExchangeArgs(benchmark::internal::Benchmark* b) {
  for (int64_t sockets : {1, 3, 8})
    for (int64_t size : {int64_t{1}, int64_t{64} << 10, int64_t{1} << 20, int64_t{16} << 20})
      b->Args({size, sockets});
  b->ArgNames({"bytes", "sockets"});
}

BENCHMARK(BM_Exchange)
    ->Apply(ExchangeArgs)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// --- The machine's floor: plain UDP sockets on loopback, no library ---

// A socket bound to 127.0.0.1 on a free ephemeral port (far above the
// library's ports, so no port block is needed).
struct PlainSocket {
  PlainSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = LoopbackAddr(0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port = BoundPort(fd);
  }
  ~PlainSocket() {
    if (fd >= 0) ::close(fd);
  }
  // Waits as the library's receive thread does (poll, then one recvfrom).
  ssize_t Recv(uint8_t* buf, size_t n, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return -1;
    return ::recvfrom(fd, buf, n, 0, nullptr, nullptr);
  }
  bool Send(uint16_t to, const uint8_t* d, size_t n) {
    sockaddr_in a = LoopbackAddr(to);
    return ::sendto(fd, d, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(n);
  }
  int fd = -1;
  uint16_t port = 0;
};

// An echo thread answers every `burst` datagrams with one 1-byte datagram.
// burst 1 with 1-byte datagrams: a round trip (two thread wake-ups), the
// floor under Exchange/1, which takes about eight. burst 5 with 1024-byte
// datagrams: the flow control of a block (a burst, then wait for the
// receipt) with two wake-ups per burst where the library has four.
void BM_PlainUdp(benchmark::State& state) {
  const auto burst = static_cast<int>(state.range(0));
  const auto len = static_cast<size_t>(state.range(1));
  PlainSocket a, b;
  if (!a.port || !b.port) {
    state.SkipWithError("no loopback sockets");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    uint8_t buf[kDatagramSize];
    int got = 0;
    while (!stop.load()) {
      if (b.Recv(buf, sizeof buf, 50) <= 0) continue;
      if (++got == burst) {
        got = 0;
        b.Send(a.port, buf, 1);
      }
    }
  });
  std::vector<uint8_t> d(len, 0x5a);
  uint8_t ack[kDatagramSize];
  for (auto _ : state) {
    bool sent = true;
    for (int k = 0; k < burst; ++k) sent = a.Send(b.port, d.data(), len) && sent;
    if (!sent || a.Recv(ack, sizeof ack, 5000) != 1) {
      state.SkipWithError("echo lost");
      break;
    }
  }
  stop = true;
  echo.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * burst *
                          static_cast<int64_t>(len));
}
BENCHMARK(BM_PlainUdp)
    ->Args({1, 1})
    ->Args({5, kDatagramSize})
    ->ArgNames({"burst", "bytes"})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace blockwire::testing

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Stop the pairs while everything they use is still alive.
  blockwire::testing::Rigs().clear();
  benchmark::Shutdown();
  return 0;
}

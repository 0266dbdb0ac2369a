// enet_bench: the same requests and replies over ENet's reliable channel
// (Debian libenet-dev): one channel, every message one reliable packet, so
// that a 16 MiB reply is fragmented and reassembled by ENet itself.
//
//   enet_bench server [--listen HOST:PORT] [--window BYTES] [--seconds N] [--pid-file FILE]
//                     [--cpu-file FILE]
//   enet_bench client [--server HOST:PORT] [--window BYTES] WORKLOAD...
//
// ENet's limits are raised so that they, rather than its protocol, do not
// decide the result: the largest packet and the data a peer may hold waiting
// (32 MiB each by default; 64 MiB leaves a 16 MiB reply far inside), the
// reliable window (64 KiB by default, at most 1.6 MB/s on a 40 ms round
// trip), the socket buffers (256 KiB) and the time a peer is given before it
// counts as gone (5 s, which a run of losses on a 10 % path can reach).
// ENet's own throttle and re-send timers are left as they are.
#include <enet/enet.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net_common.h"

namespace bwbench {
namespace {

const char kUsage[] =
    "usage: enet_bench server|client [options]\n"
    "  --listen HOST:PORT   server address (default 127.0.0.1:2020)\n"
    "  --server HOST:PORT   client: the server (default 127.0.0.1:2020)\n"
    "  --window BYTES       reliable data in flight per peer (default 1048576)\n";

constexpr size_t kPacketLimit = 64u << 20;
// Peers one server takes: the comparison runs up to 64 clients at once.
constexpr size_t kMaxPeers = 128;
constexpr int kSocketBuffer = 4 << 20;
// Service calls wait at most this long: ENet checks its re-send timers only
// when a call returns, so a long wait would delay every re-send.
constexpr enet_uint32 kServiceMs = 1;

void TuneHost(ENetHost* h) {
  h->maximumPacketSize = kPacketLimit;
  h->maximumWaitingData = kPacketLimit;
  enet_socket_set_option(h->socket, ENET_SOCKOPT_RCVBUF, kSocketBuffer);
  enet_socket_set_option(h->socket, ENET_SOCKOPT_SNDBUF, kSocketBuffer);
}

void TunePeer(ENetPeer* p, enet_uint32 window) {
  p->windowSize = window;
  enet_peer_timeout(p, 0, 30000, 60000);
}

// The window is read by the sender only, when it decides whether another
// reliable fragment may leave. ENet caps it at 64 KiB when it connects and
// again whenever a bandwidth-limit command arrives (each side sends one about
// a second after every connect or disconnect), so it is set again after
// every service call.
void HoldWindow(ENetHost* h, enet_uint32 window) {
  for (size_t i = 0; i < h->peerCount; ++i) {
    if (h->peers[i].state == ENET_PEER_STATE_CONNECTED) h->peers[i].windowSize = window;
  }
}

bool MakeAddress(const std::string& host, uint16_t port, ENetAddress& a) {
  a.port = port;
  return enet_address_set_host_ip(&a, host.c_str()) == 0;
}

// ---- server --------------------------------------------------------------------

int Serve(const ENetAddress& addr, enet_uint32 window, unsigned seconds,
          const std::string& pid_file) {
  InstallStopHandlers();
  ENetHost* h = enet_host_create(&addr, kMaxPeers, 1, 0, 0);
  if (!h) {
    std::fprintf(stderr, "enet_bench server: enet_host_create failed (port %u in use?)\n",
                 addr.port);
    return 1;
  }
  TuneHost(h);
  if (!WritePidFile(pid_file)) std::fprintf(stderr, "enet_bench server: cannot write pid file\n");
  std::printf("ready\n");
  std::fflush(stdout);
  ReplyMaker maker;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!StopRequested() && std::chrono::steady_clock::now() < end) {
    ENetEvent ev;
    const int r = enet_host_service(h, &ev, kServiceMs);
    HoldWindow(h, window);
    if (r < 0) {
      std::fprintf(stderr, "enet_bench server: enet_host_service failed\n");
      break;
    }
    if (r == 0) continue;
    if (ev.type == ENET_EVENT_TYPE_CONNECT) {
      TunePeer(ev.peer, window);
    } else if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
      uint32_t size = 0;
      uint64_t seq = 0;
      const bool ok = ParseRequest(ev.packet->data, ev.packet->dataLength, size, seq);
      enet_packet_destroy(ev.packet);
      if (!ok) {
        enet_peer_disconnect(ev.peer, 1);
        continue;
      }
      ENetPacket* reply =
          enet_packet_create(maker.Make(size, seq), size, ENET_PACKET_FLAG_RELIABLE);
      if (!reply || enet_peer_send(ev.peer, 0, reply) != 0) {
        std::fprintf(stderr, "enet_bench server: cannot queue a reply of %u bytes\n", size);
        if (reply) enet_packet_destroy(reply);
        continue;
      }
      enet_host_flush(h);
    }
  }
  enet_host_destroy(h);
  return 0;
}

// ---- client --------------------------------------------------------------------

class EnetTransport : public Transport {
 public:
  EnetTransport(ENetHost* h, ENetPeer* p, enet_uint32 window) : h_(h), p_(p), window_(window) {}
  ~EnetTransport() override { Drop(); }
  ExchangeResult Exchange(const uint8_t* request, uint32_t size) override {
    Drop();
    ExchangeResult r;
    ENetPacket* out = enet_packet_create(request, size, ENET_PACKET_FLAG_RELIABLE);
    if (!out || enet_peer_send(p_, 0, out) != 0) {
      if (out) enet_packet_destroy(out);
      return ExchangeFailure("enet_peer_send failed", true);
    }
    enet_host_flush(h_);
    for (;;) {
      ENetEvent ev;
      const int n = enet_host_service(h_, &ev, kServiceMs);
      HoldWindow(h_, window_);
      if (n < 0) return ExchangeFailure("enet_host_service failed", true);
      if (n == 0) continue;
      if (ev.type == ENET_EVENT_TYPE_DISCONNECT) return ExchangeFailure("disconnected", true);
      if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
        in_ = ev.packet;
        r.data = in_->data;
        r.size = in_->dataLength;
        return r;
      }
    }
  }

 private:
  void Drop() {
    if (in_) enet_packet_destroy(in_);
    in_ = nullptr;
  }
  ENetHost* h_;
  ENetPeer* p_;
  enet_uint32 window_;
  ENetPacket* in_ = nullptr;
};

int Client(const ENetAddress& addr, enet_uint32 window, const Workload& w) {
  ENetHost* h = enet_host_create(nullptr, 1, 1, 0, 0);
  if (!h) {
    std::fprintf(stderr, "enet_bench client: enet_host_create failed\n");
    return 1;
  }
  TuneHost(h);
  ENetPeer* p = enet_host_connect(h, &addr, 1, 0);
  bool connected = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (p && !connected && std::chrono::steady_clock::now() < give_up) {
    ENetEvent ev;
    if (enet_host_service(h, &ev, 50) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT) connected = true;
  }
  if (!connected) {
    std::fprintf(stderr, "enet_bench client: no connection to the server\n");
    enet_host_destroy(h);
    return 1;
  }
  TunePeer(p, window);
  int rc;
  {
    EnetTransport t(h, p, window);
    rc = RunWorkload(t, w);
  }
  // A polite goodbye, so the server frees the peer; bounded.
  enet_peer_disconnect(p, 0);
  const auto bye = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < bye) {
    ENetEvent ev;
    const int n = enet_host_service(h, &ev, 20);
    if (n > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
    if (n > 0 && ev.type == ENET_EVENT_TYPE_DISCONNECT) break;
    if (n < 0) break;
  }
  enet_host_destroy(h);
  return rc;
}

int Run(int argc, char** argv) {
  CommandLine cl;
  cl.port = 2020;
  cl.o.w.label = "enet";
  enet_uint32 window = 1u << 20;
  auto own = [&window](const std::string& name, const std::string* value) {
    if (name != "--window") return 0;
    auto n = value ? ParseUint(*value, 4096, 64u << 20) : std::nullopt;
    if (!n) return -1;
    window = static_cast<enet_uint32>(*n);
    return 2;
  };
  if (!ParseCommandLine(argc, argv, "enet_bench", kUsage, own, cl)) return 2;
  if (!cl.client && !StartCpuProbe(cl.o.cpu_file)) {
    std::fprintf(stderr, "enet_bench server: cannot write %s\n", cl.o.cpu_file.c_str());
    return 1;
  }
  if (enet_initialize() != 0) {
    std::fprintf(stderr, "enet_bench: enet_initialize failed\n");
    return 1;
  }
  ENetAddress addr;
  if (!MakeAddress(cl.host, cl.port, addr)) {
    std::fprintf(stderr, "enet_bench: bad address %s\n", cl.host.c_str());
    enet_deinitialize();
    return 2;
  }
  const int rc =
      cl.client ? Client(addr, window, cl.o.w) : Serve(addr, window, cl.o.seconds, cl.o.pid_file);
  enet_deinitialize();
  return rc;
}

}  // namespace
}  // namespace bwbench

int main(int argc, char** argv) { return bwbench::Run(argc, argv); }

// udp_bench: the floors under a request/reply protocol on UDP, with plain
// sockets and no library, carrying the messages of net_common.h.
//
//   udp_bench server --mode MODE [--listen HOST:PORT] [--seconds N] [--pid-file FILE]
//                    [--cpu-file FILE]
//   udp_bench client --mode MODE [--server HOST:PORT] WORKLOAD...
//
// pingpong   the request is one datagram and so is the reply (at most 65507
//            bytes): a UDP round trip and nothing else. The server answers
//            any number of clients from one thread.
// pace       the rhythm of blockwire's pacing without its bookkeeping: the
//            reply leaves in bursts of 5 datagrams of 1024 bytes, and the
//            client answers each burst with a 16-byte receipt (sequence
//            number, bytes so far) before the next burst leaves. One thread
//            per side, blocking receives, one client at a time.
// pace-busy  the same with both sides spinning on non-blocking receives
//            instead of sleeping in them: what the wake-ups cost.
//
// Loopback neither loses nor reorders datagrams of one socket pair, so there
// is no re-send; a receive that waits past 2 s fails the exchange.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net_common.h"

namespace bwbench {
namespace {

const char kUsage[] =
    "usage: udp_bench server|client --mode pingpong|pace|pace-busy [options]\n"
    "  --listen HOST:PORT   server address (default 127.0.0.1:2930)\n"
    "  --server HOST:PORT   client: the server (default 127.0.0.1:2930)\n";

constexpr size_t kMaxDatagram = 65507;
constexpr size_t kBurstDatagrams = 5;
constexpr size_t kPacedBytes = 1024;
constexpr size_t kReceiptBytes = 16;
constexpr int kGiveUpMs = 2000;

enum class Mode { kPingPong, kPace, kPaceBusy };

// One receive, blocking (with the socket's time-out) or spinning on
// MSG_DONTWAIT until `give_up_ms` passes. MSG_TRUNC: a datagram longer than
// the buffer returns its real length, which the callers treat as wrong.
ssize_t Receive(int fd, uint8_t* p, size_t n, bool busy, int give_up_ms, sockaddr_in* from) {
  socklen_t len = sizeof(sockaddr_in);
  auto* sa = reinterpret_cast<sockaddr*>(from);
  if (!busy) {
    for (;;) {
      const ssize_t r = ::recvfrom(fd, p, n, MSG_TRUNC, sa, from ? &len : nullptr);
      if (r >= 0 || errno != EINTR) return r;
    }
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(give_up_ms);
  for (unsigned spin = 1;; ++spin) {
    const ssize_t r = ::recvfrom(fd, p, n, MSG_TRUNC | MSG_DONTWAIT, sa, from ? &len : nullptr);
    if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return r;
    if (spin % 4096 == 0 && std::chrono::steady_clock::now() >= end) {
      errno = EAGAIN;
      return -1;
    }
  }
}

void SetReceiveTimeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Not fatal: the next exchange may go through, and a late reply to this one
// is told apart by its sequence number.
ExchangeResult SocketFailure(const char* what) {
  return ExchangeFailure(std::string(what) + ": " + std::strerror(errno), false);
}

void PutReceipt(uint8_t* p, uint64_t seq, uint64_t got) {
  PutU64(p, seq);
  PutU64(p + 8, got);
}

// ---- server --------------------------------------------------------------------

// Sends the reply in bursts and waits for each burst's receipt; false when a
// receipt does not come, and the reply is given up.
bool SendPaced(int fd, const uint8_t* reply, size_t size, uint64_t seq, const sockaddr_in& to,
               bool busy) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&to);
  uint8_t receipt[kReceiptBytes + 1];
  uint8_t want[kReceiptBytes];
  size_t off = 0;
  while (off < size) {
    for (size_t k = 0; k < kBurstDatagrams && off < size; ++k) {
      const size_t n = std::min(kPacedBytes, size - off);
      if (::sendto(fd, reply + off, n, 0, sa, sizeof to) != static_cast<ssize_t>(n)) return false;
      off += n;
    }
    PutReceipt(want, seq, off);
    // Anything but this burst's receipt (a late datagram of an earlier
    // client) is passed over.
    for (;;) {
      const ssize_t r = Receive(fd, receipt, sizeof receipt, busy, kGiveUpMs, nullptr);
      if (r < 0) return false;
      if (r == static_cast<ssize_t>(kReceiptBytes) && std::memcmp(receipt, want, r) == 0) break;
    }
  }
  return true;
}

int Serve(Mode mode, const std::string& host, uint16_t port, unsigned seconds,
          const std::string& pid_file) {
  InstallStopHandlers();
  sockaddr_in sa;
  if (!MakeSockaddr(host, port, sa)) {
    std::fprintf(stderr, "udp_bench server: bad address %s\n", host.c_str());
    return 2;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::fprintf(stderr, "udp_bench server: cannot bind %s:%u: %s\n", host.c_str(), port,
                 std::strerror(errno));
    return 1;
  }
  const bool busy = mode == Mode::kPaceBusy;
  // The blocking wait for a request wakes now and then to see a stop; a
  // receipt that takes this long has failed anyway.
  SetReceiveTimeout(fd, mode == Mode::kPingPong ? 100 : kGiveUpMs);
  if (!WritePidFile(pid_file)) std::fprintf(stderr, "udp_bench server: cannot write pid file\n");
  std::printf("ready\n");
  std::fflush(stdout);
  ReplyMaker maker;
  std::vector<uint8_t> in(kMaxDatagram);
  static const uint8_t kRefused[] = {'E'};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!StopRequested() && std::chrono::steady_clock::now() < end) {
    sockaddr_in from{};
    const ssize_t r = Receive(fd, in.data(), in.size(), busy, 100, &from);
    if (r < 0) continue;
    uint32_t size = 0;
    uint64_t seq = 0;
    const auto* to = reinterpret_cast<const sockaddr*>(&from);
    if (static_cast<size_t>(r) > in.size() || !ParseRequest(in.data(), r, size, seq) ||
        (mode == Mode::kPingPong && size > kMaxDatagram)) {
      ::sendto(fd, kRefused, sizeof kRefused, 0, to, sizeof from);
      continue;
    }
    const uint8_t* reply = maker.Make(size, seq);
    if (mode == Mode::kPingPong) {
      ::sendto(fd, reply, size, 0, to, sizeof from);
    } else if (!SendPaced(fd, reply, size, seq, from, busy)) {
      std::fprintf(stderr, "udp_bench server: no receipt, reply %llu given up\n",
                   static_cast<unsigned long long>(seq));
    }
  }
  ::close(fd);
  return 0;
}

// ---- client --------------------------------------------------------------------

class UdpTransport : public Transport {
 public:
  UdpTransport(int fd, Mode mode) : fd_(fd), mode_(mode) {}
  ~UdpTransport() override { ::close(fd_); }
  ExchangeResult Exchange(const uint8_t* request, uint32_t size) override {
    if (::send(fd_, request, size, 0) != static_cast<ssize_t>(size)) return SocketFailure("send");
    const bool busy = mode_ == Mode::kPaceBusy;
    if (mode_ == Mode::kPingPong) {
      in_.resize(kMaxDatagram);
      const ssize_t r = Receive(fd_, in_.data(), in_.size(), false, kGiveUpMs, nullptr);
      if (r < 0) return SocketFailure("no reply");
      return Got(static_cast<size_t>(r));
    }
    // The client knows the reply's size: it asked for it.
    const uint32_t want = GetU32(request);
    const uint64_t seq = GetU64(request + 4);
    in_.resize(want);
    size_t got = 0;
    uint8_t receipt[kReceiptBytes];
    while (got < want) {
      for (size_t k = 0; k < kBurstDatagrams && got < want; ++k) {
        const size_t room = std::min(kPacedBytes, want - got);
        const ssize_t r = Receive(fd_, in_.data() + got, room, busy, kGiveUpMs, nullptr);
        if (r < 0) return SocketFailure("burst incomplete");
        // A refusal or a datagram of the wrong size: the check names it.
        if (static_cast<size_t>(r) != room) return Got(got + std::min<size_t>(r, room));
        got += room;
      }
      PutReceipt(receipt, seq, got);
      if (::send(fd_, receipt, sizeof receipt, 0) != static_cast<ssize_t>(sizeof receipt)) {
        return SocketFailure("receipt");
      }
    }
    return Got(got);
  }

 private:
  ExchangeResult Got(size_t n) {
    ExchangeResult r;
    r.data = in_.data();
    r.size = n;
    return r;
  }
  int fd_;
  Mode mode_;
  std::vector<uint8_t> in_;
};

int Run(int argc, char** argv) {
  CommandLine cl;
  cl.port = 2930;
  std::string mode_name;
  Mode mode = Mode::kPingPong;
  auto own = [&](const std::string& name, const std::string* value) {
    if (name != "--mode") return 0;
    if (!value) return -1;
    if (*value == "pingpong") {
      mode = Mode::kPingPong;
    } else if (*value == "pace") {
      mode = Mode::kPace;
    } else if (*value == "pace-busy") {
      mode = Mode::kPaceBusy;
    } else {
      return -1;
    }
    mode_name = *value;
    return 2;
  };
  if (!ParseCommandLine(argc, argv, "udp_bench", kUsage, own, cl)) return 2;
  if (mode_name.empty()) {
    std::fputs("udp_bench: --mode is needed\n", stderr);
    return 2;
  }
  if (!cl.client && !StartCpuProbe(cl.o.cpu_file)) {
    std::fprintf(stderr, "udp_bench server: cannot write %s\n", cl.o.cpu_file.c_str());
    return 1;
  }
  if (!cl.client) return Serve(mode, cl.host, cl.port, cl.o.seconds, cl.o.pid_file);

  if (cl.o.w.label.empty()) cl.o.w.label = "udp-" + mode_name;
  sockaddr_in sa;
  if (!MakeSockaddr(cl.host, cl.port, sa)) {
    std::fprintf(stderr, "udp_bench: bad address %s\n", cl.host.c_str());
    return 2;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::fprintf(stderr, "udp_bench client: cannot reach %s:%u: %s\n", cl.host.c_str(), cl.port,
                 std::strerror(errno));
    return 1;
  }
  SetReceiveTimeout(fd, kGiveUpMs);
  UdpTransport t(fd, mode);
  return RunWorkload(t, cl.o.w);
}

}  // namespace
}  // namespace bwbench

int main(int argc, char** argv) { return bwbench::Run(argc, argv); }

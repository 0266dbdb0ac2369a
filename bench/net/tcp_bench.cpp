// tcp_bench: the same requests and replies over one TCP connection, each
// message behind a 4-byte little-endian length, with TCP_NODELAY on both
// ends so that a small message is not held back for the next one.
//
//   tcp_bench server [--listen HOST:PORT] [--seconds N] [--pid-file FILE] [--cpu-file FILE]
//   tcp_bench client [--server HOST:PORT] WORKLOAD...
//
// The server's main thread accepts (polling the listening socket every
// 50 ms to see a stop) and gives each connection a thread of its own, which
// blocks in recv and answers with one send per reply.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_common.h"

namespace bwbench {
namespace {

const char kUsage[] =
    "usage: tcp_bench server|client [options]\n"
    "  --listen HOST:PORT   server address (default 127.0.0.1:2010)\n"
    "  --server HOST:PORT   client: the server (default 127.0.0.1:2010)\n";

// TCP keeps no message boundaries, so one recv may return only part: of 68 bytes, 40 may come
// first and 28 on the next pass. False means an error or the peer's close, even midway through; n
// of 0 succeeds without touching the socket.
bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return; without it SIGPIPE would by
    // default end the whole process.
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// ---- server --------------------------------------------------------------------

void ServeConnection(int fd) {
  NoDelay(fd);
  // The length prefix goes in front of the reply in one buffer: one send
  // per reply, so that a small reply leaves as one segment.
  ReplyMaker maker(4);
  std::vector<uint8_t> req;
  uint8_t len[4];
  while (ReadAll(fd, len, 4)) {
    const uint32_t n = GetU32(len);
    // The length comes off the wire and could ask for nearly 4 GiB, so it is bounded before the
    // resize.
    if (n > kMaxReply) break;
    req.resize(n);
    if (!ReadAll(fd, req.data(), n)) break;
    uint32_t size = 0;
    uint64_t seq = 0;
    if (!ParseRequest(req.data(), req.size(), size, seq)) break;
    // Make writes the reply after the 4 spare bytes, which the next line fills with its length: a
    // 64-byte reply goes out as 68 bytes.
    maker.Make(size, seq);
    PutU32(maker.data(), size);
    if (!WriteAll(fd, maker.data(), size + 4u)) break;
  }
  ::close(fd);
}

int Serve(const std::string& host, uint16_t port, unsigned seconds, const std::string& pid_file) {
  InstallStopHandlers();
  sockaddr_in sa;
  if (!MakeSockaddr(host, port, sa)) {
    std::fprintf(stderr, "tcp_bench server: bad address %s\n", host.c_str());
    return 2;
  }
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
  if (ls >= 0) setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(ls, 128) != 0) {
    std::fprintf(stderr, "tcp_bench server: cannot listen on %s:%u: %s\n", host.c_str(), port,
                 std::strerror(errno));
    return 1;
  }
  if (!WritePidFile(pid_file)) std::fprintf(stderr, "tcp_bench server: cannot write pid file\n");
  // Printed only once the socket listens, so whoever waits for this line can connect. The flush is
  // needed because stdout is buffered when it is a pipe.
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<std::thread> conns;
  std::vector<int> fds;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!StopRequested() && std::chrono::steady_clock::now() < end) {
    pollfd p{ls, POLLIN, 0};
    // The 50 ms timeout bounds how long an idle server takes to notice the stop flag or the end
    // time.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    fds.push_back(fd);
    conns.emplace_back(ServeConnection, fd);
  }
  ::close(ls);
  // Wakes the connection threads out of recv; each closes its own socket.
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  // Destroying a thread that is still joinable would terminate the program.
  for (std::thread& t : conns) t.join();
  return 0;
}

// ---- client --------------------------------------------------------------------

class TcpTransport : public Transport {
 public:
  explicit TcpTransport(int fd) : fd_(fd) {}
  ~TcpTransport() override { ::close(fd_); }
  ExchangeResult Exchange(const uint8_t* request, uint32_t size) override {
    ExchangeResult r;
    if (!LengthPrefixedExchange(
            request, size, out_, in_,
            [this](const uint8_t* d, size_t n) { return WriteAll(fd_, d, n); },
            [this](uint8_t* d, size_t n) { return ReadAll(fd_, d, n); }))
      return Lost();
    r.data = in_.data();
    r.size = static_cast<uint32_t>(in_.size());
    return r;
  }

 private:
  // Every failure here is fatal: after a partial read or write the position in the stream is
  // unknown, so the next length could not be found.
  static ExchangeResult Lost() {
    return ExchangeFailure(std::string("connection lost: ") + std::strerror(errno), true);
  }
  int fd_;
  std::vector<uint8_t> out_, in_;
};

int Run(int argc, char** argv) {
  CommandLine cl;
  cl.port = 2010;
  cl.o.w.label = "tcp";
  if (!ParseCommandLine(argc, argv, "tcp_bench", kUsage, nullptr, cl)) return 2;
  if (!cl.client && !StartCpuProbe(cl.o.cpu_file)) {
    std::fprintf(stderr, "tcp_bench server: cannot write %s\n", cl.o.cpu_file.c_str());
    return 1;
  }
  if (!cl.client) return Serve(cl.host, cl.port, cl.o.seconds, cl.o.pid_file);

  sockaddr_in sa;
  if (!MakeSockaddr(cl.host, cl.port, sa)) {
    std::fprintf(stderr, "tcp_bench: bad address %s\n", cl.host.c_str());
    return 2;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::fprintf(stderr, "tcp_bench client: cannot connect to %s:%u: %s\n", cl.host.c_str(),
                 cl.port, std::strerror(errno));
    return 1;
  }
  NoDelay(fd);
  TcpTransport t(fd);
  return RunWorkload(t, cl.o.w);
}

}  // namespace
}  // namespace bwbench

int main(int argc, char** argv) { return bwbench::Run(argc, argv); }

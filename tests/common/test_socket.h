// A plain IPv4 UDP socket on loopback outside the library, for tests that
// hold a port, send raw datagrams to the library or catch what it sends. The
// same calls on POSIX sockets and on Winsock (started once per process and
// never cleaned up, so that a pool's WSACleanup cannot pull the sockets of a
// test away).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace blockwire::testing {

struct RawDatagram {
  std::vector<uint8_t> bytes;
  uint16_t from_port = 0;
};

#ifdef _WIN32
using RawSocketFd = SOCKET;
constexpr RawSocketFd kNoRawSocket = INVALID_SOCKET;
using RawAddrLen = int;
#else
using RawSocketFd = int;
constexpr RawSocketFd kNoRawSocket = -1;
using RawAddrLen = socklen_t;
#endif

inline void EnsureSocketsStarted() {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
#endif
}

constexpr uint32_t kLoopbackV4 = 0x7F000001;  // 127.0.0.1, host order

inline sockaddr_in LoopbackAddr(uint16_t port, uint32_t ipv4 = kLoopbackV4) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ipv4);
  return a;
}

// The local port a socket is bound to (a platform SocketHandle or our own),
// 0 when it has none.
inline uint16_t BoundPort(intptr_t s) {
  EnsureSocketsStarted();
  sockaddr_in a{};
  RawAddrLen len = sizeof a;
  if (::getsockname(static_cast<RawSocketFd>(s), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  return ntohs(a.sin_port);
}

class RawUdpSocket {
 public:
  RawUdpSocket() {
    EnsureSocketsStarted();
#ifdef _WIN32
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
#else
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#endif
  }
  ~RawUdpSocket() {
    if (fd_ == kNoRawSocket) return;
#ifdef _WIN32
    ::closesocket(fd_);
#else
    ::close(fd_);
#endif
  }
  RawUdpSocket(const RawUdpSocket&) = delete;
  RawUdpSocket& operator=(const RawUdpSocket&) = delete;

  bool ok() const { return fd_ != kNoRawSocket; }
  // Binds 127.0.0.1:port (0 for any free port), or another address given in
  // host byte order.
  bool Bind(uint16_t port, uint32_t ipv4 = kLoopbackV4) {
    if (!ok()) return false;
    sockaddr_in a = LoopbackAddr(port, ipv4);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  uint16_t port() const { return ok() ? BoundPort(static_cast<intptr_t>(fd_)) : 0; }

  // One datagram to 127.0.0.1:port; true when all of it went.
  bool SendTo(uint16_t port, const void* data, size_t n) {
    if (!ok()) return false;
    sockaddr_in a = LoopbackAddr(port);
    const auto sent = ::sendto(fd_, static_cast<const char*>(data), static_cast<int>(n), 0,
                               reinterpret_cast<sockaddr*>(&a), sizeof a);
    return sent >= 0 && static_cast<size_t>(sent) == n;
  }
  bool SendTo(uint16_t port, std::string_view bytes) {
    return SendTo(port, bytes.data(), bytes.size());
  }
  bool SendTo(uint16_t port, const std::vector<uint8_t>& bytes) {
    return SendTo(port, bytes.data(), bytes.size());
  }

  // The next datagram, whole, or none within the limit.
  std::optional<RawDatagram> Recv(std::chrono::milliseconds limit) {
    if (!ok() || !Readable(limit)) return std::nullopt;
    std::vector<uint8_t> buf(65536);
    sockaddr_in from{};
    RawAddrLen fl = sizeof from;
    const auto n =
        ::recvfrom(fd_, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                   reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return RawDatagram{std::move(buf), ntohs(from.sin_port)};
  }

 private:
  bool Readable(std::chrono::milliseconds limit) {
    const auto ms = limit.count() < 0 ? 0 : limit.count();
#ifdef _WIN32
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd_, &set);
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    return ::select(0, &set, nullptr, nullptr, &tv) == 1;
#else
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(ms)) == 1;
#endif
  }

  RawSocketFd fd_ = kNoRawSocket;
};

}  // namespace blockwire::testing

// Port blocks for tests that bind loopback sockets. ctest runs test binaries
// in parallel, and the library binds below 3000, so each test takes a block
// of ports that no other test process holds (an flock'd file per block) and
// that are all free at the moment.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace blockwire::testing {

class PortBlock {
 public:
  static constexpr uint16_t kFirst = 1100;
  static constexpr uint16_t kLast = 2980;  // exclusive
  // Blocks are made of whole units, each locked on its own, so blocks of
  // different sizes never overlap.
  static constexpr uint16_t kUnit = 16;

  explicit PortBlock(uint16_t size = 16) : size_(size) {
    const uint16_t units = static_cast<uint16_t>((size + kUnit - 1) / kUnit);
    for (uint32_t base = kFirst; base + units * kUnit <= kLast; base += kUnit) {
      if (!LockUnits(static_cast<uint16_t>(base), units)) continue;
      if (AllFree(static_cast<uint16_t>(base), size)) {
        base_ = static_cast<uint16_t>(base);
        return;
      }
      Unlock();
    }
    throw std::runtime_error("no free port block");
  }
  ~PortBlock() { Unlock(); }
  PortBlock(const PortBlock&) = delete;
  PortBlock& operator=(const PortBlock&) = delete;

  uint16_t base() const { return base_; }
  uint16_t port(uint16_t i) const { return static_cast<uint16_t>(base_ + i); }
  uint16_t size() const { return size_; }

 private:
  bool LockUnits(uint16_t base, uint16_t units) {
    for (uint16_t u = 0; u < units; ++u) {
      std::string path =
          "/tmp/blockwire-test-port-unit-" + std::to_string(base + u * kUnit) + ".lock";
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (fd >= 0) ::close(fd);
        Unlock();
        return false;
      }
      fds_.push_back(fd);
    }
    return true;
  }
  void Unlock() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  static bool AllFree(uint16_t base, uint16_t n) {
    for (uint16_t i = 0; i < n; ++i) {
      int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(base + i));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(s);
      if (!ok) return false;
    }
    return true;
  }
  std::vector<int> fds_;
  uint16_t base_ = 0;
  uint16_t size_;
};

}  // namespace blockwire::testing

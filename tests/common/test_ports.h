// Port blocks for tests that bind loopback sockets. ctest runs test binaries
// in parallel, and the library binds below 3000, so each test takes a block
// of ports that no other test process holds (a locked file per unit of the
// block) and that are all free at the moment.
//
// On POSIX the lock is an flock on a file in /tmp. On Windows it is the lock
// file opened with share mode 0, which no other process can open again until
// the handle closes, also when the process dies. Wine keeps share modes
// within one wine server and cannot see Linux's flocks, so the Windows build
// takes its blocks from the top of the range downwards: it then meets a Linux
// run on the same machine, which starts at the bottom, only when both hold
// most of the range.
#pragma once

#ifdef _WIN32
// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_socket.h"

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
    const uint32_t slots = (kLast - kFirst) / kUnit;
    for (uint32_t k = 0; k + units <= slots; ++k) {
#ifdef _WIN32
      const uint32_t slot = slots - units - k;
#else
      const uint32_t slot = k;
#endif
      const auto base = static_cast<uint16_t>(kFirst + slot * kUnit);
      if (!LockUnits(base, units)) continue;
      if (AllFree(base, size)) {
        base_ = base;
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
#ifdef _WIN32
  using LockHandle = HANDLE;

  static std::string LockDir() {
    char buf[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof buf, buf);
    if (n == 0 || n > MAX_PATH) return ".\\";
    return std::string(buf, n);
  }
  static bool LockOne(uint32_t port, LockHandle& out) {
    static const std::string dir = LockDir();
    const std::string path = dir + "blockwire-test-port-unit-" + std::to_string(port) + ".lock";
    out = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    return out != INVALID_HANDLE_VALUE;
  }
  static void Release(LockHandle h) { CloseHandle(h); }
#else
  using LockHandle = int;

  static bool LockOne(uint32_t port, LockHandle& out) {
    const std::string path = "/tmp/blockwire-test-port-unit-" + std::to_string(port) + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    out = fd;
    return true;
  }
  static void Release(LockHandle fd) { ::close(fd); }
#endif

  bool LockUnits(uint16_t base, uint16_t units) {
    for (uint16_t u = 0; u < units; ++u) {
      LockHandle h;
      if (!LockOne(base + u * kUnit, h)) {
        Unlock();
        return false;
      }
      locks_.push_back(h);
    }
    return true;
  }
  void Unlock() {
    for (LockHandle h : locks_) Release(h);
    locks_.clear();
  }
  static bool AllFree(uint16_t base, uint16_t n) {
    for (uint16_t i = 0; i < n; ++i) {
      RawUdpSocket s;
      if (!s.Bind(static_cast<uint16_t>(base + i))) return false;
    }
    return true;
  }
  std::vector<LockHandle> locks_;
  uint16_t base_ = 0;
  uint16_t size_;
};

}  // namespace blockwire::testing

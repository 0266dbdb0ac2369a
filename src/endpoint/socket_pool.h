// The side's pool of UDP sockets: CountSockets sockets bound to LocalHost on
// consecutive free ports upward from LocalPort, all below 3000, each with a
// read-notification event. The side's I/O loop waits on all sockets at
// once; the packet sender spreads datagrams over the sockets. The bound ports
// are kept as ranges, which the registration exchange describes to the peer.
//
// Opened and closed on the host's thread while no worker thread runs; while
// open, its tables do not change. Opening moves RunStage 0 -> 1, closing back
// to 0. The close also stops the side's resolver thread and the open lets it
// take names again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/context.h"

namespace blockwire {

struct TPortRange {
  uint16_t FirstPort = 0;
  uint8_t PortCount = 0;
  bool operator==(const TPortRange&) const = default;
};

constexpr uint32_t kPortLimit = 3000;

// How long a host name may take to resolve.
constexpr uint32_t kResolveWaitMs = 3000;

// Four dotted numbers of at most three digits: an address, which the
// resolver answers without asking anyone.
bool LooksDotted(const std::string& host);

// Family, port (network order) and the dotted or resolved address of host;
// a name is looked up on the side's resolver thread (Context::resolver).
// 1, or -1 with the line "SockAddr" when the host does not resolve within
// wait_ms or the side's resolver has stopped (the address is then 0.0.0.0: a
// peer there matches no sender and is not registered). A name that came from
// the wire is logged as a LimitedLine at `now` (remote_now set), so that its
// sender cannot fill the log.
int SockAddr(Context& ctx, const std::string& host, uint16_t port, platform::SockAddrIn& out,
             uint32_t wait_ms = kResolveWaitMs, const uint32_t* remote_now = nullptr);

class SocketPool {
 public:
  explicit SocketPool(Context& ctx) : ctx_(ctx) {}
  ~SocketPool() { Close(); }
  SocketPool(const SocketPool&) = delete;
  SocketPool& operator=(const SocketPool&) = delete;

  // 1, or -1 after logging the chain of failures (innermost first); what was
  // made stays until Close.
  int Open(const std::string& host, uint16_t port, uint16_t count);
  // 1, or -1 when closing an event or a socket failed ("CloseWinSock2").
  int Close();

  uint16_t SocketCount = 0;
  std::vector<platform::SocketHandle> Sockets;
  std::vector<platform::NetEvent*> Events;
  std::vector<TPortRange> PortRanges;  // its size is the range count
  std::string LocalHostName;

 private:
  int InitSocket(const std::string& host, uint16_t& port);
  int InitSocketNum(uint16_t i, platform::SockAddrIn& addr, uint16_t& port);

  Context& ctx_;
  bool started_ = false;
};

}  // namespace blockwire

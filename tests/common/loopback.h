// The platform layer's address of a loopback port, for tests that talk to
// the library's sockets through platform.h.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "test_socket.h"

namespace blockwire::testing {

inline platform::SockAddrIn LoopbackTo(uint16_t port) {
  platform::SockAddrIn a;
  a.family = platform::kAfInet;
  a.port_be = platform::HostToNet16(port);
  a.addr_be = htonl(kLoopbackV4);
  return a;
}

}  // namespace blockwire::testing

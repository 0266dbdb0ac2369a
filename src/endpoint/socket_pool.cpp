#include "endpoint/socket_pool.h"

namespace blockwire {

using platform::ops;

bool LooksDotted(const std::string& host) {
  int parts = 0, digits = 0;
  for (char c : host) {
    if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else if (c == '.' && digits > 0) {
      ++parts;
      digits = 0;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

int SockAddr(Context& ctx, const std::string& host, uint16_t port, platform::SockAddrIn& out,
             uint32_t wait_ms, const uint32_t* remote_now) {
  out = platform::SockAddrIn{};
  out.family = platform::kAfInet;
  out.port_be = platform::HostToNet16(port);
  uint32_t a = 0;
  // An address needs no thread: it is answered here, even after the close.
  const bool ok = LooksDotted(host) ? ops().resolve_ipv4(host.c_str(), &a)
                                    : ctx.resolver.Resolve(host, wait_ms, a);
  if (ok) {
    out.addr_be = a;
    return 1;
  }
  if (remote_now)
    ctx.log.LimitedLine("SockAddr", *remote_now);
  else
    ctx.log.LogLine("SockAddr");
  return -1;
}

int SocketPool::Open(const std::string& host, uint16_t port, uint16_t count) {
  if (ctx_.stage() != kStageDown) {
    ctx_.log.LogLine("InitWinSock2");
    return -1;
  }
  ctx_.set_stage(kStagePoolOpen);
  ctx_.resolver.Reopen();
  SocketCount = count;
  LocalHostName = host;
  int result;
  int32_t e = ops().socket_startup();
  if (e != 0) {
    ctx_.log.LogErrorCode("WSAStartup", e);
    result = -1;
  } else {
    started_ = true;
    result = InitSocket(host, port);
  }
  if (result == -1) ctx_.log.LogLine("InitWinSock2");
  return result;
}

int SocketPool::InitSocket(const std::string& host, uint16_t& port) {
  Sockets.assign(SocketCount, platform::kInvalidSocket);
  Events.assign(SocketCount, nullptr);
  PortRanges.clear();
  PortRanges.reserve(SocketCount);
  platform::SockAddrIn local;
  int result = SockAddr(ctx_, host, port, local) == 1 ? 1 : -1;
  for (uint16_t i = 0; i < SocketCount && result == 1; ++i) {
    Events[i] = ops().create_net_event();
    if (!Events[i]) {
      ctx_.log.LogError(true, "WSACreateEvent");
      result = -1;
    } else {
      result = InitSocketNum(i, local, port);
    }
  }
  if (result == -1) {
    ctx_.log.LogLine("InitSocket");
  } else if (!PortRanges.empty()) {
    uint16_t bound = 0;
    for (const TPortRange& r : PortRanges) bound = static_cast<uint16_t>(bound + r.PortCount);
    const TPortRange& last = PortRanges.back();
    ctx_.stats.SetPorts(PortRanges.front().FirstPort,
                        static_cast<uint16_t>(last.FirstPort + last.PortCount - 1), bound);
  }
  return result;
}

int SocketPool::InitSocketNum(uint16_t i, platform::SockAddrIn& addr, uint16_t& port) {
  // A later socket extends the last range unless a port was passed over: if 2001 is taken after
  // 2000 was bound, the bind at 2002 opens a new range.
  bool new_range = i == 0;
  bool ready = false;
  Sockets[i] = ops().udp_socket();
  if (Sockets[i] == platform::kInvalidSocket) {
    ctx_.log.LogError(true, "socket");
  } else {
    while (port < kPortLimit && !ready) {
      addr.port_be = platform::HostToNet16(port);
      if (ops().bind(Sockets[i], addr) != 0) {
        ctx_.log.LogError(true, "bind");
      } else {
        if (new_range || PortRanges.empty()) PortRanges.push_back(TPortRange{port, 0});
        ++PortRanges.back().PortCount;
        if (ops().select_read(Sockets[i], Events[i]) != 0) {
          ctx_.log.LogError(true, "WSAEventSelect");
        } else {
          ready = true;
          new_range = false;
        }
      }
      if (!ready) new_range = true;
      // Also stepped after a success, so that the next socket does not try the port just bound.
      ++port;
    }
  }
  if (!ready) {
    ctx_.log.LogLine("InitSocketNum");
    return -1;
  }
  return 1;
}

int SocketPool::Close() {
  ctx_.set_stage(kStageDown);
  LocalHostName.clear();
  int result = 1;
  for (auto& e : Events) {
    if (e && ops().close_net_event(e) != 0) {
      ctx_.log.LogError(true, "WSACloseEvent");
      result = -1;
    }
    e = nullptr;
  }
  Events.clear();
  for (auto& s : Sockets) {
    if (s != platform::kInvalidSocket && ops().close_socket(s) != 0) {
      ctx_.log.LogError(true, "closesocket");
      result = -1;
    }
    s = platform::kInvalidSocket;
  }
  Sockets.clear();
  PortRanges.clear();
  SocketCount = 0;
  ctx_.stats.SetPorts(0, 0, 0);
  if (started_) {
    ops().socket_cleanup();
    started_ = false;
  }
  // Last: the deliveries, whose looks ask for names, ended before.
  ctx_.resolver.Stop();
  if (result == -1) ctx_.log.LogLine("CloseWinSock2");
  return result;
}

}  // namespace blockwire

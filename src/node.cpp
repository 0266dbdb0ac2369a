#include "node.h"

#include <algorithm>

#include "connect/messages.h"
#include "endpoint/net_config.h"

namespace blockwire {

Node::Node(std::string dir) {
  ctx.dir = std::move(dir);
  send.SetReceivedSink(&recv);
  send.SetWake(&Node::WakeLoop, this);
  receiver.SetStrangerRule(&IsRegistration, kShortestRegistration);
}

Node::~Node() {
  // The pool raises the stage when it opens and resets it when it closes, so a side already closed
  // is not stopped again here.
  if (ctx.stage() != kStageDown) Stop();
}

int Node::StartTransport(bool server_side, bool threads, bool takers) {
  walk_planned_ = false;
  recv.SetTakers(server_side && takers);
  if (send.Start() != 1 || receiver.Start() != 1) return -1;
  if (!threads) {
    // A driver of its own takes the deliveries itself, or lets takers.
    if (server_side && recv.takers()) return delivery.Start(true);
    if (server_side) ctx.set_stage(kStageTraffic);
    return 1;
  }
  if (server_side && delivery.Start(recv.takers()) != 1) return -1;
  return StartLoop();
}

int Node::StartLoop() {
  walk_planned_ = false;
  send.sender().SetSink(&loop);
  return loop.Start();
}

void Node::OnDatagram(const uint8_t* d, int n, const platform::SockAddrIn& from) {
  receiver.Heard(ctx.Now());
  receiver.OnRead(d, n, from);
}

uint32_t Node::OnTime(uint32_t now) {
  send.Walking();
  // A plan further off than a period is one from before the clock was set
  // back (a test aims it): walked now.
  if (send.TakeWalkRequest() || !walk_planned_ || static_cast<int32_t>(now - next_walk_) >= 0 ||
      next_walk_ - now > ctx.timings.send_period_ms) {
    next_walk_ = now + send.Walk();
    walk_planned_ = true;
  }
  uint32_t due = static_cast<int32_t>(next_walk_ - now) > 0 ? next_walk_ - now : 0;
  due = std::min(due, receiver.OnTime(now));
  if (ctx.server()) due = std::min(due, delivery.OnTime(now));
  // A walk asked for during this work is due at once.
  if (send.TakeWalkRequest()) {
    next_walk_ = now;
    due = 0;
  }
  send.PlanWalk(now + due);
  return due;
}

int Node::StopTransport(bool with_delivery) {
  int r = 1;
  if (with_delivery && delivery.Stop() != 1) r = -1;
  delivery.StopLooks();
  if (loop.Stop() != 1) r = -1;
  send.sender().SetSink(nullptr);
  if (receiver.Stop() != 1) r = -1;
  if (send.Stop() != 1) r = -1;
  if (pool.Close() != 1) r = -1;
  return r;
}

int32_t Node::StartServer(HostDispatch host, void* host_ctx, bool takers) {
  if (ctx.log.OpenLog(ctx.PathOf("LogS.txt")) != 1) return -1;
  THostPort local;
  uint16_t count = 0;
  if (ReadNetConfig(ctx, local, nullptr, count) != 1) {
    ctx.log.CloseLog();
    return -1;
  }
  return RunServer(local.Host, local.Port, count, host, host_ctx, takers);
}

int32_t Node::RunServer(const std::string& host_name, uint16_t port, uint16_t count,
                        HostDispatch host, void* host_ctx, bool takers) {
  // Before any peer is made or datagram read: both go by the role.
  ctx.net_mode.store('S');
  if (pool.Open(host_name, port, count) == 1 && StartTransport(true, true, takers) == 1) {
    ServeTo(host, host_ctx);
    ctx.set_stage(kStageRunning);
    if (ctx.log.event()) ctx.log.LogLine("Успешно запущен сервер");
    return 1;
  }
  if (ctx.log.event()) ctx.log.LogLine("Ошибка при запуске сервера");
  ctx.log.LogLine("RunNetServer");
  CloseServer();
  return -1;
}

void Node::ServeTo(HostDispatch host, void* host_ctx) {
  server.SetHost(host, host_ctx);
  delivery.SetHandler(&ServerSide::OnDelivered, &server, &ServerSide::kScreen);
}

int32_t Node::CloseServer() {
  if (ctx.log.event()) ctx.log.LogLine("Закрытие сервера");
  int32_t r = StopTransport(true);
  server.SetHost(nullptr, nullptr);
  // The threads that read the role have ended; a client started next numbers
  // its blocks and reads its datagrams as a client.
  ctx.net_mode.store('C');
  if (r == -1) ctx.log.LogLine("CloseNetSever");
  if (ctx.log.CloseLog() != 1) r = -1;
  return r;
}

int32_t Node::StartClient(const uint8_t* data, uint32_t size, TAnswer& result) {
  int32_t r = -1;
  if (ctx.log.OpenLog(ctx.PathOf("LogC.txt")) == 1) {
    if (ctx.log.event())
      LogLine(ctx.log).Text("Принято для регистрации от клиента ").UNum(size).End(" б");
    THostPort local, server_at;
    uint16_t count = 0;
    if (ReadNetConfig(ctx, local, &server_at, count) == 1) {
      if (pool.Open(local.Host, local.Port, count) == 1 && StartTransport(false) == 1)
        r = client.Register(server_at, data, size, result);
      if (ctx.log.event())
        LogLine(ctx.log).Text("Передается клиенту при рег.").UNum(result.Size).End(" б");
    }
  }
  if (r < 0) {
    ctx.log.LogLine("PrepareClient");
    StopClient();
  }
  return r;
}

// Unregister must come first: it needs the server's confirmation, and StopClient ends the threads
// and sockets that carry it.
int32_t Node::CloseClient() {
  // Shut down all the same; but a goodbye the server never confirmed is no
  // success.
  const int unregistered = client.Unregister();
  const int32_t r = StopClient();
  return unregistered < 0 ? -1 : r;
}

int32_t Node::StopClient() {
  const int32_t r = StopTransport(false);
  client.Forget();
  if (r == -1) ctx.log.LogLine("ReleaseNetClient");
  ctx.log.CloseLog();
  return r;
}

}  // namespace blockwire

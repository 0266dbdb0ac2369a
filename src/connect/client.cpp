#include "connect/client.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "connect/messages.h"
#include "endpoint/net_config.h"
#include "transport/datagram.h"
#include "transport/packet_sender.h"

namespace blockwire {

int32_t ClientSide::Send(const uint8_t* msg, uint32_t size, TNetPeer& peer, uint32_t interval) {
  if (ctx_.log.event()) LogLine(ctx_.log).Text("Отпр. запрос ").UNum(size).End("б ");
  // One exchange at a time: whatever is queued now is left from one that is
  // over (an answer that came after its take failed, or after its wait
  // failed) and must not be taken for this one's.
  if (recv_.DropAll() < 0) return -1;
  recv_.received()->Reset();
  return send_.SendBlock(msg, size, peer, 0, kKindRequest, interval, kBurst) == 1 ? 1 : -1;
}

int32_t ClientSide::Take(TAnswer& reply) {
  recv_.received()->Reset();
  const int32_t r = recv_.TakeReply(reply);
  if (ctx_.log.event())
    LogLine(ctx_.log).Text("Получен ответ ").Num(reply.Status).UNum(reply.Size).End("б ");
  return r;
}

int32_t ClientSide::Exchange(const uint8_t* msg, uint32_t size, TNetPeer& peer, uint32_t interval,
                             TAnswer& reply) {
  {
    // The request's first datagrams leave once the state is let go.
    HeldSends held;
    std::lock_guard<OwnerLock> state(ctx_.engine);
    if (Send(msg, size, peer, interval) != 1) return -1;
  }
  // No time-out of its own: the transport ends the wait with the answer or
  // with a failure entry once the request shows no sign of life.
  if (recv_.received()->WaitForever() != WaitResult::kSignalled) return -1;
  std::lock_guard<OwnerLock> state(ctx_.engine);
  return Take(reply);
}

void ClientSide::Refuse(const char* call, uint32_t size, TAnswer& result) {
  LogLine(ctx_.log).Text(call).Text(": не помещается в блок или нет памяти ").UNum(size).End("б");
  result = TAnswer{nullptr, 0, kFailed};
}

PeerRef ClientSide::BeginRegistration(const THostPort& server, const uint8_t* data, uint32_t size,
                                      Message& msg, TAnswer& result) {
  // Built first: a size that does not fit leaves no provisional peer behind.
  msg = BuildRegistration(pool_, data, size);
  if (msg.empty()) {
    Refuse("WaitInitNetClient", size, result);
    return {};
  }
  // Looked up with nothing held: a name may take seconds.
  PeerRef provisional = peers_.NewPeer(server.Host, server.Port, 0);
  if (!provisional) return {};
  // A server that did not resolve is nowhere: 0.0.0.0 would reach whatever
  // listens on this machine.
  if (provisional->Addr.addr_be == 0) {
    if (server.Host == "0.0.0.0") ctx_.log.LogLine("SockAddr");
    result = TAnswer{nullptr, 0, kFailed};
    return {};
  }
  provisional->RegMark.store('N');
  std::lock_guard<OwnerLock> state(ctx_.engine);
  if (peers_.AddPeer(provisional) != 1) return {};
  ctx_.set_stage(kStageTraffic);
  if (ctx_.log.event()) ctx_.log.LogLine("Отправляется регистрационный запрос к серверу");
  return provisional;
}

int32_t ClientSide::EndRegistration(int32_t r, TAnswer& reply, TAnswer& result) {
  int32_t outcome;
  RegistrationReplyView v;
  PeerRef server;
  // The reply's description may name the server's host: looked up with
  // nothing held.
  const bool readable = r >= 0 && ReadRegistrationReply(reply.Data, reply.Size, v);
  if (readable) server = peers_.PeerFromDescriptor(v.description, v.description_len);
  std::lock_guard<OwnerLock> state(ctx_.engine);
  if (r < 0) {
    result = TAnswer{nullptr, 0, r};
    outcome = r;
  } else if (!readable || !server) {
    // A reply that does not hold what it says is a failed registration.
    result = TAnswer{nullptr, 0, kFailed};
    outcome = -1;
  } else {
    server_peer_ = server;
    outcome = v.accepted ? 1 : -1;
    server_peer_->Id = v.client_id;
    peers_.AddPeer(server_peer_);
    result.Size = v.rest_len;
    result.Status = reply.Status;
    result.Data = nullptr;
    if (v.rest_len) {
      result.Data = static_cast<uint8_t*>(std::malloc(v.rest_len));
      if (result.Data)
        std::memcpy(result.Data, v.rest, v.rest_len);
      else
        result.Size = 0;
    }
    ctx_.set_stage(kStageRunning);
  }
  // Once registered, the record of the server's provisional id stays for
  // the life of the side: a copy of the reply that comes after it (the
  // server did not hear our receipt) then finds its peer, is acknowledged
  // and dropped, since the request it answers is gone. Without it the
  // server would re-send the reply until its time-out.
  if (outcome < 0) peers_.RemovePeer(0);
  std::free(reply.Data);
  reply = TAnswer{};
  return outcome;
}

int32_t ClientSide::Register(const THostPort& server, const uint8_t* data, uint32_t size,
                             TAnswer& result) {
  Message msg;
  PeerRef provisional = BeginRegistration(server, data, size, msg, result);
  if (!provisional) return -1;
  TAnswer reply;
  const int32_t r = Exchange(msg.data(), static_cast<uint32_t>(msg.size()), *provisional,
                             kRegistrationInterval, reply);
  return EndRegistration(r, reply, result);
}

bool ClientSide::Request(const uint8_t* data, uint32_t size, TAnswer& result) {
  if (!server_peer_) {
    ctx_.log.LogText("Не допустимо использование WaitSendToServer1");
    return false;
  }
  if (ctx_.log.event())
    LogLine(ctx_.log).Text("Принято для отправки от клиента ").UNum(size).End(" б");
  const Message msg = BuildRequest(data, size);
  if (msg.empty()) {
    Refuse("WaitSendToServer", size, result);
    return true;
  }
  TAnswer reply;
  const int32_t r = Exchange(msg.data(), static_cast<uint32_t>(msg.size()), *server_peer_,
                             kRequestInterval, reply);
  if (r < 0) {
    std::free(reply.Data);
    reply = TAnswer{nullptr, 0, reply.Status};
  }
  result = reply;
  if (ctx_.log.event())
    LogLine(ctx_.log).Text("Передается клиенту ответ сервера").UNum(result.Size).End(" б");
  return true;
}

int ClientSide::Unregister() {
  if (ctx_.stage() != kStageRunning || !server_peer_) return 0;
  ctx_.set_stage(kStageUnregistering);
  const Message msg = BuildUnregistration();
  if (ctx_.log.event()) ctx_.log.LogLine("Отправляется запрос к серверу на снятие регистрации");
  TAnswer reply;
  const int32_t r = Exchange(msg.data(), 1, *server_peer_, kRequestInterval, reply);
  if (ctx_.log.event())
    ctx_.log.LogLine(r >= 0 ? "Регистрация на сервере успешно снята"
                            : "Не удалось корректно снять регистрацию на сервере");
  std::lock_guard<OwnerLock> state(ctx_.engine);
  peers_.RemovePeer(server_peer_->Id);
  std::free(reply.Data);
  return r >= 0 ? 1 : -1;
}

}  // namespace blockwire

#include "connect/client.h"

#include <cstdlib>
#include <cstring>

#include "connect/messages.h"
#include "endpoint/net_config.h"
#include "transport/datagram.h"

namespace blockwire {

int32_t ClientSide::Exchange(const uint8_t* msg, uint32_t size, TNetPeer& peer,
                             uint32_t interval, TNetResult& reply) {
  if (ctx_.log.event()) LogLine(ctx_.log).Text("Отпр. запрос ").UNum(size).End("б ");
  if (send_.SendBlock(msg, size, peer, 0, kKindRequest, interval, kBurst) != 1) return -1;
  // No time-out of its own: the transport ends the wait with the answer or
  // with a failure entry once the request shows no sign of life.
  if (recv_.received()->WaitForever() != WaitResult::kSignalled) return -1;
  recv_.received()->Reset();
  const int32_t r = recv_.TakeReply(reply);
  if (ctx_.log.event())
    LogLine(ctx_.log).Text("Получен ответ ").Num(reply.Status).UNum(reply.Size).End("б ");
  return r;
}

int32_t ClientSide::PrepareClient(const uint8_t* data, uint32_t size, TNetResult& result) {
  int32_t r = -1;
  if (ctx_.log.OpenLog(ctx_.PathOf("LogC.txt")) == 1) {
    if (ctx_.log.event())
      LogLine(ctx_.log).Text("Принято для регистрации от клиента ").UNum(size).End(" б");
    THostPort local, server;
    uint16_t count = 0;
    if (ReadNetConfig(ctx_, local, &server, count) == 1) {
      r = Register(local, server, count, data, size, result);
      if (ctx_.log.event())
        LogLine(ctx_.log).Text("Передается клиенту при рег.").UNum(result.Size).End(" б");
    }
  }
  if (r < 0) {
    ctx_.log.LogLine("PrepareClient");
    ReleaseNetClient();
  }
  return r;
}

int32_t ClientSide::Register(const THostPort& local, const THostPort& server, uint16_t count,
                             const uint8_t* data, uint32_t size, TNetResult& result) {
  if (pool_.InitWinSock2(local.Host, local.Port, count) != 1 || send_.CreateSendThr() != 1 ||
      receiver_.CreateBuildThr() != 1)
    return -1;
  PeerRef provisional = peers_.NewPeer(server.Host, server.Port, 0);
  if (!provisional) return -1;
  provisional->RegMark.store('N');
  if (peers_.AddPeer(provisional) != 1) return -1;
  const Message msg = BuildRegistration(pool_, data, size);
  ctx_.set_stage(4);
  if (ctx_.log.event()) ctx_.log.LogLine("Отправляется регистрационный запрос к серверу");
  TNetResult reply{nullptr, 0, -1};
  const int32_t r = Exchange(msg.data(), static_cast<uint32_t>(msg.size()), *provisional,
                             kRegistrationInterval, reply);
  int32_t outcome;
  RegistrationReplyView v;
  if (r < 0) {
    result = TNetResult{nullptr, 0, r};
    outcome = r;
  } else if (!ReadRegistrationReply(reply.Data, reply.Size, v) ||
             !(server_peer_ = peers_.PeerFromDescriptor(v.description, v.description_len))) {
    // A reply that does not hold what it says is a failed registration.
    result = TNetResult{nullptr, 0, -1};
    outcome = -1;
  } else {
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
    ctx_.set_stage(5);
  }
  peers_.RemovePeer(0);
  std::free(reply.Data);
  return outcome;
}

void ClientSide::ClientRequest(const uint8_t* data, uint32_t size, TNetResult** result) {
  if (!server_peer_) {
    ctx_.log.LogText("Не допустимо использование WaitSendToServer1");
    return;
  }
  if (ctx_.log.event())
    LogLine(ctx_.log).Text("Принято для отправки от клиента ").UNum(size).End(" б");
  const Message msg = BuildRequest(data, size);
  TNetResult reply{nullptr, 0, -1};
  const int32_t r = Exchange(msg.data(), static_cast<uint32_t>(msg.size()), *server_peer_,
                             kRequestInterval, reply);
  TNetResult out = r >= 0 ? reply : TNetResult{nullptr, 0, reply.Status};
  if (r < 0) std::free(reply.Data);
  if (result && *result) {
    **result = out;
  } else {
    std::free(out.Data);
  }
  if (ctx_.log.event())
    LogLine(ctx_.log).Text("Передается клиенту ответ сервера").UNum(out.Size).End(" б");
}

int32_t ClientSide::ClientUnregister() {
  if (ctx_.stage() == 5 && server_peer_) {
    ctx_.set_stage(9);
    const Message msg = BuildUnregistration();
    if (ctx_.log.event())
      ctx_.log.LogLine("Отправляется запрос к серверу на снятие регистрации");
    TNetResult reply{nullptr, 0, -1};
    const int32_t r = Exchange(msg.data(), 1, *server_peer_, kRequestInterval, reply);
    if (ctx_.log.event())
      ctx_.log.LogLine(r >= 0 ? "Регистрация на сервере успешно снята"
                              : "Не удалось корректно снять регистрацию на сервере");
    peers_.RemovePeer(server_peer_->Id);
    std::free(reply.Data);
  }
  return ReleaseNetClient();
}

int32_t ClientSide::ReleaseNetClient() {
  int32_t r = 1;
  if (receiver_.TerminateBuildThr() != 1) r = -1;
  if (send_.TerminateSendThr() != 1) r = -1;
  if (pool_.CloseWinSock2() != 1) r = -1;
  ctx_.set_stage(0);
  server_peer_.reset();
  if (r == -1) ctx_.log.LogLine("ReleaseNetClient");
  ctx_.log.CloseLog();
  return r;
}

}  // namespace blockwire

#include "connect/server.h"

#include "connect/messages.h"
#include "endpoint/net_config.h"
#include "transport/datagram.h"

namespace blockwire {

int32_t ServerSide::StartServer(DeliveryHandler dispatch, void* dispatch_ctx) {
  if (ctx_.log.OpenLog(ctx_.PathOf("LogS.txt")) != 1) return -1;
  THostPort local;
  uint16_t count = 0;
  if (ReadNetConfig(ctx_, local, nullptr, count) != 1) return -1;
  return RunNetServer(local.Host, local.Port, count, dispatch, dispatch_ctx);
}

int32_t ServerSide::RunNetServer(const std::string& host, uint16_t port, uint16_t count,
                                 DeliveryHandler dispatch, void* dispatch_ctx) {
  if (pool_.InitWinSock2(host, port, count) == 1 && send_.CreateSendThr() == 1 &&
      receiver_.CreateBuildThr() == 1 && recv_.CreateRecvThr() == 1) {
    recv_.SetDeliveryHandler(dispatch, dispatch_ctx);
    ctx_.set_stage(5);
    if (ctx_.log.event()) ctx_.log.LogLine("Успешно запущен сервер");
    return 1;
  }
  if (ctx_.log.event()) ctx_.log.LogLine("Ошибка при запуске сервера");
  ctx_.log.LogLine("RunNetServer");
  CloseNetSever();
  return -1;
}

int32_t ServerSide::CloseNetSever() {
  if (ctx_.log.event()) ctx_.log.LogLine("Закрытие сервера");
  recv_.SetDeliveryHandler(nullptr, nullptr);
  int32_t r = 1;
  if (recv_.TerminateRecvThr() != 1) r = -1;
  if (receiver_.TerminateBuildThr() != 1) r = -1;
  if (send_.TerminateSendThr() != 1) r = -1;
  if (pool_.CloseWinSock2() != 1) r = -1;
  if (r == -1) ctx_.log.LogLine("CloseNetSever");
  if (ctx_.log.CloseLog() != 1) r = -1;
  return r;
}

int32_t ServerSide::ReplyToRegistration(const uint8_t* data, uint32_t size, uint16_t peer_id,
                                        uint16_t block_no) {
  if (!recv_.exists() || !recv_.Lock()) return -1;
  TMonoNode<TRecvRec>* prev;
  TMonoNode<TRecvRec>* n = recv_.FindRequest(peer_id, block_no, &prev);
  // Only a registration is answered here: a request under that pair stays
  // for its own answer.
  if (!n || n->Item->Size == 0 || n->Item->Data[0] != 'R') {
    recv_.Unlock();
    return -1;
  }
  int32_t result = -1;
  TRecvRec& e = *n->Item;
  if (PeerRef came_on = peers_.FindPeer(static_cast<uint16_t>(e.Id1))) {
    if (ctx_.log.event())
      LogLine(ctx_.log)
          .Text("Отпр. ответ сервера на рег. запрос ")
          .UNum(e.Id2)
          .Num(e.Id1)
          .UNum(e.Size)
          .End(" ");
    RegistrationView v;
    int outcome = -1;
    if (ReadRegistrationBody(e.Data + 1, e.Size - 1, v)) {
      PeerRef client = peers_.PeerFromDescriptor(v.description, v.description_len);
      outcome = peers_.RegisterPeer(client, peer_id);
      if (outcome > 0) {
        // The client numbers its blocks from the start again under this id.
        recv_.ForgetDelivered(client->Id);
        if (outcome == 2) send_.DropRepliesTo(client->Id);
      }
    }
    const Message reply =
        BuildRegistrationReply(pool_, outcome > 0, came_on->LinkedId.load(), data, size);
    result = send_.SendBlock(reply.data(), static_cast<uint32_t>(reply.size()), *came_on,
                             static_cast<uint16_t>(e.Id2), kKindReply,
                             kReplyInterval, kBurst);
  }
  recv_.RemoveRecvRec(n, prev);
  recv_.Unlock();
  return result;
}

int32_t ServerSide::OnUnregistration(uint16_t peer_id, uint16_t block_no) {
  PeerRef p = peers_.FindPeer(peer_id);
  if (!p) return -1;
  if (ctx_.log.event()) {
    LogLine l(ctx_.log);
    l.Text("Снимается с регистрации ");
    PeerTable::LogPeer(l, *p);
    l.End(" ");
  }
  p->RegMark.store('U');
  const Message v = BuildUnregistrationReply();
  return send_.SendBlock(v.data(), 1, *p, block_no, kKindReply, kUnregistrationReplyInterval,
                         kBurst);
}

}  // namespace blockwire

#include "connect/server.h"

#include "transport/datagram.h"

namespace blockwire {

bool ServerSide::OnDelivered(void* self, const uint8_t* block, uint32_t size, uint16_t peer_id,
                             uint16_t block_no) {
  auto& side = *static_cast<ServerSide*>(self);
  const uint8_t type = MessageType(block, size);
  const uint8_t* data = block + 1;
  uint32_t len = size - 1;
  if (type == kMsgRegistration) {
    // The host sees only the application's data behind the endpoint
    // description; a description that does not fit is never read past.
    RegistrationView v;
    if (!ReadRegistrationBody(data, len, v)) return false;
    data = v.data;
    len = v.data_len;
  }
  if (HostDispatch host = side.host_.load())
    host(side.host_ctx_.load(), data, len, peer_id, block_no, type);
  return type == kMsgUnregistration;
}

int32_t ServerSide::SendToClient(const uint8_t* data, uint32_t size, uint16_t peer_id,
                                 uint16_t block_no) {
  return Answer(data, size, peer_id, block_no, Answering::kRequest);
}

int32_t ServerSide::ReplyToRegistration(const uint8_t* data, uint32_t size, uint16_t peer_id,
                                        uint16_t block_no) {
  return Answer(data, size, peer_id, block_no, Answering::kRegistration);
}

int32_t ServerSide::Answer(const uint8_t* data, uint32_t size, uint16_t peer_id, uint16_t block_no,
                           Answering what) {
  const bool registration = what == Answering::kRegistration;
  // Refused before the entry is looked at: the registration keeps waiting
  // for an answer that fits, and nothing is registered meanwhile.
  if (registration && RegistrationReplyLength(pool_, size) == 0) {
    LogLine(ctx_.log).Text("SendFromServer: не помещается в блок ").UNum(size).End("б");
    return -1;
  }
  if (!recv_.Lock()) {
    if (!registration) {
      ctx_.log.LogLine("LockList");
      ctx_.log.LogLine("SendToClient");
    }
    return -1;
  }
  int32_t result = -1;
  TMonoNode<TRecvRec>* prev;
  TMonoNode<TRecvRec>* n = recv_.FindRequest(peer_id, block_no, &prev);
  // A registration is answered only as one: a request under that pair stays
  // for its own answer.
  if (n && registration && !IsRegistration(n->Item->Data, n->Item->Size)) n = nullptr;
  if (n) {
    const TRecvRec& e = *n->Item;
    const auto ref = static_cast<uint16_t>(e.Id2);
    PeerRef came_on = peers_.FindPeer(static_cast<uint16_t>(e.Id1));
    if (came_on) {
      if (registration) {
        if (ctx_.log.event())
          LogLine(ctx_.log)
              .Text("Отпр. ответ сервера на рег. запрос ")
              .UNum(e.Id2)
              .Num(e.Id1)
              .UNum(e.Size)
              .End(" ");
        const Message reply = RegistrationReply(e, *came_on, peer_id, data, size);
        if (reply.empty())
          LogLine(ctx_.log).Text("SendFromServer: нет памяти ").UNum(size).End("б");
        else
          result = send_.SendBlock(reply.data(), static_cast<uint32_t>(reply.size()), *came_on, ref,
                                   kKindReply, kReplyInterval, kBurst);
      } else {
        if (ctx_.log.event())
          LogLine(ctx_.log)
              .Text("Отпр. ответ сервера на запрос ")
              .UNum(MakeBlockKey(peer_id, block_no))
              .UNum(e.Id2)
              .Num(e.Id1)
              .UNum(e.Size)
              .End(" ");
        result = send_.SendBlock(data, size, *came_on, ref, kKindReply, kReplyInterval, kBurst);
      }
    }
    // An answer that could not be queued leaves its request for the host's
    // retry; a request whose sender is gone has no one left to answer.
    if (result >= 0 || !came_on) recv_.RemoveRecvRec(n, prev);
  }
  recv_.Unlock();
  if (result < 0 && !registration) ctx_.log.LogLine("SendToClient");
  return result;
}

Message ServerSide::RegistrationReply(const TRecvRec& e, const TNetPeer& came_on, uint16_t peer_id,
                                      const uint8_t* data, uint32_t size) {
  RegistrationView v;
  int outcome = -1;
  if (ReadRegistrationBody(e.Data + 1, e.Size - 1, v)) {
    PeerRef client = peers_.PeerFromDescriptor(v.description, v.description_len);
    outcome = peers_.RegisterPeer(client, peer_id);
    if (outcome > 0) {
      // The client numbers its blocks from the start again under this id.
      recv_.delivered().Forget(client->Id);
      if (outcome == 2) send_.DropRepliesTo(client->Id);
    }
  }
  return BuildRegistrationReply(pool_, outcome > 0, came_on.LinkedId.load(), data, size);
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

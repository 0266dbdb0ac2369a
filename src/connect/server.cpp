#include "connect/server.h"

#include <algorithm>
#include <mutex>

#include "transport/datagram.h"
#include "transport/packet_sender.h"

namespace blockwire {

const DeliveryScreen ServerSide::kScreen{&ServerSide::ScreenNow, &ServerSide::ScreenLook};

Verdict ServerSide::ScreenNow(void* self, const uint8_t* block, uint32_t size,
                              std::vector<uint8_t>& out) {
  RegistrationView v;
  // Any other message, and a registration whose description does not fit
  // (OnDelivered drops it), needs no look.
  if (MessageType(block, size) != kMsgRegistration || !ReadRegistrationBody(block + 1, size - 1, v))
    return Verdict::kPasses;
  std::string host;
  uint32_t pos = 0;
  if (ReadText(host, v.description, v.description_len, pos) != 0) return Verdict::kFails;
  // An address resolves at once; a name is looked up with nothing locked.
  if (LooksDotted(host))
    return static_cast<ServerSide*>(self)->ClientDescribed(v.description, v.description_len)
               ? Verdict::kPasses
               : Verdict::kFails;
  out.assign(v.description, v.description + v.description_len);
  return Verdict::kLook;
}

bool ServerSide::ScreenLook(void* self, const std::vector<uint8_t>& description) {
  return static_cast<bool>(static_cast<ServerSide*>(self)->ClientDescribed(
      description.data(), static_cast<uint32_t>(description.size())));
}

PeerRef ServerSide::ClientDescribed(const uint8_t* description, uint32_t length) {
  PeerRef client = peers_.PeerFromDescriptor(description, length);
  if (client && client->Addr.addr_be == 0) client.reset();
  return client;
}

bool ServerSide::OnDelivered(void* self, const uint8_t* block, uint32_t size, uint16_t peer_id,
                             uint16_t block_no) {
  auto& side = *static_cast<ServerSide*>(self);
  return side.Deliver(block, size, peer_id, block_no, side.host_.load(), side.host_ctx_.load());
}

bool ServerSide::Deliver(const uint8_t* block, uint32_t size, uint16_t peer_id, uint16_t block_no,
                         HostDispatch host, void* host_ctx) {
  const uint8_t type = MessageType(block, size);
  const uint8_t* data = block + 1;
  uint32_t len = size - 1;
  {
    HeldSends held;
    std::lock_guard<OwnerLock> state(ctx_.engine);
    RegistrationArrived(peer_id);
    if (type == kMsgRegistration) {
      if (AnsweredBefore(peer_id, block_no) || !FirstRegistration(peer_id, block_no)) return true;
      // The host sees only the application's data behind the endpoint
      // description; a description that does not fit is never read past, and
      // such a registration is never answered: it goes, and its provisional
      // peer with it, instead of holding both for ever.
      RegistrationView v;
      if (!ReadRegistrationBody(data, len, v)) return true;
      data = v.data;
      len = v.data_len;
    }
  }
  // With nothing held: the host may answer at once, or take its time.
  if (host) host(host_ctx, data, len, peer_id, block_no, type);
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
  // The answer's first datagrams leave once the state is let go.
  HeldSends held;
  const bool registration = what == Answering::kRegistration;
  // Refused before the entry is looked at: the registration keeps waiting
  // for an answer that fits, and nothing is registered meanwhile.
  if (registration && RegistrationReplyLength(pool_, size) == 0) {
    LogLine(ctx_.log).Text("SendFromServer: не помещается в блок ").UNum(size).End("б");
    return -1;
  }
  // A registration's client is made from its description before the queue
  // is locked: resolving its host may take a while.
  PeerRef client;
  if (registration && !ClientOf(peer_id, block_no, client)) return -1;
  // An answer's bytes are copied before the side's state is taken: a large
  // one takes milliseconds, which the loop would wait.
  SendQueue::BlockCopy copy;
  if (!registration && !copy.Make(data, size, kKindReply, kReplyInterval, kBurst)) {
    ctx_.log.LogLine("SendToClient");
    return -1;
  }
  std::unique_lock<OwnerLock> state(ctx_.engine);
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
        const Message reply = RegistrationReply(*came_on, client, peer_id, data, size);
        if (reply.empty())
          LogLine(ctx_.log).Text("SendFromServer: нет памяти ").UNum(size).End("б");
        else
          result = send_.SendBlock(reply.data(), static_cast<uint32_t>(reply.size()), *came_on, ref,
                                   kKindReply, kReplyInterval, kBurst);
        if (result >= 0) RememberRegistration(*came_on, block_no, reply);
      } else {
        if (ctx_.log.event())
          LogLine(ctx_.log)
              .Text("Отпр. ответ сервера на запрос ")
              .UNum(MakeBlockKey(peer_id, block_no))
              .UNum(e.Id2)
              .Num(e.Id1)
              .UNum(e.Size)
              .End(" ");
        result = send_.SendBlock(copy, *came_on, ref);
      }
    }
    // An answer that could not be queued leaves its request for the host's
    // retry; a request whose sender is gone has no one left to answer.
    if (result >= 0 || !came_on) recv_.RemoveRecvRec(n, prev);
  }
  recv_.Unlock();
  state.unlock();
  if (result < 0 && !registration) ctx_.log.LogLine("SendToClient");
  return result;
}

bool ServerSide::ClientOf(uint16_t peer_id, uint16_t block_no, PeerRef& client) {
  std::vector<uint8_t> description;
  std::unique_lock<OwnerLock> state(ctx_.engine);
  if (!recv_.Lock()) return false;
  TMonoNode<TRecvRec>* prev;
  TMonoNode<TRecvRec>* n = recv_.FindRequest(peer_id, block_no, &prev);
  const bool found = n && IsRegistration(n->Item->Data, n->Item->Size);
  RegistrationView v;
  if (found && ReadRegistrationBody(n->Item->Data + 1, n->Item->Size - 1, v))
    description.assign(v.description, v.description + v.description_len);
  recv_.Unlock();
  state.unlock();
  // A description that does not hold what it says makes no client: the
  // registration is refused.
  if (!description.empty())
    client = ClientDescribed(description.data(), static_cast<uint32_t>(description.size()));
  return found;
}

Message ServerSide::RegistrationReply(const TNetPeer& came_on, PeerRef& client, uint16_t peer_id,
                                      const uint8_t* data, uint32_t size) {
  int outcome = -1;
  if (client) {
    // The receive queue is held: the requests in it keep their senders'
    // records when ids run short.
    std::vector<uint16_t> claimed;
    const bool short_of_ids = peers_.IdsShort();
    if (short_of_ids) {
      recv_.CollectPeersLocked(claimed);
      std::sort(claimed.begin(), claimed.end());
    }
    outcome = peers_.RegisterPeer(client, peer_id, short_of_ids ? &claimed : nullptr);
    if (outcome > 0) {
      // The client numbers its blocks from the start again under this id.
      recv_.delivered().Forget(client->Id);
      if (outcome == 2) send_.DropRepliesTo(client->Id);
    }
  }
  return BuildRegistrationReply(pool_, outcome > 0, came_on.LinkedId.load(), data, size);
}

int32_t ServerSide::OnUnregistration(uint16_t peer_id, uint16_t block_no) {
  HeldSends held;
  std::lock_guard<OwnerLock> state(ctx_.engine);
  PeerRef p = peers_.FindPeer(peer_id);
  if (!p) return -1;
  if (ctx_.log.event()) {
    LogLine l(ctx_.log);
    l.Text("Снимается с регистрации ");
    PeerTable::LogPeer(l, *p);
    l.End(" ");
  }
  p->RegMark.store('U');
  // A reply whose receipt was lost would be re-sent to the client's ports,
  // where a later process of it may listen, until its time-out.
  send_.DropRepliesTo(peer_id);
  const Message v = BuildUnregistrationReply();
  return send_.SendBlock(v.data(), 1, *p, block_no, kKindReply, kUnregistrationReplyInterval,
                         kBurst);
}

void ServerSide::RegistrationArrived(uint16_t sender_id) {
  PeerRef client = peers_.FindPeer(sender_id);
  if (!client || !ShowsRegistrationArrived(*client)) return;
  client->LinkedId.store(0);
  for (uint16_t id : peers_.RemoveLinkedTo(client->Id, client->Addr.addr_be)) {
    // Its reply arrived: a copy of it could only reach a later process on
    // the client's ports, and a registration from there is a new one.
    send_.DropRepliesTo(id);
    recv_.delivered().Forget(id);
  }
  recv_.registrations().ForgetClient(client->Id);
}

void ServerSide::RememberRegistration(const TNetPeer& came_on, uint16_t block_no,
                                      const Message& reply) {
  // A registered sender is known by its id, which stays.
  if (came_on.RegMark.load() != 'N') return;
  recv_.registrations().Remember(came_on.Addr.addr_be, came_on.Ranges[0].FirstPort, block_no,
                                 came_on.LinkedId.load(), ctx_.Now(), ctx_.timings.block_timeout_ms,
                                 reply.data(), static_cast<uint32_t>(reply.size()));
}

bool ServerSide::AnsweredBefore(uint16_t peer_id, uint16_t block_no) {
  PeerRef p = peers_.FindPeer(peer_id);
  if (!p || p->RegMark.load() != 'N') return false;
  const RegistrationsOnce::Answer* answered = recv_.registrations().Find(
      p->Addr.addr_be, p->Ranges[0].FirstPort, block_no, ctx_.Now(), ctx_.timings.block_timeout_ms);
  if (!answered) return false;
  if (ctx_.log.event()) {
    LogLine l(ctx_.log);
    l.Text("Повтор отвеченного рег. запроса ").UNum(block_no);
    PeerTable::LogPeer(l, *p);
    l.End(" ");
  }
  // The client has not shown that it has the reply: it may have lost it,
  // or died with it, and this is its next process on the same ports, which
  // now needs it. Either takes the same reply; its record goes with the
  // receipt, or when the client sends under its id.
  if (!answered->reply.empty() && p->LinkedId.load() == 0 && StillRegistered(*answered)) {
    p->LinkedId.store(answered->client_id);
    if (send_.SendBlock(answered->reply.data(), static_cast<uint32_t>(answered->reply.size()), *p,
                        block_no, kKindReply, kReplyInterval, kBurst) >= 0)
      return true;
    p->LinkedId.store(0);
  }
  // The record made for the copy holds nothing else: it goes, and the
  // next registration from there is asked about again.
  if (p->LinkedId.load() == 0) {
    recv_.delivered().Forget(peer_id);
    peers_.RemovePeer(peer_id);
  }
  return true;
}

bool ServerSide::FirstRegistration(uint16_t peer_id, uint16_t block_no) {
  PeerRef p = peers_.FindPeer(peer_id);
  if (!p || p->RegMark.load() != 'N') return true;
  int32_t held = -1;
  if (p->Registering.compare_exchange_strong(held, block_no) || held == block_no) return true;
  // A client registers with one block at a time, and a new process of it
  // from the same ports has a record of its own once this one's reply is
  // taken: only a flood sends more.
  ctx_.log.LimitedLine("RegistrationInProgress", ctx_.Now());
  return false;
}

bool ServerSide::StillRegistered(const RegistrationsOnce::Answer& a) {
  // A refusal stays one.
  if (a.client_id == 0) return true;
  PeerRef c = peers_.FindPeer(a.client_id);
  return c && c->RegMark.load() == 'Y' && c->Addr.addr_be == a.addr_be;
}

}  // namespace blockwire

// The server side of a connection: hands each delivered message to the host
// by its type, answers registrations and requests for the host application,
// answers unregistrations by itself. Starting and stopping the server's
// transport is Node's.
//
// A client is registered in the peer table only when the host answers its
// registration, and each registration and request is answered exactly once:
// the answer takes its entry off the receive queue. A registration is also
// remembered by its sender's address and port until the client sends under
// its new id, so that a late copy is not delivered again while a client
// restarted on those ports is.
#pragma once

#include <atomic>
#include <cstdint>

#include "connect/messages.h"
#include "endpoint/socket_pool.h"
#include "peers/peer_table.h"
#include "support/context.h"
#include "transport/delivery_thread.h"
#include "transport/recv_queue.h"
#include "transport/send_queue.h"

namespace blockwire {

// The host's side of a delivery: the message's application bytes (valid
// during the call), the client's peer id and block number, and the message
// type (kMsgRegistration, kMsgRequest or kMsgUnregistration).
using HostDispatch = int32_t (*)(void* ctx, const uint8_t* data, uint32_t size, uint16_t peer_id,
                                 uint16_t block_no, uint8_t type);

// Whether a message delivered from `sender` shows that a client has its
// registration reply: a registered record names (LinkedId) the provisional
// record that carried its registration until then.
inline bool ShowsRegistrationArrived(const TNetPeer& sender) {
  return sender.RegMark.load() != 'N' && sender.LinkedId.load() != 0;
}

class ServerSide {
 public:
  ServerSide(Context& ctx, SocketPool& pool, PeerTable& peers, SendQueue& send, RecvQueue& recv)
      : ctx_(ctx), pool_(pool), peers_(peers), send_(send), recv_(recv) {}

  void SetHost(HostDispatch dispatch, void* dispatch_ctx) {
    host_ctx_.store(dispatch_ctx);
    host_.store(dispatch);
  }
  // The delivery thread's handler (a DeliveryHandler over this side): passes
  // a registration's application data, a request's bytes and an
  // unregistration to the host; true when the entry needs no answer.
  static bool OnDelivered(void* self, const uint8_t* block, uint32_t size, uint16_t peer_id,
                          uint16_t block_no);
  // The same delivery to a host of the caller's: a thread of the host's
  // that takes its messages itself.
  bool Deliver(const uint8_t* block, uint32_t size, uint16_t peer_id, uint16_t block_no,
               HostDispatch host, void* host_ctx);
  // The handler's screen: a registration reaches the host only when its
  // description names a host that resolves to a usable address.
  static const DeliveryScreen kScreen;

  // The host's answer to request (peer id, block number): 1 when the reply
  // was queued, -1 otherwise ("SendToClient").
  int32_t SendToClient(const uint8_t* data, uint32_t size, uint16_t peer_id, uint16_t block_no);
  // The host's answer to registration (peer id, block number): 1 when the
  // reply was queued, -1 otherwise (already answered, never delivered, not a
  // registration, or its sender is gone).
  int32_t ReplyToRegistration(const uint8_t* data, uint32_t size, uint16_t peer_id,
                              uint16_t block_no);
  // Marks the peer unregistering, ends the replies still queued to it and
  // answers "V"; the host is not told.
  int32_t OnUnregistration(uint16_t peer_id, uint16_t block_no);

 private:
  enum class Answering { kRequest, kRegistration };
  // Both answers: find the entry under the receive queue's lock, send the
  // reply to the peer it came from, take the entry off.
  int32_t Answer(const uint8_t* data, uint32_t size, uint16_t peer_id, uint16_t block_no,
                 Answering what);
  // The client a waiting registration (peer id, block number) describes,
  // made (and its host resolved) outside the receive queue's lock; null when
  // the description does not hold one. False when no such registration
  // waits.
  bool ClientOf(uint16_t peer_id, uint16_t block_no, PeerRef& client);
  // Registers `client` and builds the reply (queue locked).
  Message RegistrationReply(const TNetPeer& came_on, PeerRef& client, uint16_t peer_id,
                            const uint8_t* data, uint32_t size);
  // A message from `sender_id` was delivered (queue locked): when it shows
  // that the client has its registration reply, the provisional records that
  // carried the registration go, with their pending replies and what the
  // queue remembers of them.
  void RegistrationArrived(uint16_t sender_id);
  // Queue locked: remembers the registration (block_no) answered to its
  // provisional record by the sender's address and port.
  void RememberRegistration(const TNetPeer& came_on, uint16_t block_no, const Message& reply);
  // Queue locked: true when the registration (peer id, block number) is a
  // copy of one answered before, which came after its provisional record
  // went. The record made for it is sent the same reply when it was kept
  // and its client is still registered there, and otherwise goes again.
  bool AnsweredBefore(uint16_t peer_id, uint16_t block_no);
  bool StillRegistered(const RegistrationsOnce::Answer& a);
  // Queue locked: false for a registration from a provisional record that
  // already gave the host another one (it goes undelivered).
  bool FirstRegistration(uint16_t peer_id, uint16_t block_no);
  // The screen's two steps.
  static Verdict ScreenNow(void* self, const uint8_t* block, uint32_t size,
                           std::vector<uint8_t>& out);
  static bool ScreenLook(void* self, const std::vector<uint8_t>& description);
  // The client a description names, its host resolved; null when the
  // description does not hold one or its host has no usable address (such a
  // client could be anyone).
  PeerRef ClientDescribed(const uint8_t* description, uint32_t length);

  Context& ctx_;
  SocketPool& pool_;
  PeerTable& peers_;
  SendQueue& send_;
  RecvQueue& recv_;
  std::atomic<HostDispatch> host_{nullptr};
  std::atomic<void*> host_ctx_{nullptr};
};

}  // namespace blockwire

// The server side of a connection: start and stop the server's transport,
// answer registrations for the host application, answer unregistrations by
// itself. Requests need nothing here: the host gets them through the
// delivery thread and answers them with RecvQueue::SendToClient.
//
// A client is registered in the peer table only when the host answers its
// registration, and each registration is answered exactly once.
#pragma once

#include <cstdint>

#include "endpoint/socket_pool.h"
#include "peers/peer_table.h"
#include "support/context.h"
#include "transport/recv_queue.h"
#include "transport/recv_thread.h"
#include "transport/send_queue.h"

namespace blockwire {

class ServerSide {
 public:
  ServerSide(Context& ctx, SocketPool& pool, PeerTable& peers, SendQueue& send, RecvQueue& recv,
             ReceiveThread& receiver)
      : ctx_(ctx), pool_(pool), peers_(peers), send_(send), recv_(recv), receiver_(receiver) {}

  // Opens "LogS.txt", reads Net.ini, runs the server. 1 or -1.
  int32_t StartServer(DeliveryHandler dispatch, void* dispatch_ctx);
  int32_t RunNetServer(const std::string& host, uint16_t port, uint16_t count,
                       DeliveryHandler dispatch, void* dispatch_ctx);
  // Stops everything whatever each step returns; 1, or -1 ("CloseNetSever").
  int32_t CloseNetSever();
  // The host's answer to registration (peer id, block number): 1 when the
  // reply was queued, -1 otherwise (already answered, never delivered, not a
  // registration, or its sender is gone).
  int32_t ReplyToRegistration(const uint8_t* data, uint32_t size, uint16_t peer_id,
                              uint16_t block_no);
  // Marks the peer unregistering and answers "V"; the host is not told.
  int32_t OnUnregistration(uint16_t peer_id, uint16_t block_no);

 private:
  Context& ctx_;
  SocketPool& pool_;
  PeerTable& peers_;
  SendQueue& send_;
  RecvQueue& recv_;
  ReceiveThread& receiver_;
};

}  // namespace blockwire

// The client side of a connection: start the transport and register
// (PrepareClient), send one request and wait for its reply (ClientRequest),
// unregister and shut down (ClientUnregister, ReleaseNetClient).
//
// Every call runs on the host's thread and blocks it: the message is queued
// and the call sleeps on "evReceive" until the receive side has put the
// answer, or a failure entry, on the receive queue. The client has one
// exchange at a time; the host calls it from one thread at a time.
#pragma once

#include <cstdint>

#include "blockwire.h"
#include "endpoint/net_config.h"
#include "endpoint/socket_pool.h"
#include "peers/peer_table.h"
#include "support/context.h"
#include "transport/recv_queue.h"
#include "transport/recv_thread.h"
#include "transport/send_queue.h"

namespace blockwire {

class ClientSide {
 public:
  ClientSide(Context& ctx, SocketPool& pool, PeerTable& peers, SendQueue& send, RecvQueue& recv,
             ReceiveThread& receiver)
      : ctx_(ctx), pool_(pool), peers_(peers), send_(send), recv_(recv), receiver_(receiver) {}

  // result starts as no data, size 0, status -1. 1 when the server accepted
  // the registration, negative otherwise (the side is then shut down again).
  int32_t PrepareClient(const uint8_t* data, uint32_t size, TNetResult& result);
  // Fills *result (the host owns Data afterwards); leaves it untouched when
  // the client is not registered.
  void ClientRequest(const uint8_t* data, uint32_t size, TNetResult** result);
  int32_t ClientUnregister();
  int32_t ReleaseNetClient();
  // One message to peer and its answer: the reply's status, or -1.
  int32_t Exchange(const uint8_t* msg, uint32_t size, TNetPeer& peer, uint32_t interval,
                   TNetResult& reply);

  const PeerRef& server_peer() const { return server_peer_; }

 private:
  int32_t Register(const THostPort& local, const THostPort& server, uint16_t count,
                   const uint8_t* data, uint32_t size, TNetResult& result);

  Context& ctx_;
  SocketPool& pool_;
  PeerTable& peers_;
  SendQueue& send_;
  RecvQueue& recv_;
  ReceiveThread& receiver_;
  PeerRef server_peer_;
};

}  // namespace blockwire

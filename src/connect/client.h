// The client side of a connection: register at the server once the
// transport runs (Register), send one request and wait for its reply
// (Request), unregister (Unregister). Starting and stopping the client's
// transport is Node's.
//
// Every call runs on the host's thread and blocks it: the message is queued
// and the call sleeps on "evReceive" until the receive side has put the
// answer, or a failure entry, on the receive queue. The client has one
// exchange at a time; the host calls it from one thread at a time.
#pragma once

#include <cstdint>

#include "connect/messages.h"
#include "endpoint/net_config.h"
#include "endpoint/socket_pool.h"
#include "peers/peer_table.h"
#include "support/context.h"
#include "transport/recv_queue.h"
#include "transport/send_queue.h"

namespace blockwire {

class ClientSide {
 public:
  ClientSide(Context& ctx, SocketPool& pool, PeerTable& peers, SendQueue& send, RecvQueue& recv)
      : ctx_(ctx), pool_(pool), peers_(peers), send_(send), recv_(recv) {}

  // On a running transport: the registration at `server` and its answer
  // (the application's part of the server's reply) into result. 1 when the
  // server accepted it, negative otherwise. Once accepted, the record of
  // the server's provisional id 0 stays, so that late copies of the reply
  // are acknowledged (and dropped).
  int32_t Register(const THostPort& server, const uint8_t* data, uint32_t size, TAnswer& result);
  // One request and its answer into result (the caller owns Data). False,
  // with result untouched, when the client is not registered.
  bool Request(const uint8_t* data, uint32_t size, TAnswer& result);
  // Tells a registered server goodbye and forgets it: 1 when the server
  // confirmed, -1 when it did not, 0 when there was nothing to unregister.
  int Unregister();
  // Forgets the server (the transport is gone).
  void Forget() { server_peer_.reset(); }
  // One message to peer and its answer: the reply's status, or -1.
  int32_t Exchange(const uint8_t* msg, uint32_t size, TNetPeer& peer, uint32_t interval,
                   TAnswer& reply);

  // The steps of an exchange, for a driver that does not block (a simulated
  // network) and for Exchange. Send queues the message (the side's state
  // held; 1 or -1); the answer is there once received() is set, and Take
  // takes it (state held; its status, or -1).
  int32_t Send(const uint8_t* msg, uint32_t size, TNetPeer& peer, uint32_t interval);
  int32_t Take(TAnswer& reply);
  // The steps of Register around its exchange, each taking the side's state
  // itself: the message and the server's provisional record (none when the
  // registration cannot start; result says why), then the outcome of the
  // exchange's result r and reply (which it frees).
  PeerRef BeginRegistration(const THostPort& server, const uint8_t* data, uint32_t size,
                            Message& msg, TAnswer& result);
  int32_t EndRegistration(int32_t r, TAnswer& reply, TAnswer& result);

  const PeerRef& server_peer() const { return server_peer_; }

 private:
  // A message the host's size cannot make: logged under the export's name,
  // and the answer is a failure.
  void Refuse(const char* call, uint32_t size, TAnswer& result);

  Context& ctx_;
  SocketPool& pool_;
  PeerTable& peers_;
  SendQueue& send_;
  RecvQueue& recv_;
  PeerRef server_peer_;
};

}  // namespace blockwire

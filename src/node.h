// Node: one side of a connection (a server or a client) with all of its
// state, composed from the layers below, and the owner of its life: the only
// start and stop sequences of a side are here (node.cpp). It owns one object
// per layer, each built with references to the objects of the layers under
// it, and wires the transport to the connection layer.
//
// The exported functions use one process-wide Node (api/); tests and tools
// build as many as they need, each in its own directory.
#pragma once

#include <string>

#include "connect/client.h"
#include "connect/server.h"
#include "endpoint/socket_pool.h"
#include "peers/peer_table.h"
#include "support/context.h"
#include "transport/assembly.h"
#include "transport/delivery_thread.h"
#include "transport/recv_queue.h"
#include "transport/recv_thread.h"
#include "transport/reports.h"
#include "transport/send_queue.h"

namespace blockwire {

struct Node {
  explicit Node(std::string dir = {});
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Server: opens "LogS.txt", reads Net.ini and runs the server, whose
  // deliveries go to `host`. 1 or -1 (the side is then stopped again).
  int32_t StartServer(HostDispatch host, void* host_ctx);
  // Takes the server's role (Context::net_mode) until CloseServer.
  int32_t RunServer(const std::string& host_name, uint16_t port, uint16_t count, HostDispatch host,
                    void* host_ctx);
  // Hands what the delivery thread delivers to `host` through the
  // connection layer (RunServer does; tests do on their own transports).
  void ServeTo(HostDispatch host, void* host_ctx);
  // Stops the server whatever each step returns and gives the role back;
  // 1, or -1 ("CloseNetSever").
  int32_t CloseServer();

  // Client: opens "LogC.txt", reads Net.ini, starts the transport and
  // registers; result (no data, size 0, status -1 until answered) gets the
  // server's answer. 1 when accepted, negative otherwise (the side is then
  // stopped again).
  int32_t StartClient(const uint8_t* data, uint32_t size, TAnswer& result);
  // Unregisters when registered, then stops the client. 1, or -1 when the
  // server did not confirm the unregistration or a step of the stop failed
  // ("ReleaseNetClient").
  int32_t CloseClient();

  // Starts the threads of a side on an open pool: the send thread, the
  // socket receive thread and, for a server, the delivery thread. 1 or -1.
  int StartTransport(bool server);
  // The stop sequence: every step runs whatever the previous one returned,
  // and each tolerates what was never made. 1, or -1 when any step failed.
  // `delivery`: stop the delivery thread too (a server's close does, even
  // when it never started, and then reports the failure).
  int StopTransport(bool delivery);
  int Stop() { return StopTransport(delivery.running()); }

  // Declaration order is construction order; destruction runs backwards, so
  // the threads stop before the tables they use go away.
  Context ctx;
  SocketPool pool{ctx};
  PeerTable peers{ctx};
  SendQueue send{ctx, pool, peers};
  SendReports reports{ctx, peers, send};
  RecvQueue recv{ctx};
  AssemblyQueue assembly{ctx, send, reports};
  ReceiveThread receiver{ctx, pool, peers, send, reports, recv, assembly};
  DeliveryThread delivery{ctx, peers, send, recv};
  ClientSide client{ctx, pool, peers, send, recv};
  ServerSide server{ctx, pool, peers, send, recv};

 private:
  int32_t StopClient();
};

}  // namespace blockwire

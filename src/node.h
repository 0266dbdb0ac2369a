// Node: one side of a connection (a server or a client) with all of its
// state, composed from the layers below. It owns one object per layer, each
// built with references to the objects of the layers under it.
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
#include "transport/recv_queue.h"
#include "transport/recv_thread.h"
#include "transport/reports.h"
#include "transport/send_queue.h"

namespace blockwire {

struct Node {
  explicit Node(std::string dir = {}) {
    ctx.dir = std::move(dir);
    send.SetReceivedSink(&recv);
  }
  ~Node() {
    if (ctx.stage() != 0) Stop();
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Starts the transport of a side on an open pool: the send thread, the
  // socket receive thread and, for a server, the delivery thread. 1 or -1.
  int StartTransport(bool server) {
    if (send.CreateSendThr() != 1 || receiver.CreateBuildThr() != 1) return -1;
    return server ? recv.CreateRecvThr() : 1;
  }
  // The stop sequence: every step runs whatever the previous one returned,
  // and each tolerates what was never made. 1, or -1 when any step failed.
  int Stop() {
    int r = 1;
    if (recv.running() && recv.TerminateRecvThr() != 1) r = -1;
    if (receiver.TerminateBuildThr() != 1) r = -1;
    if (send.TerminateSendThr() != 1) r = -1;
    if (pool.CloseWinSock2() != 1) r = -1;
    return r;
  }

  // Declaration order is construction order; destruction runs backwards, so
  // the threads stop before the tables they use go away.
  Context ctx;
  SocketPool pool{ctx};
  PeerTable peers{ctx};
  SendQueue send{ctx, pool, peers};
  SendReports reports{ctx, peers, send};
  RecvQueue recv{ctx, peers, send};
  AssemblyQueue assembly{ctx, send, reports};
  ReceiveThread receiver{ctx, pool, peers, send, reports, recv, assembly};
  ClientSide client{ctx, pool, peers, send, recv, receiver};
  ServerSide server{ctx, pool, peers, send, recv, receiver};
};

}  // namespace blockwire

// Node: one side of a connection (a server or a client) with all of its
// state, composed from the layers below. It owns one object per layer, each
// built with references to the objects of the layers under it.
//
// The exported functions use one process-wide Node (api/); tests and tools
// build as many as they need, each in its own directory.
#pragma once

#include <string>

#include "endpoint/socket_pool.h"
#include "peers/peer_table.h"
#include "support/context.h"
#include "transport/send_queue.h"

namespace blockwire {

struct Node {
  explicit Node(std::string dir = {}) { ctx.dir = std::move(dir); }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Declaration order is construction order; destruction runs backwards, so
  // the threads stop before the tables they use go away.
  Context ctx;
  SocketPool pool{ctx};
  PeerTable peers{ctx};
  SendQueue send{ctx, pool, peers};
};

}  // namespace blockwire

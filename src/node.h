// Node: one side of a connection (a server or a client) with all of its
// state, composed from the layers below. It owns one object per layer, each
// built with references to the objects of the layers under it.
//
// The exported functions use one process-wide Node (api/); tests and tools
// build as many as they need, each in its own directory.
#pragma once

#include <string>

#include "support/context.h"

namespace blockwire {

struct Node {
  explicit Node(std::string dir = {}) { ctx.dir = std::move(dir); }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  Context ctx;
};

}  // namespace blockwire

// A test's look at a queue of a running Node: its items under the queue's
// own lock, as the threads that share it see them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"
#include "platform/platform.h"
#include "support/locked_list.h"
#include "transport/block_rec.h"
#include "transport/send_queue.h"

namespace blockwire::testing {

// f(items in queue order) under the lock; false when it was not had.
template <class T, class F>
bool WithItems(TLockedList<T>* q, F&& f) {
  if (LockList(q, platform::CurrentThreadId(), 2000) != 0) return false;
  std::vector<T*> items;
  if (!q->List.Empty())
    for (auto* n = q->List.Head; n; n = n->Next) items.push_back(n->Item);
  f(items);
  UnlockList(q);
  return true;
}

// One entry of a send queue: its kind, the block it refers to and its data.
struct Sent {
  char kind;
  uint16_t ref;
  std::string hex;
};

inline std::vector<Sent> SentEntries(SendQueue& send) {
  std::vector<Sent> out;
  EXPECT_TRUE(WithItems(send.list(), [&](std::vector<TBlockRec*>& v) {
    for (const TBlockRec* e : v)
      out.push_back(Sent{e->Kind, e->RefBlockNo, e->Data ? Hex(e->Data, e->Size) : ""});
  }));
  return out;
}

}  // namespace blockwire::testing

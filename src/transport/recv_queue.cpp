#include "transport/recv_queue.h"

#include <algorithm>
#include <cstdlib>

#include "transport/datagram.h"

namespace blockwire {

// Data comes from malloc and the record from new, so each is released its own way. A null Data is
// fine.
void FreeRecvRec(TRecvRec* r) {
  std::free(r->Data);
  delete r;
}

RecvQueue::~RecvQueue() { DestroyQueue(); }

bool RecvQueue::CreateQueue(const std::string& prefix) {
  list_ = NewOwnedList<TRecvRec>(ctx_.engine, &ctx_.stats.receive_queue);
  if (!list_) return false;
  received_ = Event::Create(!takers_, prefix + "evReceive");
  if (!received_) {
    ctx_.log.LogError(false, "CreateEvent");
    return false;
  }
  // A client's call waits for its answer, which comes a round trip later:
  // a short watch saves it the sleep and the wake-up. So does a host thread
  // that takes messages: it asks for the next one as soon as it answered,
  // and on a busy server that one is often there within the watch (a
  // watching taker gets it before those asleep). The delivery thread waits
  // for whatever comes next, and watching would only burn the server's time.
  // A side that busy-polls its sockets (BusyPollUs) has its waiters watch
  // as long, the delivery thread's included.
  uint32_t watch = !ctx_.server() || takers_ ? kReceivedSpinUs : 0;
  received_->SetSpin(std::max(watch, ctx_.loop.busy_poll_us));
  senders_.Open();
  return true;
}

void RecvQueue::DestroyQueue() {
  // A failure entry that the send walk is queueing right now (it stops
  // after this queue) finishes first, and none comes after.
  senders_.Shut();
  index_.Clear();
  FreeLockedList(list_, FreeRecvRec);
  received_.reset();
  delivered_.Clear();
  registrations_.Clear();
}

void RecvQueue::Append(TRecvRec* r) {
  r->QueuedAt = ctx_.Now();
  if (list_->List.AddToList(r) != 0) {
    FreeRecvRec(r);
    return;
  }
  if (!index_.Add(KeyOf(*r), list_->List.Tail)) {
    list_->List.RemoveFromList(list_->List.Tail, list_->List.Tail->Prev, FreeRecvRec);
    return;
  }
  if (ctx_.log.list())
    LogLine(ctx_.log).Text("ДвОП ").UNum(r->Id2).Num(r->Id1).UNum(r->Size).End(" ");
}

int RecvQueue::QueueReceived(uint8_t* data, uint32_t size, int32_t id1, uint32_t id2) {
  CallGate::Pass inside(senders_);
  if (!inside || !Lock()) return -1;
  auto* r = new (std::nothrow) TRecvRec{data, size, id1, id2};
  if (!r) {
    Unlock();
    return -1;
  }
  Append(r);
  // The queue and its event go together when the side stops, once no
  // sender is inside.
  Signal();
  Unlock();
  return 1;
}

int RecvQueue::TryQueue(uint8_t* data, uint32_t size, int32_t id1, uint32_t id2, bool request) {
  if (LockList(list_.get(), platform::CurrentThreadId(), 0) != 0) return -1;
  if (request && IsRepeat(static_cast<uint16_t>(id1), static_cast<uint16_t>(id2), ctx_.Now())) {
    Unlock();
    std::free(data);
    return 0;
  }
  auto* r = new (std::nothrow) TRecvRec{data, size, id1, id2};
  if (!r) {
    Unlock();
    std::free(data);
    return 0;
  }
  Append(r);
  Signal();
  Unlock();
  return 1;
}

void RecvQueue::Signal() {
  if (holding_.load(std::memory_order_relaxed))
    held_.store(true, std::memory_order_relaxed);
  else
    received_->Set();
}

void RecvQueue::HoldSignals() { holding_.store(true, std::memory_order_relaxed); }

void RecvQueue::ReleaseSignals() {
  holding_.store(false, std::memory_order_relaxed);
  if (held_.exchange(false, std::memory_order_relaxed) && received_) received_->Set();
}

TMonoNode<TRecvRec>* RecvQueue::FindRequest(uint16_t peer_id, uint16_t block_no,
                                            TMonoNode<TRecvRec>** prev) {
  return index_.Find(MakeBlockKey(peer_id, block_no), prev);
}

bool RecvQueue::IsRepeat(uint16_t peer_id, uint16_t block_no, uint32_t now) {
  TMonoNode<TRecvRec>* prev;
  return FindRequest(peer_id, block_no, &prev) ||
         delivered_.Seen(peer_id, gens_ ? gens_->of(peer_id) : 0, block_no, now,
                         ctx_.timings.block_timeout_ms);
}

void RecvQueue::RemoveRecvRec(TMonoNode<TRecvRec>* node, TMonoNode<TRecvRec>* prev) {
  if (ctx_.log.list()) LogLine(ctx_.log).Text("УиОП ").UNum(node->Item->Id2).End(" ");
  index_.Remove(KeyOf(*node->Item), node);
  if (node->Item->Pinned) {
    node->Item->Gone = true;
    list_->List.RemoveFromList(node, prev, [](TRecvRec*) {});
    return;
  }
  list_->List.RemoveFromList(node, prev, FreeRecvRec);
}

void RecvQueue::Unpin(TRecvRec* r, bool remove) {
  r->Pinned = false;
  if (r->Gone) {
    FreeRecvRec(r);
    return;
  }
  if (!remove) return;
  TMonoNode<TRecvRec>* prev = nullptr;
  TMonoNode<TRecvRec>* found = index_.Find(KeyOf(*r), &prev);
  if (found && found->Item == r) RemoveRecvRec(found, prev);
}

int32_t RecvQueue::TakeReply(TAnswer& reply) {
  // Set before the lock is tried, so a failed lock and an empty queue both leave kNoAnswer in
  // reply and return -1.
  reply = TAnswer{nullptr, 0, kNoAnswer};
  if (!Lock()) return -1;
  if (list_->List.Empty()) {
    Unlock();
    return -1;
  }
  TRecvRec* r = list_->List.Head->Item;
  reply.Status = r->Id1;
  reply.Size = r->Size;
  // Handed over, not copied: a block may be megabytes long.
  if (r->Size > 0) {
    reply.Data = r->Data;
    // Cleared so that removing the entry below does not free the bytes the caller now owns.
    r->Data = nullptr;
  }
  const int32_t status = r->Id1;
  RemoveRecvRec(list_->List.Head, nullptr);
  Unlock();
  return status;
}

int RecvQueue::DropAll() {
  if (!Lock()) return -1;
  int dropped = 0;
  for (; !list_->List.Empty(); ++dropped) RemoveRecvRec(list_->List.Head, nullptr);
  Unlock();
  return dropped;
}

bool RecvQueue::CollectPeers(std::vector<uint16_t>& ids) {
  if (LockList(list_.get(), platform::CurrentThreadId(), 0) != 0) return false;
  CollectPeersLocked(ids);
  Unlock();
  return true;
}

void RecvQueue::CollectPeersLocked(std::vector<uint16_t>& ids) const {
  if (!list_->List.Empty())
    for (auto* n = list_->List.Head; n; n = n->Next)
      ids.push_back(static_cast<uint16_t>(n->Item->Id1));
}

}  // namespace blockwire

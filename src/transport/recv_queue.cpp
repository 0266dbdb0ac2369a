#include "transport/recv_queue.h"

#include <cstdlib>
#include <thread>

#include "transport/datagram.h"

namespace blockwire {

void FreeRecvRec(TRecvRec* r) {
  std::free(r->Data);
  delete r;
}

RecvQueue::~RecvQueue() {
  if (thread_.has_event()) TerminateRecvThr();
  DestroyQueue();
}

bool RecvQueue::CreateQueue(const std::string& prefix) {
  list_ = NewLockedList<TRecvRec>(prefix + "OutLockRecvThr");
  if (!list_) return false;
  received_ = Event::Create(true, prefix + "evReceive");
  if (!received_) {
    ctx_.log.LogError(false, "CreateEvent");
    return false;
  }
  return true;
}

void RecvQueue::DestroyQueue() {
  // A failure entry that the send thread is queueing right now (it stops
  // after this queue) finishes first; the lock is not released, since the
  // list goes with it.
  if (list_) LockList(list_.get(), platform::CurrentThreadId(), ctx_.timings.lock_wait_ms);
  FreeLockedList(list_, FreeRecvRec);
  received_.reset();
  recent_.clear();
}

void RecvQueue::Append(TRecvRec* r) {
  if (list_->List.AddToList(r) != 0) {
    FreeRecvRec(r);
    return;
  }
  if (ctx_.log.list())
    LogLine(ctx_.log).Text("ДвОП ").UNum(r->Id2).Num(r->Id1).UNum(r->Size).End(" ");
}

int RecvQueue::QueueReceived(uint8_t* data, uint32_t size, int32_t id1, uint32_t id2) {
  if (!Lock()) return -1;
  auto* r = new (std::nothrow) TRecvRec{data, size, id1, id2, 0, 0};
  if (!r) {
    Unlock();
    return -1;
  }
  Append(r);
  // Set under the lock: the queue and its event go together when the side
  // stops, and DestroyQueue takes the lock first.
  received_->Set();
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
  auto* r = new (std::nothrow) TRecvRec{data, size, id1, id2, 0, 0};
  if (!r) {
    Unlock();
    std::free(data);
    return 0;
  }
  Append(r);
  received_->Set();
  Unlock();
  return 1;
}

TMonoNode<TRecvRec>* RecvQueue::FindRequest(uint16_t peer_id, uint16_t block_no,
                                            TMonoNode<TRecvRec>** prev) {
  TMonoNode<TRecvRec>* found = nullptr;
  const uint32_t key = MakeBlockKey(peer_id, block_no);
  if (list_->List.FindInList(
          [key](TRecvRec* r) {
            return MakeBlockKey(static_cast<uint16_t>(r->Id1), static_cast<uint16_t>(r->Id2)) ==
                   key;
          },
          &found, prev) == 1)
    return found;
  return nullptr;
}

bool RecvQueue::IsRepeat(uint16_t peer_id, uint16_t block_no, uint32_t now) {
  TMonoNode<TRecvRec>* prev;
  if (FindRequest(peer_id, block_no, &prev)) return true;
  auto it = recent_.find(peer_id);
  if (it == recent_.end()) return false;
  const Recent& r = it->second;
  for (uint8_t k = 0; k < r.used; ++k)
    if (r.block[k] == block_no && now - r.at[k] <= ctx_.timings.block_timeout_ms) return true;
  return false;
}

void RecvQueue::Remember(uint16_t peer_id, uint16_t block_no, uint32_t now) {
  Recent& r = recent_[peer_id];
  r.block[r.next] = block_no;
  r.at[r.next] = now;
  r.next = static_cast<uint8_t>((r.next + 1) % r.block.size());
  if (r.used < r.block.size()) ++r.used;
}

void RecvQueue::RemoveRecvRec(TMonoNode<TRecvRec>* node, TMonoNode<TRecvRec>* prev) {
  if (ctx_.log.list()) LogLine(ctx_.log).Text("УиОП ").UNum(node->Item->Id2).End(" ");
  list_->List.RemoveFromList(node, prev, FreeRecvRec);
}

int32_t RecvQueue::TakeReply(TNetResult& reply) {
  reply = TNetResult{nullptr, 0, -5};
  if (!Lock()) return -1;
  if (list_->List.Empty()) {
    Unlock();
    return -1;
  }
  TRecvRec* r = list_->List.Head->Item;
  reply.Status = r->Id1;
  reply.Size = r->Size;
  // The entry's buffer comes from the allocator behind FreeMem_DK: hand it
  // over instead of copying a block that may be megabytes long.
  if (r->Size > 0) {
    reply.Data = r->Data;
    r->Data = nullptr;
  }
  const int32_t status = r->Id1;
  RemoveRecvRec(list_->List.Head, nullptr);
  Unlock();
  return status;
}

int32_t RecvQueue::SendToClient(const uint8_t* data, uint32_t size, uint16_t id1, uint16_t id2) {
  if (!Lock()) {
    ctx_.log.LogLine("LockList");
    ctx_.log.LogLine("SendToClient");
    return -1;
  }
  int32_t result = -1;
  TMonoNode<TRecvRec>* prev;
  if (TMonoNode<TRecvRec>* n = FindRequest(id1, id2, &prev)) {
    TRecvRec* r = n->Item;
    if (PeerRef peer = peers_.FindPeer(static_cast<uint16_t>(r->Id1))) {
      if (ctx_.log.event())
        LogLine(ctx_.log)
            .Text("Отпр. ответ сервера на запрос ")
            .UNum(MakeBlockKey(id1, id2))
            .UNum(r->Id2)
            .Num(r->Id1)
            .UNum(r->Size)
            .End(" ");
      result = send_.SendBlock(data, size, *peer, static_cast<uint16_t>(r->Id2), kKindReply,
                               kReplyInterval, kBurst);
    }
    RemoveRecvRec(n, prev);
  }
  Unlock();
  if (result < 0) ctx_.log.LogLine("SendToClient");
  return result;
}

bool RecvQueue::CollectPeers(std::vector<uint16_t>& ids) {
  if (!Lock()) return false;
  if (!list_->List.Empty())
    for (auto* n = list_->List.Head; n; n = n->Next)
      ids.push_back(static_cast<uint16_t>(n->Item->Id1));
  Unlock();
  return true;
}

void RecvQueue::SetDeliveryHandler(DeliveryHandler h, void* ctx) {
  handler_ctx_.store(ctx);
  handler_.store(h);
}

int RecvQueue::DeliveryStep(TRecvRec& r) {
  if (ctx_.log.event())
    LogLine(ctx_.log).Text("Получен блок Id").UNum(r.Id2).Num(r.Id1).UNum(r.Size).End(" ");
  DeliveryHandler h = handler_.load();
  if (!r.Data || r.Size == 0 || !h) return 1;
  if (r.Delivered != 0) return 0;
  r.Delivered = 1;
  Remember(static_cast<uint16_t>(r.Id1), static_cast<uint16_t>(r.Id2), ctx_.Now());
  const uint8_t type = r.Data[0];
  h(handler_ctx_.load(), r.Data + 1, r.Size - 1, static_cast<uint16_t>(r.Id1),
    static_cast<uint16_t>(r.Id2), type);
  return type == 'U' ? 1 : 0;
}

int RecvQueue::ProgressStep(TRecvRec& r, uint32_t now) {
  if (r.ReportTime != 0 && now - r.ReportTime <= ctx_.timings.progress_interval_ms) return 0;
  PeerRef peer = peers_.FindPeer(static_cast<uint16_t>(r.Id1));
  if (!peer) return 0;
  r.ReportTime = now;
  uint8_t payload[2];
  PutU16(payload, r.Delivered);
  if (ctx_.log.event())
    LogLine(ctx_.log)
        .Text("Отпр. % вып. работ для блока Id")
        .UNum(MakeBlockKey(static_cast<uint16_t>(r.Id1), static_cast<uint16_t>(r.Id2)))
        .End(" ");
  send_.SendBlock(payload, 2, *peer, static_cast<uint16_t>(r.Id2), kKindProgress,
                  kReportInterval, kBurst);
  return 0;
}

int RecvQueue::CreateRecvThr() {
  bool ok = false;
  if (ctx_.stage() == 3) {
    ctx_.set_stage(4);
    exit_.store(false);
    const std::string prefix = std::to_string(platform::CurrentThreadId());
    ok = thread_.Start(ctx_, prefix + "evExitRecvThr", &RecvQueue::ThreadMain, this) == 1;
  }
  if (!ok) {
    ctx_.log.LogLine("CreateRecvThr");
    return -1;
  }
  return 1;
}

int RecvQueue::TerminateRecvThr() {
  if (ctx_.stage() > 9) {
    ctx_.log.LogLine("TerminateRecvThr");
    return -1;
  }
  ctx_.set_stage(10);
  SetDeliveryHandler(nullptr, nullptr);
  exit_.store(true);
  bool ok = received_ != nullptr;
  if (received_ && !received_->Set()) {
    ctx_.log.LogError(false, "SetEvent");
    ok = false;
  }
  if (thread_.WaitEnd(ctx_) != 1) ok = false;
  if (thread_.CloseHandle(ctx_) != 1) ok = false;
  if (!ok) {
    ctx_.log.LogLine("TerminateRecvThr");
    return -1;
  }
  return 1;
}

void RecvQueue::ThreadMain(void* self) { static_cast<RecvQueue*>(self)->Run(); }

void RecvQueue::Run() {
  thread_.SignalStarted();
  auto remover = [this](TMonoNode<TRecvRec>* n, TMonoNode<TRecvRec>* p) { RemoveRecvRec(n, p); };
  const uint32_t tid = platform::CurrentThreadId();
  for (;;) {
    WaitResult w = received_->Wait(ctx_.timings.delivery_wait_ms);
    const bool running = ctx_.stage() == 5;
    if (w == WaitResult::kSignalled) {
      if (!running) {
        // Left set so that delivery starts as soon as the side runs; do not
        // spin on it meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else if (!received_->Reset()) {
        ctx_.log.LogError(false, "ResetEvent");
      } else {
        WalkList(
            list_.get(), tid, ctx_.timings.lock_wait_ms,
            [this](TMonoNode<TRecvRec>* n, uint8_t& remove) {
              remove = static_cast<uint8_t>(DeliveryStep(*n->Item));
              return 1;
            },
            remover);
      }
    } else if (w == WaitResult::kTimeout) {
      if (running) {
        const uint32_t now = ctx_.Now();
        WalkList(
            list_.get(), tid, ctx_.timings.lock_wait_ms,
            [this, now](TMonoNode<TRecvRec>* n, uint8_t&) {
              ProgressStep(*n->Item, now);
              return 1;
            },
            remover);
        // Forget delivered requests that can no longer come back.
        if (now - last_prune_ > ctx_.timings.block_timeout_ms && Lock()) {
          for (auto it = recent_.begin(); it != recent_.end();) {
            const Recent& r = it->second;
            const uint8_t newest = static_cast<uint8_t>((r.next + r.block.size() - 1) % r.block.size());
            if (now - r.at[newest] > ctx_.timings.block_timeout_ms)
              it = recent_.erase(it);
            else
              ++it;
          }
          last_prune_ = now;
          Unlock();
        }
      }
    } else {
      ctx_.log.LogError(false, "WaitForSingleObject");
    }
    if (exit_.load()) break;
  }
  thread_.SignalEnded();
}

}  // namespace blockwire

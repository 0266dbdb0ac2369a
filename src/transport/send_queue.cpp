#include "transport/send_queue.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

namespace blockwire {

SendQueue::~SendQueue() {
  if (queue_) Stop();
}

int SendQueue::Start() {
  bool ok = false;
  do {
    if (ctx_.stage() != kStagePoolOpen) break;
    ctx_.set_stage(kStageSendQueue);
    if (!peers_.Create()) break;
    queue_ = NewOwnedList<TBlockRec>(ctx_.engine, &ctx_.stats.send_queue);
    if (!queue_) break;
    walk_asked_.store(false);
    wakes_at_.store(kWalking);
    ok = true;
  } while (false);
  if (!ok) {
    ctx_.log.LogLine("CreateSendThr");
    return -1;
  }
  return 1;
}

int SendQueue::Stop() {
  if (ctx_.stage() > kStageStopReceive) {
    ctx_.log.LogLine("TerminateSendThr");
    return -1;
  }
  ctx_.set_stage(kStageStopSend);
  const bool ok = queue_ != nullptr;
  {
    // A loop still running (a test stops the queue alone) finds it gone.
    std::lock_guard<OwnerLock> state(ctx_.engine);
    if (queue_) SendReportsLeft();
    index_.Clear();
    FreeLockedList(queue_, FreeBlockRec);
    peers_.Destroy();
  }
  if (!ok) {
    ctx_.log.LogLine("TerminateSendThr");
    return -1;
  }
  return 1;
}

bool SendQueue::Wake() {
  walk_asked_.store(true);
  if (wake_) wake_(wake_arg_);
  return true;
}

bool SendQueue::WakeBy(uint32_t due_at) {
  // The loop wakes by its plan anyway (its timed work never sleeps long);
  // when that is before the entry is due, the walk is asked of that wake-up
  // and the loop sleeps on: a block queued from a host thread then costs
  // the loop no wake-up of its own. Read with the side's state held, as the
  // loop writes it.
  const int64_t plan = wakes_at_.load();
  if (plan != kWalking && static_cast<int32_t>(static_cast<uint32_t>(plan) - due_at) <= 0) {
    walk_asked_.store(true);
    return true;
  }
  return Wake();
}

int SendQueue::SendBlock(const uint8_t* data, uint32_t size, TNetPeer& peer, uint16_t ref_block_no,
                         char kind, uint32_t resend_interval, uint16_t burst) {
  // The copy is made before the queue is locked: a large one takes
  // milliseconds.
  TBlockRec* rec =
      NewBlockRec(0, 0, ref_block_no, kind, size, resend_interval, &peer, burst, BlockData::kKept);
  if (!rec) return -1;
  if (size) std::memcpy(rec->Data, data, size);
  TLockedList<TBlockRec>* q = queue_.get();
  if (LockList(q, platform::CurrentThreadId(), ctx_.timings.lock_wait_ms) != 0) {
    FreeBlockRec(rec);
    return -1;
  }
  const uint16_t no = PeerTable::TakeBlockNo(peer);
  const uint32_t key = MakeBlockKey(peer.Id, no);
  rec->Key = key;
  rec->BlockNo = no;
  // The first pass leaves from this thread at once while the side sends:
  // waking the loop for it would put one more thread's wake-up on the way
  // of every block. A report is then done with and never queued; a request
  // or a reply stays for its resends, which the loop's walks time.
  const bool now_sent = SendsAt(ctx_.stage());
  const bool queued = !now_sent || IsRetained(kind);
  if (queued && (q->List.AddToList(rec) != 0 || !index_.Add(key, q->List.Tail))) {
    if (queued && q->List.Tail->Item == rec) q->List.RemoveFromList(q->List.Tail, q->List.Tail->Prev);
    FreeBlockRec(rec);
    UnlockList(q);
    return -1;
  }
  if (ctx_.log.list()) LogLine(ctx_.log).Text("ДвОО ").UNum(key).End(" ");
  const uint32_t due_at = now_sent ? FirstPass(*rec) : 0;
  if (!queued) {
    if (ctx_.log.list()) LogLine(ctx_.log).Text("УизОО ").UNum(key).End(" ");
    FreeBlockRec(rec);
  }
  UnlockList(q);
  if (kind == kKindReceipt) Bump(ctx_.stats.receipts_sent);
  if (kind == kKindProgress) Bump(ctx_.stats.progress_sent);
  if (queued) {
    if (now_sent)
      WakeBy(due_at);
    else
      Wake();
  }
  return 1;
}

uint32_t SendQueue::FirstPass(TBlockRec& e) {
  const uint32_t now = ctx_.Now();
  SendDueBlock(e, now, PassKind::kOnDemand);
  return now + std::min(ctx_.timings.send_period_ms, ResendDueIn(e, now, ResendTimeoutOf(e)));
}

TMonoNode<TBlockRec>* SendQueue::Find(uint32_t key, TMonoNode<TBlockRec>** prev) {
  return index_.Find(key, prev);
}

bool SendQueue::SendNews(TBlockRec& e) {
  if (!SendsAt(ctx_.stage())) return Wake();
  // No wake-up: the entry was queued when the thread last walked, so the
  // thread already wakes by the entry's resend time, which a pass only puts
  // later.
  const uint32_t now = ctx_.Now();
  SendDueBlock(e, now, ChoosePass(e, now, ResendTimeoutOf(e)));
  return true;
}

int SendQueue::SendReceiptReport(TBlockRec& rec, uint64_t allowance) {
  TGrowBuffer runs;
  uint32_t len = 0;
  if (BuildRunList(rec.Status, rec.PacketCount, rec.Outstanding, runs, len) != 1) return -1;
  const uint64_t wire = WireBytes(len, kKindReceipt);
  if (wire > allowance) {
    rec.ReportNeeds = wire > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(wire);
    if (ctx_.log.event()) LogLine(ctx_.log).Text("ОЗ отложен ").UNum(rec.Key).UNum(len).End("б");
    return 0;
  }
  StartReportCount(rec);
  if (ctx_.log.event()) LogLine(ctx_.log).Text("ОЗ ").UNum(rec.Key).End(" ");
  return SendBlock(runs.Data, len, *rec.Peer, rec.BlockNo, kKindReceipt, kReportInterval, kBurst);
}

int SendQueue::SendReceiptComplete(uint16_t block_no, uint16_t peer_id) {
  PeerRef peer = peers_.FindPeer(peer_id);
  if (!peer) return -1;
  if (ctx_.log.event())
    LogLine(ctx_.log).Text("ОЗ(вп)").UNum(MakeBlockKey(peer_id, block_no)).End(" ");
  static const uint8_t kComplete = 'O';
  return SendBlock(&kComplete, 1, *peer, block_no, kKindReceipt, kReportInterval, kBurst);
}

int SendQueue::QueueError(uint32_t key, int32_t code) {
  return recv_ ? recv_->QueueReceived(nullptr, 0, code, key) : -1;
}

void SendQueue::RemoveSentBlock(TMonoNode<TBlockRec>* node, TMonoNode<TBlockRec>* prev) {
  if (ctx_.log.list()) LogLine(ctx_.log).Text("УизОО ").UNum(node->Item->Key).End(" ");
  index_.Remove(node->Item->Key, node);
  queue_->List.RemoveFromList(node, prev, FreeBlockRec);
}

int SendQueue::DropRepliesTo(uint16_t peer_id) {
  int dropped = 0;
  WalkList(
      queue_.get(), platform::CurrentThreadId(), ctx_.timings.lock_wait_ms,
      [&](TMonoNode<TBlockRec>* n, uint8_t& remove) {
        const TBlockRec& e = *n->Item;
        if (e.Kind == kKindReply && KeyPeer(e.Key) == peer_id) {
          remove = 1;
          ++dropped;
        }
        return 1;
      },
      [this](TMonoNode<TBlockRec>* n, TMonoNode<TBlockRec>* prev) { RemoveSentBlock(n, prev); });
  return dropped;
}

int SendQueue::SendDueBlock(TBlockRec& e, uint32_t now, PassKind kind) {
  if (kind == PassKind::kNone || e.Outstanding == 0) return 0;
  if (ctx_.log.event())
    LogLine(ctx_.log)
        .Text(kind == PassKind::kResend ? "По истеч. вр." : "По треб.")
        .Text(" отпр. из ОО ")
        .UNum(e.Key)
        .End(" ");
  // The first pass starts the entry's clock, whatever the tick (0 included).
  if (!e.Passed) e.ActivityTime = now;
  const bool retained = IsRetained(e.Kind);
  if (retained && kind == PassKind::kResend && e.Timeouts < 0xFFFF) ++e.Timeouts;
  if (retained && !e.Pace && ctx_.pacing.windowed())
    e.Pace = new (std::nothrow) SendPacing(e.PacketCount, ctx_.pacing.send_window, e.Peer->Path);
  e.Passed = true;
  e.News = false;
  PassBuffer buf;
  auto send = [&](uint32_t i) { sender_.SendPacket(buf, i, e); };
  if (e.Pace) {
    // A window that is full sends nothing, and the resend time keeps
    // counting from the last packet that went.
    if (e.Pace->Pass(e.Status, now, kind == PassKind::kResend, ctx_.pacing.fast_resend, send))
      e.PassTime = now;
    // Reports save the window as it grows; a time-out shrinks it here.
    if (kind == PassKind::kResend) e.Pace->SaveTo(e.Peer->Path);
  } else {
    e.PassTime = now;
    ForEachPassPacket(e, send);
  }
  // Reports are never acknowledged: one pass and they are done.
  return retained ? 0 : 1;
}

int SendQueue::WalkStep(TBlockRec& e, uint32_t now, uint32_t& due_in) {
  if (Expired(e, now, ctx_.timings.block_timeout_ms)) {
    if (ctx_.log.event())
      LogLine(ctx_.log).Text("Превышен таймаут при отправке блока Id").UNum(e.Key).End(" ");
    // The waiting client has no time-out of its own: a failure entry that
    // the receive queue could not take is tried again at the next walk
    // rather than lost with the request. Once the side stops, the receive
    // queue goes before this thread does, so nothing is handed to it then.
    const int32_t failure = ExpiryFailure(e);
    if (failure != 0 && ctx_.stage() > kStageUnregistering) return 0;
    // Counted before the waiting client is woken, which may read the
    // counters at once; taken back when the failure could not be queued.
    Bump(ctx_.stats.sends_timed_out);
    if (failure != 0 && QueueError(e.Key, failure) != 1) {
      Drop(ctx_.stats.sends_timed_out);
      return 0;
    }
    return 1;
  }
  const uint32_t resend_after = ResendTimeoutOf(e);
  const PassKind pass = ChoosePass(e, now, resend_after);
  if (pass == PassKind::kResend && e.Timeouts >= kUnheardResends && ToUnheard(e, ctx_.server())) {
    // Never answered from there: given up silently, as a reply is at its
    // time-out (a real client that lost every copy is told at its own).
    if (ctx_.log.event())
      LogLine(ctx_.log).Text("Превышен таймаут при отправке блока Id").UNum(e.Key).End(" ");
    Bump(ctx_.stats.sends_timed_out);
    return 1;
  }
  if (SendDueBlock(e, now, pass) == 1) return 1;
  due_in = std::min({due_in, ResendDueIn(e, now, resend_after),
                     ExpiresIn(e, now, ctx_.timings.block_timeout_ms)});
  return 0;
}

uint32_t SendQueue::Walk() {
  const uint32_t period = ctx_.timings.send_period_ms;
  if (!SendsAt(ctx_.stage())) return period;
  uint32_t due_in = period;
  TLockedList<TBlockRec>* q = queue_.get();
  // A walk that did not get the lock is tried again soon, not a period later.
  if (LockList(q, platform::CurrentThreadId(), ctx_.timings.lock_wait_ms) != 0)
    return std::min(period, ctx_.timings.lock_wait_ms);
  // Read under the lock: a report may have refreshed an entry while the walk
  // waited for it, and a `now` from before that would make its age wrap
  // round to "expired".
  const uint32_t now = ctx_.Now();
  WalkLockedList(
      q,
      [&](TMonoNode<TBlockRec>* n, uint8_t& remove) {
        if (WalkStep(*n->Item, now, due_in) == 1) remove = 1;
        return 1;
      },
      [this](TMonoNode<TBlockRec>* n, TMonoNode<TBlockRec>* prev) { RemoveSentBlock(n, prev); });
  UnlockList(q);
  return due_in;
}

void SendQueue::SendReportsLeft() {
  TLockedList<TBlockRec>* q = queue_.get();
  if (LockList(q, platform::CurrentThreadId(), ctx_.timings.lock_wait_ms) != 0) return;
  const uint32_t now = ctx_.Now();
  WalkLockedList(
      q,
      [&](TMonoNode<TBlockRec>* n, uint8_t& remove) {
        TBlockRec& e = *n->Item;
        if (!IsRetained(e.Kind) &&
            SendDueBlock(e, now, ChoosePass(e, now, ResendTimeoutOf(e))) == 1)
          remove = 1;
        return 1;
      },
      [this](TMonoNode<TBlockRec>* n, TMonoNode<TBlockRec>* prev) { RemoveSentBlock(n, prev); });
  UnlockList(q);
}

}  // namespace blockwire

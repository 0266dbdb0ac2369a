#include "transport/send_queue.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

namespace blockwire {

namespace {
// As far ahead as the schedule keys an entry: well inside the heap's order
// (2^31 ms), and longer than any walk waits. One due later is looked at then
// and scheduled again.
constexpr uint32_t kFarMs = 1u << 30;
}  // namespace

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
    walk_all_asked_.store(false);
    wakes_at_.store(kWalking);
    walked_ = false;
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
    due_.Clear();
    watch_head_ = watch_tail_ = nullptr;
    walk_due_.clear();
    walk_order_.clear();
    entries_ = 0;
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
  walk_all_asked_.store(true);
  return AskWalk();
}

bool SendQueue::AskWalk() {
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
  return AskWalk();
}

bool SendQueue::BlockCopy::Make(const uint8_t* data, uint32_t size, char kind,
                                uint32_t resend_interval, uint16_t burst) {
  FreeBlockRec(rec_);
  rec_ = NewBlockRec(0, 0, 0, kind, size, resend_interval, nullptr, burst, BlockData::kKept);
  if (rec_ && size) std::memcpy(rec_->Data, data, size);
  return rec_ != nullptr;
}

int SendQueue::SendBlock(const uint8_t* data, uint32_t size, TNetPeer& peer, uint16_t ref_block_no,
                         char kind, uint32_t resend_interval, uint16_t burst) {
  // The copy is made before the queue is locked: a large one takes
  // milliseconds.
  BlockCopy copy;
  if (!copy.Make(data, size, kind, resend_interval, burst)) return -1;
  return SendBlock(copy, peer, ref_block_no);
}

int SendQueue::SendBlock(BlockCopy& copy, TNetPeer& peer, uint16_t ref_block_no) {
  TBlockRec* rec = copy.Take();
  if (!rec) return -1;
  const char kind = rec->Kind;
  rec->RefBlockNo = ref_block_no;
  rec->Peer = &peer;
  RetainPeer(&peer);
  peer.OpenBlocks.fetch_add(1);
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
  if (queued &&
      (!Room(entries_ + 1) || q->List.AddToList(rec) != 0 || !index_.Add(key, q->List.Tail))) {
    if (queued && q->List.Tail->Item == rec) q->List.RemoveFromList(q->List.Tail, q->List.Tail->Prev);
    FreeBlockRec(rec);
    UnlockList(q);
    return -1;
  }
  if (queued) {
    rec->Seq = next_seq_++;
    ++entries_;
  }
  if (ctx_.log.list()) LogLine(ctx_.log).Text("ДвОО ").UNum(key).End(" ");
  const uint32_t due_at = now_sent ? FirstPass(*rec, queued) : 0;
  if (!queued) {
    if (ctx_.log.list()) LogLine(ctx_.log).Text("УизОО ").UNum(key).End(" ");
    FreeBlockRec(rec);
  } else if (!now_sent) {
    Schedule(*rec, ctx_.Now());
  }
  UnlockList(q);
  if (kind == kKindReceipt) Bump(ctx_.stats.receipts_sent);
  if (kind == kKindProgress) Bump(ctx_.stats.progress_sent);
  if (queued) {
    if (now_sent)
      WakeBy(due_at);
    else
      AskWalk();
  }
  return 1;
}

uint32_t SendQueue::FirstPass(TBlockRec& e, bool queued) {
  const uint32_t now = ctx_.Now();
  SendDueBlock(e, now, PassKind::kOnDemand);
  if (queued) Schedule(e, now);
  return now + std::min(ctx_.timings.send_period_ms, ResendDueIn(e, now, ResendTimeoutOf(e)));
}

TMonoNode<TBlockRec>* SendQueue::Find(uint32_t key, TMonoNode<TBlockRec>** prev) {
  return index_.Find(key, prev);
}

bool SendQueue::SendNews(TBlockRec& e) {
  const uint32_t now = ctx_.Now();
  if (!SendsAt(ctx_.stage())) {
    Schedule(e, now);
    return AskWalk();
  }
  // No wake-up: the entry was queued when the thread last walked, so the
  // thread already wakes by the entry's resend time, which a pass only puts
  // later.
  SendDueBlock(e, now, ChoosePass(e, now, ResendTimeoutOf(e)));
  Schedule(e, now);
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
  Unschedule(*node->Item);
  --entries_;
  index_.Remove(node->Item->Key, node);
  queue_->List.RemoveFromList(node, prev, FreeBlockRec);
}

bool SendQueue::PeerTimed(const TBlockRec& e) const {
  // Nothing of it waits for a resend, or its time-out is its own.
  if (e.Outstanding == 0) return false;
  // A sender's first report ends the back-off; a report on any block to the
  // peer moves the round trip.
  return ToUnheard(e, ctx_.server()) || (ctx_.pacing.fast_resend && e.Peer);
}

void SendQueue::Schedule(TBlockRec& e, uint32_t now) {
  // A tick before the latest is the clock set back: the next walk schedules
  // every entry again.
  if (!TickBefore(now, scheduled_at_)) scheduled_at_ = now;
  // Keys under other settings than the rest: the next walk makes them all
  // again, under the settings then.
  if (SettingsChanged()) stale_ = true;
  const uint32_t timeout = ctx_.timings.block_timeout_ms;
  // An expired entry is still here because its give-up waits: every walk
  // tries again, and it plans no wake-up.
  if (PeerTimed(e) || Expired(e, now, timeout)) {
    due_.Remove(e);
    Watch(e);
    return;
  }
  Unwatch(e);
  const uint32_t in = std::min(ResendDueIn(e, now, ResendTimeoutOf(e)), ExpiresIn(e, now, timeout));
  if (in == kNeverDue) {
    due_.Remove(e);
    return;
  }
  // Room was taken when the entry was queued.
  due_.Set(e, now + std::min(in, kFarMs));
}

void SendQueue::Unschedule(TBlockRec& e) {
  due_.Remove(e);
  Unwatch(e);
}

void SendQueue::Watch(TBlockRec& e) {
  if (e.Watched) return;
  e.Watched = true;
  // In queue order; an entry comes here mostly as the newest.
  TBlockRec* after = watch_tail_;
  while (after && after->Seq > e.Seq) after = after->WatchPrev;
  e.WatchPrev = after;
  e.WatchNext = after ? after->WatchNext : watch_head_;
  (e.WatchNext ? e.WatchNext->WatchPrev : watch_tail_) = &e;
  (after ? after->WatchNext : watch_head_) = &e;
}

void SendQueue::Unwatch(TBlockRec& e) {
  if (!e.Watched) return;
  (e.WatchPrev ? e.WatchPrev->WatchNext : watch_head_) = e.WatchNext;
  (e.WatchNext ? e.WatchNext->WatchPrev : watch_tail_) = e.WatchPrev;
  e.WatchPrev = e.WatchNext = nullptr;
  e.Watched = false;
}

bool SendQueue::SettingsChanged() const {
  return scheduled_timeout_ != ctx_.timings.block_timeout_ms ||
         scheduled_fast_resend_ != ctx_.pacing.fast_resend || scheduled_server_ != ctx_.server();
}

bool SendQueue::ScheduleIsStale(uint32_t now) const {
  return stale_ || !walked_ || now - scheduled_at_ >= kFarMs || SettingsChanged();
}

void SendQueue::ScheduleAll(uint32_t now) {
  due_.Clear();
  while (watch_head_) Unwatch(*watch_head_);
  stale_ = false;
  scheduled_timeout_ = ctx_.timings.block_timeout_ms;
  scheduled_fast_resend_ = ctx_.pacing.fast_resend;
  scheduled_server_ = ctx_.server();
  TMonoList<TBlockRec>& list = queue_->List;
  if (list.Empty()) return;
  for (TMonoNode<TBlockRec>* n = list.Head; n; n = n->Next) Schedule(*n->Item, now);
}

void SendQueue::TakeDue(uint32_t now) {
  walk_order_.clear();
  walk_due_.clear();
  while (TBlockRec* e = due_.PopDue(now)) walk_due_.push_back(e);
  std::sort(walk_due_.begin(), walk_due_.end(),
            [](const TBlockRec* a, const TBlockRec* b) { return a->Seq < b->Seq; });
  // Merged with the entries every walk looks at, in queue order as well.
  auto d = walk_due_.begin();
  for (TBlockRec* w = watch_head_; w; w = w->WatchNext) {
    while (d != walk_due_.end() && (*d)->Seq < w->Seq) walk_order_.push_back(*d++);
    walk_order_.push_back(w);
  }
  walk_order_.insert(walk_order_.end(), d, walk_due_.end());
}

bool SendQueue::Room(size_t n) {
  if (n <= room_) return true;
  const size_t want = std::max<size_t>(n, 2 * room_);
  if (!due_.Reserve(want)) return false;
  try {
    walk_due_.reserve(want);
    walk_order_.reserve(want);
  } catch (const std::exception&) {
    return false;
  }
  room_ = want;
  return true;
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
  if (walk_every_entry_) {
    // The reference: the walk without a schedule.
    WalkLockedList(
        q,
        [&](TMonoNode<TBlockRec>* n, uint8_t& remove) {
          ++walk_visits_;
          if (WalkStep(*n->Item, now, due_in) == 1) remove = 1;
          return 1;
        },
        [this](TMonoNode<TBlockRec>* n, TMonoNode<TBlockRec>* prev) { RemoveSentBlock(n, prev); });
    UnlockList(q);
    return due_in;
  }
  if (walk_all_asked_.exchange(false) || ScheduleIsStale(now)) ScheduleAll(now);
  walked_ = true;
  scheduled_at_ = now;
  TakeDue(now);
  for (TBlockRec* e : walk_order_) {
    ++walk_visits_;
    if (WalkStep(*e, now, due_in) != 1) {
      Schedule(*e, now);
      continue;
    }
    TMonoNode<TBlockRec>* prev = nullptr;
    TMonoNode<TBlockRec>* node =
        index_.FindIf(e->Key, &prev, [e](const TBlockRec* x) { return x == e; });
    if (node) RemoveSentBlock(node, prev);
  }
  // The entries the walk did not look at are due no sooner than the heap's
  // first; those it did, no sooner than WalkStep said.
  if (const TBlockRec* next = due_.Top())
    due_in = std::min(due_in, TickBefore(now, next->DueAt) ? next->DueAt - now : 0);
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

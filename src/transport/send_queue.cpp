#include "transport/send_queue.h"

#include <cstring>

namespace blockwire {

namespace {
constexpr uint32_t kReportInterval = 1000;
constexpr uint16_t kBurst = 5;
}  // namespace

SendQueue::~SendQueue() {
  if (queue_ || resume_ || thread_.has_event()) TerminateSendThr();
}

int SendQueue::CreateSendThr() {
  bool ok = false;
  do {
    if (ctx_.stage() != 1) break;
    ctx_.set_stage(2);
    const std::string prefix = std::to_string(platform::CurrentThreadId());
    if (!peers_.Create(prefix + "OutLockConnect")) break;
    queue_ = NewLockedList<TBlockRec>(prefix + "OutLockSendThr");
    if (!queue_) break;
    resume_ = Event::Create(true, prefix + "evResumeSendThr");
    if (!resume_) {
      ctx_.log.LogError(false, "CreateEvent");
      break;
    }
    exit_.store(false);
    ok = thread_.Start(ctx_, prefix + "evExitSendThr", &SendQueue::ThreadMain, this) == 1;
  } while (false);
  if (!ok) {
    ctx_.log.LogLine("CreateSendThr");
    return -1;
  }
  return 1;
}

int SendQueue::TerminateSendThr() {
  if (ctx_.stage() > 20) {
    ctx_.log.LogLine("TerminateSendThr");
    return -1;
  }
  ctx_.set_stage(21);
  exit_.store(true);
  bool ok = resume_ != nullptr;
  if (resume_ && !Wake()) ok = false;
  if (thread_.WaitEnd(ctx_) != 1) ok = false;
  resume_.reset();
  if (thread_.CloseHandle(ctx_) != 1) ok = false;
  FreeLockedList(queue_, FreeBlockRec);
  peers_.Destroy();
  if (!ok) {
    ctx_.log.LogLine("TerminateSendThr");
    return -1;
  }
  return 1;
}

bool SendQueue::Wake() {
  if (resume_ && resume_->Set()) return true;
  ctx_.log.LogError(false, "SetEvent");
  return false;
}

int SendQueue::SendBlock(const uint8_t* data, uint32_t size, TNetPeer& peer,
                         uint16_t ref_block_no, char kind, uint32_t resend_interval,
                         uint16_t burst) {
  TLockedList<TBlockRec>* q = queue_.get();
  if (LockList(q, platform::CurrentThreadId(), ctx_.timings.lock_wait_ms) != 0) return -1;
  const uint16_t no = PeerTable::TakeBlockNo(peer);
  const uint32_t key = MakeBlockKey(peer.Id, no);
  TBlockRec* rec = NewBlockRec(key, no, ref_block_no, kind, size, resend_interval, &peer, burst);
  if (!rec || q->List.AddToList(rec) != 0) {
    FreeBlockRec(rec);
    UnlockList(q);
    return -1;
  }
  if (size) std::memcpy(rec->Data, data, size);
  if (ctx_.log.list()) LogLine(ctx_.log).Text("ДвОО ").UNum(key).End(" ");
  UnlockList(q);
  Wake();
  return 1;
}

int SendQueue::SendReceiptReport(TBlockRec& rec) {
  TGrowBuffer runs;
  uint32_t len = 0;
  if (BuildRunList(rec.Status, rec.PacketCount, rec.Outstanding, runs, len) != 1) return -1;
  rec.SinceReport = 0;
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

int SendQueue::SendDueBlock(TBlockRec& e, uint32_t now, const char* label, bool forced) {
  if (!PassDue(e, now, forced)) return 0;
  if (ctx_.log.event()) LogLine(ctx_.log).Text(label).Text(" отпр. из ОО ").UNum(e.Key).End(" ");
  e.PassTime = now;
  if (e.ActivityTime == 0) e.ActivityTime = now;
  PassBuffer buf;
  ForEachPassPacket(e, [&](uint32_t i) { sender_.SendPacket(buf, i, e); });
  // Reports are never acknowledged: one pass and they are done.
  return IsRetained(e.Kind) ? 0 : 1;
}

int SendQueue::ExpiryStep(TBlockRec& e, uint32_t now) {
  if (Expired(e, now, ctx_.timings.block_timeout_ms)) {
    if (ctx_.log.event())
      LogLine(ctx_.log).Text("Превышен таймаут при отправке блока Id").UNum(e.Key).End(" ");
    // The waiting client has no time-out of its own: a failure entry that
    // the receive queue could not take is tried again at the next quiet
    // period rather than lost with the request.
    if (e.Kind == kKindRequest &&
        QueueError(e.Key, e.Outstanding > 0 ? kAbandonedUnacked : kAbandonedUnanswered) != 1)
      return 0;
    return 1;
  }
  return SendDueBlock(e, now, "По истеч. вр.", false);
}

template <class Step>
void SendQueue::Walk(Step&& step) {
  const uint16_t st = ctx_.stage();
  if (st < 4 || st > 9) return;
  const uint32_t now = ctx_.Now();
  WalkList(
      queue_.get(), platform::CurrentThreadId(), ctx_.timings.lock_wait_ms,
      [&](TMonoNode<TBlockRec>* n, uint8_t& remove) {
        if (step(*n->Item, now) == 1) remove = 1;
        return 1;
      },
      [this](TMonoNode<TBlockRec>* n, TMonoNode<TBlockRec>* prev) { RemoveSentBlock(n, prev); });
}

void SendQueue::ThreadMain(void* self) { static_cast<SendQueue*>(self)->Run(); }

void SendQueue::Run() {
  thread_.SignalStarted();
  for (;;) {
    WaitResult w = resume_->Wait(ctx_.timings.send_period_ms);
    if (w == WaitResult::kSignalled) {
      if (!resume_->Reset()) ctx_.log.LogError(false, "ResetEvent");
      Walk([this](TBlockRec& e, uint32_t now) { return SendDueBlock(e, now, "По треб.", true); });
    } else if (w == WaitResult::kTimeout) {
      Walk([this](TBlockRec& e, uint32_t now) { return ExpiryStep(e, now); });
    } else {
      ctx_.log.LogLine("WaitForSingleObject ERROR");
      ctx_.log.LogError(false, "WaitForSingleObject");
    }
    if (exit_.load()) break;
  }
  thread_.SignalEnded();
}

}  // namespace blockwire

#include "api/interface_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "connect/messages.h"

namespace blockwire {

ApiSide& DefaultSide() {
  // The language lets only one of several concurrent first calls build the side. Holding it by
  // pointer means no destructor runs at exit, when worker threads may still be using it.
  static ApiSide* side = new ApiSide();
  return *side;
}

// The host's view of a failure code is the library's own.
static_assert(BLOCKWIRE_E_FAILED == kFailed && BLOCKWIRE_E_NO_ANSWER == kNoAnswer &&
              BLOCKWIRE_E_UNACKED == kAbandonedUnacked &&
              BLOCKWIRE_E_UNANSWERED == kAbandonedUnanswered &&
              BLOCKWIRE_E_INCOMPLETE == kReplyStalled);

int32_t ServerDispatch(ApiSide& side, const uint8_t* data, uint32_t size, uint16_t peer_id,
                       uint16_t block_no, uint8_t type) {
  MessageSlot slot = nullptr;
  switch (type) {
    case kMsgRegistration:
      slot = side.table.OnRegistration.load();
      break;
    case kMsgRequest:
      slot = side.table.OnRequest.load();
      break;
    case kMsgUnregistration:
      slot = side.table.OnUnregistration.load();
      break;
    default:
      return -1;
  }
  return slot ? slot(side, data, size, peer_id, block_no) : -1;
}

// The callback is loaded once, so the pointer tested is the pointer called. The type goes along
// because the host must give it back to SendFromServer, which chooses the reply path by it.
int32_t OnRegistration(ApiSide& side, const uint8_t* data, uint32_t size, uint16_t peer_id,
                       uint16_t block_no) {
  TServerCallback cb = side.ServerCallback.load();
  if (!cb) return -1;
  return cb(data, size, peer_id, block_no, kMsgRegistration);
}

int32_t OnRequest(ApiSide& side, const uint8_t* data, uint32_t size, uint16_t peer_id,
                  uint16_t block_no) {
  TServerCallback cb = side.ServerCallback.load();
  if (!cb) return -1;
  return cb(data, size, peer_id, block_no, kMsgRequest);
}

namespace {

int32_t SlotOnUnregistration(ApiSide& side, const uint8_t*, uint32_t, uint16_t peer_id,
                             uint16_t block_no) {
  if (!side.ServerCallback.load() && !side.takers.load()) return -1;
  return side.node.server.OnUnregistration(peer_id, block_no);
}

int32_t SlotReplyToRegistration(ApiSide& side, const uint8_t* data, uint32_t size, uint16_t peer_id,
                                uint16_t block_no) {
  return side.node.server.ReplyToRegistration(data, size, peer_id, block_no);
}

int32_t SlotSendToClient(ApiSide& side, const uint8_t* data, uint32_t size, uint16_t peer_id,
                         uint16_t block_no) {
  return side.node.server.SendToClient(data, size, peer_id, block_no);
}

int32_t SlotCloseNetServer(ApiSide& side) { return side.node.CloseServer(); }

TNetResult ToResult(const TAnswer& a) { return TNetResult{a.Data, a.Size, a.Status}; }

// `result` must not be null: it is read first to seed the answer, then overwritten whatever the
// start returned. WaitInitNetClient ignores the return value and judges by the Status copied here.
int32_t SlotPrepareClient(ApiSide& side, const uint8_t* data, uint32_t size, TNetResult* result) {
  TAnswer answer{result->Data, result->Size, result->Status};
  const int32_t r = side.node.StartClient(data, size, answer);
  *result = ToResult(answer);
  return r;
}

void SlotClientRequest(ApiSide& side, const uint8_t* data, uint32_t size, TNetResult** result) {
  TAnswer answer;
  // On false the host's record is not written, so the Status it held before the call stays. The
  // C++ wrapper relies on this by presetting BLOCKWIRE_E_FAILED.
  if (!side.node.client.Request(data, size, answer)) return;
  if (result && *result)
    **result = ToResult(answer);
  else
    FreeMem(answer.Data);
}

int32_t SlotClientUnregister(ApiSide& side) { return side.node.CloseClient(); }

// A side that stopped (its close, or a start that failed) leaves no slot of
// its role filled: the process may take either role next, and an export of
// the role that ran never reaches the side of the other one.
void EmptyServerSlots(ApiSide& side) {
  side.table.OnRegistration.store(nullptr);
  side.table.OnRequest.store(nullptr);
  side.table.OnUnregistration.store(nullptr);
  side.table.ReplyToRegistration.store(nullptr);
  side.table.SendToClient.store(nullptr);
  side.table.CloseNetServer.store(nullptr);
  side.ServerCallback.store(nullptr);
  side.takers.store(false);
}

void EmptyClientSlots(ApiSide& side) {
  side.table.PrepareClient.store(nullptr);
  side.table.ClientRequest.store(nullptr);
  side.table.ClientUnregister.store(nullptr);
}

// The connection layer's host: the side's dispatch by message type.
int32_t DispatchToSide(void* side, const uint8_t* data, uint32_t size, uint16_t peer_id,
                       uint16_t block_no, uint8_t type) {
  // The pointer is the `&side` that InitNetServer gave to StartServer; the cast holds for no other
  // type.
  return ServerDispatch(*static_cast<ApiSide*>(side), data, size, peer_id, block_no, type);
}

// One host thread's take: where its message goes.
struct Taking : DeliveryThread::Taker {
  ApiSide* side = nullptr;
  struct blockwire_message* out = nullptr;
};

// The connection layer's host for a take: a registration or request is
// copied out for the taker (it outlives the delivery), an unregistration is
// answered by the library as under a callback.
int32_t TakeToHost(void* c, const uint8_t* data, uint32_t size, uint16_t peer_id, uint16_t block_no,
                   uint8_t type) {
  Taking& t = *static_cast<Taking*>(c);
  if (type != kMsgRegistration && type != kMsgRequest)
    return ServerDispatch(*t.side, data, size, peer_id, block_no, type);
  uint8_t* copy = nullptr;
  if (size) {
    copy = AllocResultData(size);
    if (!copy) {
      LogLine(t.side->node.ctx.log).Text("blockwire_server_take: нет памяти ").UNum(size).End("б");
      t.again = true;
      return -1;
    }
    std::memcpy(copy, data, size);
  }
  *t.out = blockwire_message{copy, size, peer_id, block_no, type};
  t.handed = true;
  return 1;
}

bool TakeDelivered(void* c, const uint8_t* block, uint32_t size, uint16_t peer_id,
                   uint16_t block_no) {
  auto& t = *static_cast<Taking*>(static_cast<DeliveryThread::Taker*>(c));
  return t.side->node.server.Deliver(block, size, peer_id, block_no, &TakeToHost, &t);
}

int32_t StartServerSide(ApiSide& side, TServerCallback callback) {
  std::lock_guard<std::mutex> g(side.life);
  // A side that runs (a server, or a client of this process) stays as it is.
  if (side.node.ctx.stage() != kStageDown) return -1;
  side.table.OnRegistration.store(&OnRegistration);
  side.table.OnRequest.store(&OnRequest);
  side.table.OnUnregistration.store(&SlotOnUnregistration);
  side.table.ReplyToRegistration.store(&SlotReplyToRegistration);
  side.table.SendToClient.store(&SlotSendToClient);
  side.table.CloseNetServer.store(&SlotCloseNetServer);
  side.ServerCallback.store(callback);
  side.takers.store(callback == nullptr);
  const int32_t r = side.node.StartServer(&DispatchToSide, &side, callback == nullptr);
  if (r == 1)
    side.server_calls.Open();
  else
    EmptyServerSlots(side);
  return r;
}

}  // namespace

int32_t InitNetServer(ApiSide& side, TServerCallback callback) {
  // A server that serves nobody is not started.
  if (!callback) return -1;
  return StartServerSide(side, callback);
}

int32_t StartTakingServer(ApiSide& side) { return StartServerSide(side, nullptr); }

int32_t TakeMessage(ApiSide& side, struct blockwire_message* out, uint32_t timeout_ms) {
  if (!out) return -1;
  *out = blockwire_message{nullptr, 0, 0, 0, 0};
  CallGate::Pass inside(side.server_calls);
  if (!inside || !side.takers.load()) return -1;
  Taking t;
  t.side = &side;
  t.out = out;
  return side.node.delivery.Take(&TakeDelivered, t, timeout_ms);
}

int32_t SendFromServer(ApiSide& side, const uint8_t* data, uint32_t size, uint32_t peer_id,
                       uint32_t block_no, uint32_t type) {
  // The pass lasts until this function returns, so a close that shuts the gate waits for the slot
  // call below to finish.
  CallGate::Pass inside(side.server_calls);
  if (!inside) return -1;
  MessageSlot slot = nullptr;
  // Only the low byte of the type counts: 0x151 is treated as 0x51. The ids are cut to 16 bits in
  // the same way below, so peer 65537 would address peer 1.
  switch (static_cast<uint8_t>(type)) {
    case kMsgRequest:
      slot = side.table.SendToClient.load();
      break;
    case kMsgRegistration:
      slot = side.table.ReplyToRegistration.load();
      break;
    default:
      return -1;
  }
  if (!slot) return -1;
  return slot(side, data, size, static_cast<uint16_t>(peer_id), static_cast<uint16_t>(block_no));
}

int32_t CloseNetServer(ApiSide& side) {
  // The close waits for the delivery thread, which cannot end while it runs
  // the callback that asks for the close.
  if (side.node.delivery.OnThisThread()) return -1;
  std::lock_guard<std::mutex> g(side.life);
  StopSlot slot = side.table.CloseNetServer.load();
  if (!slot) return -1;
  // Takers waiting for messages leave first: the gate waits for them.
  side.node.delivery.EndTakes();
  side.server_calls.Shut();
  const int32_t r = slot(side);
  // Stopped whatever the stop returned; the delivery thread that reads the
  // slots has ended.
  EmptyServerSlots(side);
  return r;
}

uint8_t* WaitInitNetClient(ApiSide& side, const uint8_t* data, uint32_t size, TNetResult** result) {
  std::lock_guard<std::mutex> calls(side.client_calls);
  std::unique_lock<std::mutex> g(side.life);
  TNetResult local{nullptr, 0, -1};
  if (side.node.ctx.stage() == kStageDown) {
    side.table.PrepareClient.store(&SlotPrepareClient);
    side.table.ClientRequest.store(&SlotClientRequest);
    side.table.ClientUnregister.store(&SlotClientUnregister);
    PrepareSlot slot = side.table.PrepareClient.load();
    // Not registered: the side was stopped again, and its slots go too.
    if (slot && slot(side, data, size, &local) != 1) EmptyClientSlots(side);
  }
  g.unlock();
  if (!result || !*result) {
    // Nowhere to hand the answer to: it must not leak.
    FreeMem(local.Data);
    return nullptr;
  }
  (*result)->Status = local.Status;
  (*result)->Size = local.Size;
  (*result)->Data = local.Data;
  return local.Data;
}

void WaitSendToServer(ApiSide& side, const uint8_t* data, uint32_t size, TNetResult** result) {
  // `life` is not taken, so a long wait for an answer does not hold it. A client close still
  // waits, because it needs this mutex first.
  std::lock_guard<std::mutex> calls(side.client_calls);
  RequestSlot slot = side.table.ClientRequest.load();
  if (slot) slot(side, data, size, result);
}

int32_t WaitCloseNetClient(ApiSide& side) {
  std::lock_guard<std::mutex> calls(side.client_calls);
  std::lock_guard<std::mutex> g(side.life);
  StopSlot slot = side.table.ClientUnregister.load();
  if (!slot) return -1;
  const int32_t r = slot(side);
  EmptyClientSlots(side);
  return r;
}

uint8_t* AllocResultData(uint32_t size) {
  // malloc(0) may return null, so an empty result asks for one byte; null then means only that
  // memory ran out.
  return static_cast<uint8_t*>(std::malloc(size ? size : 1));
}

int32_t CopyStats(ApiSide& side, struct blockwire_stats* out, size_t size) {
  if (!out) return -1;
  const Stats& s = side.node.ctx.stats;
  // Zeroed first, then filled one counter at a time while other threads may be counting, so the
  // figures need not belong to one instant.
  struct blockwire_stats all {};
  all.datagrams_sent = Read(s.datagrams_sent);
  all.bytes_sent = Read(s.bytes_sent);
  all.datagrams_received = Read(s.datagrams_received);
  all.bytes_received = Read(s.bytes_received);
  all.packets_resent = Read(s.packets_resent);
  all.receipts_sent = Read(s.receipts_sent);
  all.receipts_received = Read(s.receipts_received);
  all.progress_sent = Read(s.progress_sent);
  all.progress_received = Read(s.progress_received);
  all.sends_timed_out = Read(s.sends_timed_out);
  all.assemblies_timed_out = Read(s.assemblies_timed_out);
  all.dropped_malformed = Read(s.dropped_malformed);
  all.dropped_sender = Read(s.dropped_sender);
  all.dropped_unknown_peer = Read(s.dropped_unknown_peer);
  all.dropped_bad_index = Read(s.dropped_bad_index);
  all.dropped_over_bound = Read(s.dropped_over_bound);
  all.send_queue = Read(s.send_queue);
  all.receive_queue = Read(s.receive_queue);
  all.assembly_queue = Read(s.assembly_queue);
  all.peers = Read(s.peers);
  all.first_port = s.first_port.load(std::memory_order_relaxed);
  all.port_count = s.port_count.load(std::memory_order_relaxed);
  all.last_port = s.last_port.load(std::memory_order_relaxed);
  // A host built with a shorter struct gets just its leading fields: size 16 copies 16 bytes and
  // returns 16. With a longer one the tail stays untouched, so the host should zero it beforehand.
  // This works only while new fields are added at the end.
  const size_t n = std::min(size, sizeof all);
  std::memcpy(out, &all, n);
  return static_cast<int32_t>(n);
}

int32_t FreeMem(void* p) {
  std::free(p);
  return 1;
}

}  // namespace blockwire

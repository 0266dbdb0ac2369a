// The library's boundary towards its host: the table of function slots
// through which the exported functions reach the connection layer, the
// host's callback and the dispatch of delivered messages to it.
//
// The slots start empty and are filled when the host chooses its role
// (InitNetServerM: slots 1 to 6, WaitInitNetClient: 7 to 9); an export whose
// slot is empty does nothing and fails. They are emptied again when that
// side stops (its close, or a start that failed), so that a process may take
// either role after the other.
// Every export has a twin here that takes the ApiSide, so that tests run the
// exact export logic on a side of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "blockwire.h"
#include "node.h"
#include "support/call_gate.h"

namespace blockwire {

struct ApiSide;

using MessageSlot = int32_t (*)(ApiSide&, const uint8_t* data, uint32_t size, uint16_t peer_id,
                                uint16_t block_no);
using StopSlot = int32_t (*)(ApiSide&);
using PrepareSlot = int32_t (*)(ApiSide&, const uint8_t* data, uint32_t size, TNetResult* result);
using RequestSlot = void (*)(ApiSide&, const uint8_t* data, uint32_t size, TNetResult** result);

// The nine slots in their order. Written on the host thread before the
// worker threads that read them start and after those of the side's stop
// have ended; atomic so that a second start while the delivery thread runs
// is still well defined.
struct InterfaceTable {
  std::atomic<MessageSlot> OnRegistration{nullptr};       // 1
  std::atomic<MessageSlot> OnRequest{nullptr};            // 2
  std::atomic<MessageSlot> OnUnregistration{nullptr};     // 3
  std::atomic<MessageSlot> ReplyToRegistration{nullptr};  // 4
  std::atomic<MessageSlot> SendToClient{nullptr};         // 5
  std::atomic<StopSlot> CloseNetServer{nullptr};           // 6
  std::atomic<PrepareSlot> PrepareClient{nullptr};        // 7
  std::atomic<RequestSlot> ClientRequest{nullptr};        // 8
  std::atomic<StopSlot> ClientUnregister{nullptr};        // 9
};

struct ApiSide {
  explicit ApiSide(std::string dir = {}) : node(std::move(dir)) {}
  Node node;
  InterfaceTable table;
  std::atomic<TServerCallback> ServerCallback{nullptr};
  // A server without a callback: the host's threads take its messages.
  std::atomic<bool> takers{false};
  // Starts and closes, one at a time.
  std::mutex life;
  // The host's answers (SendFromServer), let in while the server runs; its
  // close waits for those inside before it frees what they use.
  CallGate server_calls;
  // The client functions, one caller at a time, so that each gets its own
  // answer and a close never pulls the queue from under a waiting caller.
  std::mutex client_calls;
};

// The process-wide side behind the exports; never destroyed, since unloading
// the library stops nothing.
ApiSide& DefaultSide();

int32_t ServerDispatch(ApiSide& side, const uint8_t* data, uint32_t size, uint16_t peer_id,
                       uint16_t block_no, uint8_t type);
int32_t OnRegistration(ApiSide& side, const uint8_t* data, uint32_t size, uint16_t peer_id,
                       uint16_t block_no);
int32_t OnRequest(ApiSide& side, const uint8_t* data, uint32_t size, uint16_t peer_id,
                  uint16_t block_no);

int32_t InitNetServer(ApiSide& side, TServerCallback callback);
// The server whose messages the host's threads take (blockwire_server_start,
// blockwire_server_take).
int32_t StartTakingServer(ApiSide& side);
int32_t TakeMessage(ApiSide& side, struct blockwire_message* out, uint32_t timeout_ms);
int32_t SendFromServer(ApiSide& side, const uint8_t* data, uint32_t size, uint32_t peer_id,
                       uint32_t block_no, uint32_t type);
int32_t CloseNetServer(ApiSide& side);
uint8_t* WaitInitNetClient(ApiSide& side, const uint8_t* data, uint32_t size, TNetResult** result);
void WaitSendToServer(ApiSide& side, const uint8_t* data, uint32_t size, TNetResult** result);
int32_t WaitCloseNetClient(ApiSide& side);
// The side's counters into the host's struct, at most `size` bytes of it;
// the bytes copied, or -1 for a null struct.
int32_t CopyStats(ApiSide& side, struct blockwire_stats* out, size_t size);
// Releases a buffer handed out in TNetResult::Data; 1 (also for null).
int32_t FreeMem(void* p);
// The allocator behind FreeMem: every TNetResult::Data comes from here.
uint8_t* AllocResultData(uint32_t size);

}  // namespace blockwire

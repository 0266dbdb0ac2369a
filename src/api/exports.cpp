// The exported functions: each of the seven reaches the process-wide side.
#include "api/interface_table.h"
#include "blockwire.h"

using blockwire::DefaultSide;

extern "C" {

BLOCKWIRE_API int32_t BLOCKWIRE_CALL InitNetServerM(TServerCallback callback) {
  return blockwire::InitNetServer(DefaultSide(), callback);
}

// The ids and the type arrive as 32-bit values and are narrowed further in, so a host passes back
// what its callback received.
BLOCKWIRE_API int32_t BLOCKWIRE_CALL SendFromServer(const uint8_t* data, uint32_t size,
                                                    uint32_t peer_id, uint32_t block_no,
                                                    uint32_t type) {
  return blockwire::SendFromServer(DefaultSide(), data, size, peer_id, block_no, type);
}

BLOCKWIRE_API int32_t BLOCKWIRE_CALL CloseNetServerM(void) {
  return blockwire::CloseNetServer(DefaultSide());
}

BLOCKWIRE_API int32_t BLOCKWIRE_CALL blockwire_server_start(void) {
  return blockwire::StartTakingServer(DefaultSide());
}

BLOCKWIRE_API int32_t BLOCKWIRE_CALL blockwire_server_take(struct blockwire_message* out,
                                                           uint32_t timeout_ms) {
  return blockwire::TakeMessage(DefaultSide(), out, timeout_ms);
}

BLOCKWIRE_API uint8_t* BLOCKWIRE_CALL WaitInitNetClient(const uint8_t* data, uint32_t size,
                                                        TNetResult** result) {
  return blockwire::WaitInitNetClient(DefaultSide(), data, size, result);
}

// Returns nothing, so the record is the only sign of failure. A request that could not run leaves
// it untouched; a host therefore presets Status to a negative value.
BLOCKWIRE_API void BLOCKWIRE_CALL WaitSendToServer(const uint8_t* data, uint32_t size,
                                                   TNetResult** result) {
  blockwire::WaitSendToServer(DefaultSide(), data, size, result);
}

BLOCKWIRE_API int32_t BLOCKWIRE_CALL WaitCloseNetClient(void) {
  return blockwire::WaitCloseNetClient(DefaultSide());
}

// Needs no side: the buffers are plain heap memory, so one may still be released after its client
// has closed.
BLOCKWIRE_API int32_t BLOCKWIRE_CALL FreeMem_DK(void* p) { return blockwire::FreeMem(p); }

BLOCKWIRE_API int32_t BLOCKWIRE_CALL blockwire_version(void) { return BLOCKWIRE_VERSION; }

// The word struct is required here, because the function's own name hides the type.
BLOCKWIRE_API int32_t BLOCKWIRE_CALL blockwire_stats(struct blockwire_stats* out, size_t size) {
  return blockwire::CopyStats(DefaultSide(), out, size);
}

}  // extern "C"

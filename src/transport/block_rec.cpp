/*
 * Makes and frees block records together with their data buffer, status letters and hold on the
 * peer. NewBlockRec returns a record ready for use, or null with nothing left allocated.
 * ReleaseBlockData frees the buffers early and nulls the pointers, so FreeBlockRec can still be
 * called on the record afterwards.
 */
#include "transport/block_rec.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "transport/datagram.h"
#include "transport/pacing.h"

namespace blockwire {

namespace {
void FreeData(TBlockRec& r) {
  if (r.PagedData)
    platform::FreePages(r.Data, r.Size);
  else
    std::free(r.Data);
  r.PagedData = false;
}
}  // namespace

TBlockRec* NewBlockRec(uint32_t key, uint16_t block_no, uint16_t ref_block_no, char kind,
                       uint32_t size, uint32_t resend_interval, TNetPeer* peer, uint16_t burst,
                       BlockData data) {
  auto* r = new (std::nothrow) TBlockRec;
  if (!r) return nullptr;
  r->Key = key;
  r->BlockNo = block_no;
  r->RefBlockNo = ref_block_no;
  r->Kind = kind;
  r->Size = size;
  r->PacketCount = PacketCount(size, kind);
  r->PagedData = data == BlockData::kKept && size >= kPagedBlockAtLeast;
  // An empty block still asks for one byte, because malloc(0) may return null and would look like
  // a failed allocation.
  r->Data = r->PagedData ? platform::AllocPages(size)
                         : static_cast<uint8_t*>(std::malloc(size ? size : 1));
  r->Status = static_cast<uint8_t*>(std::malloc(r->PacketCount));
  if (!r->Data || !r->Status) {
    FreeData(*r);
    std::free(r->Status);
    delete r;
    return nullptr;
  }
  std::memset(r->Status, 'N', r->PacketCount);
  r->Outstanding = r->PacketCount;
  r->LastSent = r->PacketCount;
  r->ResendInterval = resend_interval;
  r->Peer = peer;
  r->Burst = burst;
  // The peer is touched only after both allocations succeeded, so the failure path above has no
  // reference or count to undo.
  if (peer) {
    RetainPeer(peer);
    peer->OpenBlocks.fetch_add(1);
  }
  return r;
}

void ReleaseBlockData(TBlockRec* rec) {
  FreeData(*rec);
  std::free(rec->Status);
  rec->Data = nullptr;
  rec->Status = nullptr;
  delete rec->Pace;
  rec->Pace = nullptr;
}

void FreeBlockRec(TBlockRec* rec) {
  if (!rec) return;
  ReleaseBlockData(rec);
  if (rec->Peer) {
    // The count goes down while the reference is still held, since the peer may not outlive its
    // release.
    rec->Peer->OpenBlocks.fetch_sub(1);
    ReleasePeer(rec->Peer);
  }
  delete rec;
}

}  // namespace blockwire

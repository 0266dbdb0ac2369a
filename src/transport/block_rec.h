// TBlockRec: one block in transit, on the sending side (an entry of the send
// queue: a copy of the block, which packets the receiver confirmed, the
// re-send timing) and on the receiving side (an entry of the assembly queue,
// collecting packets until all are in). Status holds one letter per packet,
// 'N' not yet, 'Y' done; Outstanding counts the 'N's.
//
// A record holds a reference to its peer for as long as it exists (counted
// in the peer's OpenBlocks), so a peer taken out of the table meanwhile is
// freed by the last of its records. Only a thread that holds the lock of the
// record's queue reads or changes it.
#pragma once

#include <cstdint>

#include "peers/peer_table.h"

namespace blockwire {

class SendPacing;

struct TBlockRec {
  uint32_t Key = 0;
  uint16_t BlockNo = 0;
  uint16_t RefBlockNo = 0;
  char Kind = 0;
  uint8_t* Data = nullptr;
  uint32_t Size = 0;
  uint8_t* Status = nullptr;
  uint32_t PacketCount = 0;
  uint32_t Outstanding = 0;
  uint32_t LastSent = 0;
  // Send side: every packet below it has been sent at least once.
  uint32_t SentUpTo = 0;
  // Ticks: the last sign of life (on the send side from the first pass on)
  // and the last pass. Any value is a time, 0 too; on the send side Passed
  // says whether they hold one yet.
  uint32_t ActivityTime = 0;
  uint32_t PassTime = 0;
  uint32_t ResendInterval = 0;
  TNetPeer* Peer = nullptr;
  // Receive side, since the last receipt report: packets stored or
  // repeated; those that count towards the next report (new ones, and each
  // held packet repeated once: RepeatedIndex holds the first RepeatedNoted
  // of those); their bytes on the wire; and what the last report that was
  // held back would have taken (0: none held back).
  uint16_t SinceReport = 0;
  uint16_t CountedSinceReport = 0;
  uint32_t RepeatedIndex[kBurst] = {};
  uint8_t RepeatedNoted = 0;
  uint32_t BytesSinceReport = 0;
  uint32_t ReportNeeds = 0;
  // Receive side, for fast receipts (FastResend on this side): the packet
  // after the highest one stored, whether one came past a hole since the
  // last report, and the tick of the first packet the next report is to
  // tell of.
  uint32_t NextIndex = 0;
  bool GapSinceReport = false;
  uint32_t UnreportedSince = 0;
  bool ReceiptPending = false;  // its key is on the queue's pending list
  uint16_t Burst = 0;
  // Send side only, under the send queue's lock: whether the entry had its
  // first pass, whether a report about it came since its last pass, how
  // many resend time-outs in a row it met, and the window state of the
  // optional window settings (null under the protocol's pacing).
  bool Passed = false;
  bool News = false;
  uint16_t Timeouts = 0;
  SendPacing* Pace = nullptr;
  // Send side, the walk's schedule (send_queue.h): the entry's place in the
  // queue's order; the tick by which a walk must look at it and its place in
  // the queue's heap of those; or, for one that every walk looks at, its
  // links in the list of those.
  uint64_t Seq = 0;
  uint32_t DueAt = 0;
  uint32_t DueSlot = 0xFFFFFFFFu;
  bool Watched = false;
  TBlockRec* WatchPrev = nullptr;
  TBlockRec* WatchNext = nullptr;
  // Data came from platform::AllocPages (a large block the record keeps).
  bool PagedData = false;
};

// Where a record's Data goes: the send side keeps it until the record is
// freed, so a large one is taken as whole pages that go back to the system
// with it; the assembly hands its Data on to the receive queue and the host,
// which free it with std::free.
enum class BlockData { kHandedOn, kKept };
// From this size on a kept copy is taken as pages.
constexpr uint32_t kPagedBlockAtLeast = 256 * 1024;

// Null when memory for the record, its Size bytes or its status letters
// cannot be had (a header from the network may claim any size).
TBlockRec* NewBlockRec(uint32_t key, uint16_t block_no, uint16_t ref_block_no, char kind,
                       uint32_t size, uint32_t resend_interval, TNetPeer* peer, uint16_t burst,
                       BlockData data = BlockData::kHandedOn);
void FreeBlockRec(TBlockRec* rec);
// Frees Data and Status of a fully confirmed request that waits for its
// reply; the record stays.
void ReleaseBlockData(TBlockRec* rec);

// A receipt report about the record left: its counts start again.
inline void StartReportCount(TBlockRec& rec) {
  rec.SinceReport = 0;
  rec.CountedSinceReport = 0;
  rec.RepeatedNoted = 0;
  rec.BytesSinceReport = 0;
  rec.ReportNeeds = 0;
  rec.GapSinceReport = false;
}

}  // namespace blockwire

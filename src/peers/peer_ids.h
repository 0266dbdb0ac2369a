// Peer ids: which are held, who held a released one last, and which record
// holds one now. The peer table keeps all three under its lock; the
// generations are also read without it, by the queues that remember what a
// peer sent, so that what they remember of an id's last owner never applies
// to its next one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "endpoint/socket_pool.h"

namespace blockwire {

constexpr uint16_t kMaxPeerId = 32767;

// Which of the ids 1..kMaxPeerId are held, one bit each (bit 0 stands for id
// 0, which is never given out), with a second level that marks the words
// without a free bit: the next free id is found in a few word reads.
class PeerIdBits {
 public:
  PeerIdBits() { Clear(); }
  void Clear();
  bool Held(uint16_t id) const {
    return id != 0 && id <= kMaxPeerId && (words_[id / 64] >> (id % 64) & 1);
  }
  // Ids outside 1..kMaxPeerId change nothing: they are never given out
  // (a client's record of its server carries the id the server chose).
  void Hold(uint16_t id);
  void Free(uint16_t id);
  // The first free id after `after`, wrapping from kMaxPeerId to 1 (and
  // ending with `after` itself); 0 when every id is held.
  uint16_t NextFree(uint16_t after) const;
  uint32_t held() const { return held_; }  // id 0 not counted

 private:
  static constexpr uint32_t kIds = kMaxPeerId + 1u;
  static constexpr uint32_t kWords = kIds / 64;
  static constexpr uint32_t kNone = kIds;
  uint32_t FirstFreeFrom(uint32_t id) const;  // kNone when none at or after id
  uint64_t words_[kWords];
  uint64_t full_[kWords / 64];  // bit w % 64 of full_[w / 64]: words_[w] is all held
  uint32_t held_ = 0;
};

// Who held each released id last, for the ids of registered records: a
// datagram of that client that comes late still names the id, and it must
// not reach the id's next owner. A new record takes such an id only when no
// other is free, or when its owner cannot be the sender (another address, or
// ports that do not meet), or once the block time-out has passed.
class ReleasedIds {
 public:
  // Record `id` (one with described ports) was let go at `now`.
  void Note(uint16_t id, uint32_t addr_be, const std::vector<TPortRange>& ranges, uint32_t now);
  // Whether a datagram of the id's last owner could pass for one of a new
  // record at addr_be with `ranges` (none: any port, as for a provisional
  // record), keep_ms after its release at most.
  bool Clashes(uint16_t id, uint32_t addr_be, const std::vector<TPortRange>* ranges, uint32_t now,
               uint32_t keep_ms) const;
  void Clear() { owners_.clear(); }

 private:
  struct Owner {
    uint32_t addr_be = 0;
    uint32_t at = 0;
    uint16_t first_port = 0;
    uint8_t port_count = 0;
    bool valid = false;
    bool more = false;  // more than one range: any port is taken to meet
  };
  std::vector<Owner> owners_;  // by id, made at the first release
};

// The generation of each id's current record (the record's Serial), 0 for
// none yet; written under the table's lock as a record takes the id, read
// anywhere.
class IdGenerations {
 public:
  IdGenerations() : gens_(new std::atomic<uint32_t>[kMaxPeerId + 1u]) { Clear(); }
  uint32_t of(uint16_t id) const {
    return id <= kMaxPeerId ? gens_[id].load(std::memory_order_acquire) : 0;
  }
  void Set(uint16_t id, uint32_t serial) {
    if (id <= kMaxPeerId) gens_[id].store(serial, std::memory_order_release);
  }
  void Clear() {
    for (uint32_t i = 0; i <= kMaxPeerId; ++i) gens_[i].store(0, std::memory_order_relaxed);
  }

 private:
  std::unique_ptr<std::atomic<uint32_t>[]> gens_;
};

}  // namespace blockwire

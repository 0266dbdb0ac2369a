// The memory that makes a server deliver each request once: per peer, the
// block numbers of the last 64 requests delivered, each for at most the
// block time-out. What it keeps is the record's of that generation
// (TNetPeer::Serial): a record that takes the id later starts afresh, so
// that the memory never holds an id against its next owner. A client has one exchange at a time, so a repeat can only
// concern its latest blocks, while its block numbers come round again after
// 32768 blocks. A plain value: the receive queue keeps it under its lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace blockwire {

class DeliveredOnce {
 public:
  // Block `block_no` of the peer's record of generation `gen` was delivered
  // at `now`.
  void Remember(uint16_t peer_id, uint32_t gen, uint16_t block_no, uint32_t now);
  // True when it was delivered to that record no more than keep_ms before
  // `now`.
  bool Seen(uint16_t peer_id, uint32_t gen, uint16_t block_no, uint32_t now,
            uint32_t keep_ms) const;
  // A client registered anew numbers its blocks from the start again: what
  // it sent before must not make its new requests look like repeats.
  void Forget(uint16_t peer_id) { peers_.erase(peer_id); }
  // Drops the peers whose newest delivery is more than keep_ms old.
  void Prune(uint32_t now, uint32_t keep_ms);
  void Clear() { peers_.clear(); }
  size_t peers() const { return peers_.size(); }

  static constexpr size_t kKept = 64;

 private:
  struct Recent {
    std::array<uint16_t, kKept> block{};
    std::array<uint32_t, kKept> at{};
    uint8_t next = 0, used = 0;
    uint32_t gen = 0;
  };
  std::unordered_map<uint16_t, Recent> peers_;
};

// The registrations a server answered, by sender address, port and block
// number. A late copy of one may come after the provisional record it came
// on went (its reply was acknowledged), and so under a new peer id that the
// memory above does not know; a client restarted on the same ports sends
// the same triple, but only after its predecessor showed that it had the
// reply (it sent under its registered id) or unregistered, and then the
// entry is gone (ForgetClient). Kept for at most keep_ms and kKept entries,
// the oldest giving way. A plain value: the receive queue keeps it under its
// lock.
class RegistrationsOnce {
 public:
  struct Answer {
    uint32_t addr_be;
    uint16_t port, block_no, client_id;
    uint32_t at;
    // The reply as sent, for a copy that comes before the client has shown
    // that it has it (it may be a new process of that client, which then
    // needs it); empty when longer than kKeptReply.
    std::vector<uint8_t> reply;
  };

  // The registration (addr_be, port, block_no) was answered at `now` for
  // client_id (0: refused) with `reply`. Drops what is older than keep_ms.
  void Remember(uint32_t addr_be, uint16_t port, uint16_t block_no, uint16_t client_id,
                uint32_t now, uint32_t keep_ms, const uint8_t* reply = nullptr,
                uint32_t reply_len = 0);
  // Its answer, when given no more than keep_ms before `now`; else null.
  const Answer* Find(uint32_t addr_be, uint16_t port, uint16_t block_no, uint32_t now,
                     uint32_t keep_ms) const;
  bool Seen(uint32_t addr_be, uint16_t port, uint16_t block_no, uint32_t now,
            uint32_t keep_ms) const {
    return Find(addr_be, port, block_no, now, keep_ms) != nullptr;
  }
  // The client has its reply, or left: its registrations are no longer
  // copies. Nothing for 0.
  void ForgetClient(uint16_t client_id);
  void Clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }

  static constexpr size_t kKept = 256;
  static constexpr uint32_t kKeptReply = 4096;  // at most 1 MiB of replies

 private:
  std::vector<Answer> entries_;  // oldest first
};

}  // namespace blockwire

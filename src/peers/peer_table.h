// The peer table: one TNetPeer per other end this side talks to, in one
// locked list. On a client it holds the server (a provisional record with id
// 0 during registration, the registered one afterwards); on the server one
// registered record per client and a provisional one per sender address that
// has no id yet.
//
// A record's lifetime is one reference count: the list holds one reference,
// every block record (TBlockRec) one, and every finder one while it uses the
// record (PeerRef). Taking a record out of the list sets Removed and drops
// the list's reference; whoever drops the last one frees it. OpenBlocks
// counts the block records alone and is kept for the log and for tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "endpoint/socket_pool.h"
#include "platform/platform.h"
#include "support/context.h"
#include "support/locked_list.h"

namespace blockwire {

// What the send side has measured of the round trip to a peer, in the
// classic estimator's fixed point (8 x smoothed, 4 x variation, in ms). Read
// and written only under the send queue's lock.
struct TPathEstimate {
  uint32_t Srtt8 = 0;
  uint32_t Rttvar4 = 0;
  bool Measured = false;
  // The congestion window the last block to this peer ended with (0: none
  // yet), so that the next block does not start from one burst again.
  uint32_t Cwnd = 0;
  uint32_t Ssthresh = 0;
};

struct TNetPeer {
  uint16_t Id = 0;
  uint16_t NextBlockNo = 0;  // taken and advanced under the send queue's lock
  std::string Host;
  std::vector<TPortRange> Ranges;  // RangeCount is its size, at least 1
  uint16_t RangeNo = 0;            // current range (the send rotation)
  uint16_t RangeOffset = 0;
  uint16_t TotalPorts = 0;
  platform::SockAddrIn Addr;
  uint32_t Created = 0;
  std::atomic<uint16_t> OpenBlocks{0};
  std::atomic<uint8_t> Removed{0};
  std::atomic<char> RegMark{'Y'};
  std::atomic<uint16_t> LinkedId{0};
  // True when Ranges came from an endpoint description; the receive side
  // then accepts datagrams from those ports only.
  bool DescribedPorts = false;
  TPathEstimate Path;

  uint16_t RangeCount() const { return static_cast<uint16_t>(Ranges.size()); }
  const TPortRange& CurRange() const { return Ranges[RangeNo]; }

  std::atomic<uint32_t> refs{1};
};

void RetainPeer(TNetPeer* p);
// Frees the record when this was the last reference.
void ReleasePeer(TNetPeer* p);
// Frees the record; nothing for null. Only the last reference calls it.
void FreePeer(TNetPeer* p);

// A counted reference to a peer record; the record stays valid while held.
class PeerRef {
 public:
  PeerRef() = default;
  // Adopts a reference the caller already counted.
  static PeerRef Adopt(TNetPeer* p) {
    PeerRef r;
    r.p_ = p;
    return r;
  }
  static PeerRef Share(TNetPeer* p) {
    if (p) RetainPeer(p);
    return Adopt(p);
  }
  PeerRef(const PeerRef& o) : p_(o.p_) {
    if (p_) RetainPeer(p_);
  }
  PeerRef(PeerRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PeerRef& operator=(PeerRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~PeerRef() {
    if (p_) ReleasePeer(p_);
  }
  TNetPeer* get() const { return p_; }
  TNetPeer* operator->() const { return p_; }
  TNetPeer& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { PeerRef().swap(*this); }
  void swap(PeerRef& o) noexcept { std::swap(p_, o.p_); }

 private:
  TNetPeer* p_ = nullptr;
};

constexpr uint16_t kMaxPeerId = 32767;

class PeerTable {
 public:
  explicit PeerTable(Context& ctx) : ctx_(ctx) {}
  ~PeerTable() { Destroy(); }
  PeerTable(const PeerTable&) = delete;
  PeerTable& operator=(const PeerTable&) = delete;

  // Made by the send thread's start, destroyed by its stop.
  bool Create(const std::string& lock_name);
  void Destroy();
  bool exists() const { return list_ != nullptr; }

  // A record (not yet in the list) with one range of one port; an
  // unresolvable host leaves Addr at 0.0.0.0 after the line "SockAddr".
  PeerRef NewPeer(const std::string& host, uint16_t port, uint16_t id);
  // A record from an endpoint description: a length-prefixed host text, then
  // 3 bytes per port range. None when the bytes do not hold the host text and
  // at least one whole range; never reads past length.
  PeerRef PeerFromDescriptor(const uint8_t* bytes, uint32_t length);
  // Ids run from 1 to 32767 and wrap back to 1, skipping ids that a record
  // in the table holds: a reply's status (id * 65536 + block) stays positive
  // and two live peers never share an id.
  uint16_t NextPeerId();
  static uint16_t TakeBlockNo(TNetPeer& p) {
    uint16_t n = p.NextBlockNo;
    p.NextBlockNo = static_cast<uint16_t>(n + 2);
    return n;
  }

  // 1, or -1 when the lock was not had (the record is then not in the list).
  int AddPeer(const PeerRef& peer);
  PeerRef FindPeer(uint16_t id);
  // The id of the provisional record of this sender (mark 'N', one range,
  // Host equal to the dotted address, first port equal to the port), or 0.
  uint16_t FindPeerByAddress(const platform::SockAddrIn& from);
  void RemovePeer(uint16_t id);
  // 3 new host (added), 1 known host with other ports (added), 2 same host and
  // ports registered (rec now points to that record), -1 lock not had.
  int RegisterPeer(PeerRef& rec, uint16_t sender_id);
  static bool SamePeerEndpoint(const TNetPeer& a, const TNetPeer& b);

  // Removes provisional records that hold no block, that `busy` does not
  // claim, and that are older than max_age_ms. Returns how many went.
  template <class Busy>
  int RemoveIdleProvisional(uint32_t now, uint32_t max_age_ms, Busy&& busy);

  // For tests and the log: the list itself.
  TLockedList<TNetPeer>* list() { return list_.get(); }

  // A peer's identification in log lines: "id host first-port ".
  static void LogPeer(LogLine& line, const TNetPeer& p);

 private:
  bool Lock();
  void Unlock() { UnlockList(list_.get()); }
  bool IdInUse(uint16_t id);  // lock held
  // Lock held: takes a record out (logged, Removed set, the list's reference
  // dropped).
  void Unlink(TMonoNode<TNetPeer>* node, TMonoNode<TNetPeer>* prev);
  void Append(const PeerRef& peer, LogLine* line);  // lock held

  Context& ctx_;
  LockedListPtr<TNetPeer> list_;
  std::atomic<uint16_t> last_id_{0};  // see NextPeerId

 public:
  // Takes out the provisional records that carried a registration of
  // `client_id` (LinkedId) from the address addr_be; their ids, or none
  // when the lock was not had.
  std::vector<uint16_t> RemoveLinkedTo(uint16_t client_id, uint32_t addr_be);
};

template <class Busy>
int PeerTable::RemoveIdleProvisional(uint32_t now, uint32_t max_age_ms, Busy&& busy) {
  int removed = 0;
  WalkList(
      list_.get(), platform::CurrentThreadId(), ctx_.timings.lock_wait_ms,
      [&](TMonoNode<TNetPeer>* n, uint8_t& remove) {
        TNetPeer* p = n->Item;
        if (p->RegMark.load() == 'N' && p->OpenBlocks.load() == 0 &&
            now - p->Created > max_age_ms && !busy(p->Id)) {
          remove = 1;
        }
        return 1;
      },
      [&](TMonoNode<TNetPeer>* n, TMonoNode<TNetPeer>* prev) {
        Unlink(n, prev);
        ++removed;
      });
  return removed;
}

}  // namespace blockwire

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
//
// Anyone on the network can make a server add records, so nothing here
// walks the table per datagram or per registration: beside the list, under
// its lock, an index finds a record by id, a provisional one by its sender's
// address and the others by their host, a bitmap finds a free id, and a
// queue keeps the provisional records in the order they came. Two records in the table never share an id, and there
// are at most limit() provisional ones.
//
// An id is held while a record in the table or a block record names it: a
// record taken out with blocks still open keeps its id until they are
// freed, since the queues find blocks by (id, block number). What the
// queues remember of a peer (deliveries, completed blocks) is tied to the
// record by its generation, not to the id, and so holds no id. Under
// client turnover the ids go round in order, and one that a client held
// goes to the same client's ports again only when no other is free.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "endpoint/net_config.h"
#include "endpoint/socket_pool.h"
#include "peers/peer_ids.h"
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
  // The least round trip measured (ms; 0: none yet) and the latest sample:
  // a round trip well above the least one shows a queue on the path.
  uint32_t MinRtt = 0;
  uint32_t LastRtt = 0;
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
  // Server, provisional records: the block number of the registration
  // handed to the host from this sender, -1 before one.
  std::atomic<int32_t> Registering{-1};
  // True when Ranges came from an endpoint description; the receive side
  // then accepts datagrams from those ports only.
  bool DescribedPorts = false;
  // A report of this peer about one of our blocks arrived: the address is
  // its own, not a forged one.
  std::atomic<bool> Heard{false};
  // Tells this record from the others that held its id before or after it
  // (IdGenerations); set as the table takes it in.
  uint32_t Serial = 0;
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

// Provisional records a server keeps at most, unless told otherwise.
constexpr uint32_t kMaxProvisionalPeers = 4096;
// A description lists at most the ranges of the largest pool; a longer one
// describes no real peer and is refused.
constexpr uint32_t kMaxDescribedRanges = kMaxSockets;

class PeerTable {
 public:
  explicit PeerTable(Context& ctx) : ctx_(ctx) {}
  ~PeerTable() { Destroy(); }
  PeerTable(const PeerTable&) = delete;
  PeerTable& operator=(const PeerTable&) = delete;

  // Made by the send queue's start, destroyed by its stop.
  bool Create();
  void Destroy();
  bool exists() const { return list_ != nullptr; }

  // A record (not yet in the list) with one range of one port; an
  // unresolvable host leaves Addr at 0.0.0.0 after the line "SockAddr"
  // (limited in rate for a host named by the wire).
  PeerRef NewPeer(const std::string& host, uint16_t port, uint16_t id, bool from_wire = false);
  // A record (id 0, not yet in the list) from an endpoint description: a
  // length-prefixed host text, then 3 bytes per port range. None when the
  // bytes do not hold the host text and one to kMaxDescribedRanges whole
  // ranges; never reads past length.
  PeerRef PeerFromDescriptor(const uint8_t* bytes, uint32_t length);
  // An id that no record in the table holds: they run from 1 to 32767 and
  // wrap back to 1, so that a reply's status (id * 65536 + block) stays
  // positive and a freed id comes back as late as can be. 0 when every id is
  // held or the lock was not had. Nothing is reserved: RegisterPeer and
  // AddProvisional choose their ids under the lock as they add.
  uint16_t NextPeerId();
  // The generation of the record that holds `id` now (or last held it);
  // read without the lock.
  uint32_t Generation(uint16_t id) const { return gens_.of(id); }
  const IdGenerations& generations() const { return gens_; }
  static uint16_t TakeBlockNo(TNetPeer& p) {
    uint16_t n = p.NextBlockNo;
    p.NextBlockNo = static_cast<uint16_t>(n + 2);
    return n;
  }

  // 1, or -1 when the lock was not had, another record holds the id (logged)
  // or memory ran out; the record is then not in the list.
  int AddPeer(const PeerRef& peer);
  PeerRef FindPeer(uint16_t id);
  // The id of the provisional record of this sender (mark 'N', one range,
  // Host equal to the dotted address, first port equal to the port), or 0.
  uint16_t FindPeerByAddress(const platform::SockAddrIn& from);
  void RemovePeer(uint16_t id);
  // Server: puts a provisional record of a new sender (`rec`, from NewPeer
  // with the sender's dotted address and port, mark 'N') into the table
  // under a free id. When room runs short (limit() provisional records or
  // no free id; for a limit of 128 or more, within an eighth of the limit of
  // either), the oldest idle provisional records (no block open, id not in
  // `claimed`) go first, a batch at a time. `claimed` lists, sorted, the ids
  // of the requests that wait for delivery; null (not known) lets none go.
  // Returns the record's id, the id of the record that holds that address
  // already, or 0 when there was no room (logged, at most a few lines a
  // second) or no lock.
  uint16_t AddProvisional(const PeerRef& rec, const std::vector<uint16_t>* claimed);
  // Whether the next AddProvisional has to make room, and so needs
  // `claimed`; read without the lock, a hint.
  bool Crowded() const { return crowded_.load(std::memory_order_relaxed); }
  uint32_t limit() const { return limit_.load(std::memory_order_relaxed); }
  void SetLimit(uint32_t provisional) { limit_.store(provisional, std::memory_order_relaxed); }
  // 3 new host (added), 1 known host with other ports (added), 2 same host and
  // ports registered (rec now points to that record); -1 lock not had, or no
  // id free for a new record (logged), and rec is given up. When no id is
  // free, idle provisional records go first (as in AddProvisional, `claimed`
  // sparing those whose requests wait), then the oldest registered records
  // whose client never showed that it had its reply (LinkedId still set).
  // A registration from a provisional sender links the two records both
  // ways (LinkedId) until the client sends under its id.
  int RegisterPeer(PeerRef& rec, uint16_t sender_id,
                   const std::vector<uint16_t>* claimed = nullptr);
  // Whether a new record would find no id free; read without the lock, a
  // hint for gathering `claimed`.
  bool IdsShort() const { return ids_short_.load(std::memory_order_relaxed); }
  static bool SamePeerEndpoint(const TNetPeer& a, const TNetPeer& b);
  // Takes out the provisional records that carried a registration of
  // `client_id` (LinkedId) from the address addr_be; their ids, or none
  // when the lock was not had.
  std::vector<uint16_t> RemoveLinkedTo(uint16_t client_id, uint32_t addr_be);

  // Removes provisional records that hold no block, that `busy` does not
  // claim, and that are older than max_age_ms. Returns how many went.
  template <class Busy>
  int RemoveIdleProvisional(uint32_t now, uint32_t max_age_ms, Busy&& busy);

  // For tests: the entries kept of registered records not yet taken up.
  size_t untaken_queued() const { return untaken_.size(); }
  // For tests and the log: the list itself.
  TLockedList<TNetPeer>* list() { return list_.get(); }

  // A peer's identification in log lines: "id host first-port ".
  static void LogPeer(LogLine& line, const TNetPeer& p);

 private:
  // Where a record of the list is: its node, which knows the node before
  // it, so that it can be taken out without a walk.
  struct Slot {
    TMonoNode<TNetPeer>* node = nullptr;
    uint32_t seq = 0;          // tells this record from a later one under its id
    bool provisional = false;  // counted in provisional_ and in order_
    bool by_address = false;   // the address index may point at it, under key
    bool by_host = false;      // in the host index (not provisional when added)
    uint64_t key = 0;
  };
  struct Queued {
    uint16_t id;
    uint32_t seq;
  };

  bool Lock();
  void Unlock() { UnlockList(list_.get()); }
  // Lock held: the record of an id, or null.
  Slot* SlotOf(uint16_t id);
  // Lock held: the provisional record of an address, or null.
  TNetPeer* ProvisionalAt(uint32_t addr_be, uint16_t port);
  // Lock held: takes a record out (logged, Removed set, the list's reference
  // dropped).
  void Unlink(TMonoNode<TNetPeer>* node, TMonoNode<TNetPeer>* prev);
  // Lock held: false, with nothing changed, when the id is held or memory
  // ran out.
  bool Append(const PeerRef& peer, LogLine* line);
  // The same, with its line (after `opening`) when event lines are on.
  bool AppendLogged(const PeerRef& peer, std::string_view opening);
  // Lock held: lets up to a batch of idle provisional records go.
  void MakeRoom(const std::vector<uint16_t>& claimed);
  // Lock held: lets go up to a batch of registered records whose client never
  // took up its registration, oldest first.
  void DropUntakenRegistrations(const std::vector<uint16_t>& claimed);
  // Lock held: lets go, oldest first, up to a batch of the records of
  // `queue` that hold no block and that `claimed` does not name; an entry
  // whose record `stays` says has left the queue's kind is dropped.
  template <class Stays>
  uint32_t LetOldestGo(std::deque<Queued>& queue, const std::vector<uint16_t>& claimed,
                       Stays&& stays);
  // Lock held: a free id for `rec` (provisional or registered), preferring
  // one that no recent client at its address and ports held; 0 when none
  // is free.
  uint16_t ChooseId(const TNetPeer& rec);
  // Lock held: the ids of records taken out whose last block is gone are
  // free again.
  void FreeReleasedIds();
  // Lock held: what becomes of a record's id as it is taken out.
  void LetIdGo(TNetPeer* p);
  bool RoomShort() const;  // lock held
  void NoteCrowding();     // lock held
  void RefuseSender();     // lock held: logs, limited
  // Lock held: queues a new registered record not yet taken up.
  void NoteUntaken(const Queued& q);
  bool Untaken(const Queued& q);  // lock held: still such a record
  void ClearIndex();

  Context& ctx_;
  LockedListPtr<TNetPeer> list_;
  // Everything below is under the list's lock.
  std::unordered_map<uint16_t, Slot> slots_;
  std::unordered_map<uint64_t, uint16_t> by_address_;  // (address, port) -> id
  // Host -> the ids of the records of that host that were not provisional
  // when added, in list order: a registration looks at those alone.
  std::unordered_map<std::string, std::vector<uint16_t>> by_host_;
  std::deque<Queued> order_;  // provisional records, oldest first (some gone)
  PeerIdBits ids_;
  ReleasedIds released_;
  IdGenerations gens_;
  std::vector<PeerRef> releasing_;  // taken out, id held while blocks are open
  std::deque<Queued> untaken_;      // registered records not yet taken up, oldest first
  uint32_t provisional_ = 0;
  uint32_t seq_ = 0;
  uint16_t last_id_ = 0;  // see NextPeerId
  std::atomic<bool> crowded_{false};
  std::atomic<bool> ids_short_{false};
  std::atomic<uint32_t> limit_{kMaxProvisionalPeers};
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

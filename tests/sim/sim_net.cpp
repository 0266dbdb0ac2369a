#include "sim_net.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace blockwire::sim {

namespace {

uint64_t SplitMix64(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "sim::Network: %s\n", what);
  std::abort();
}

// Arrival heap order: a min-heap on (at_us, seq) through std::push_heap,
// which keeps the largest first, so "less" means "later".
template <typename A>
bool Later(const A& a, const A& b) {
  return a.at_us != b.at_us ? a.at_us > b.at_us : a.seq > b.seq;
}

}  // namespace

// ---------------------------------------------------------------------------
// Rng

void Rng::Seed(uint64_t seed) {
  uint64_t x = seed;
  for (auto& s : s_) s = SplitMix64(x);
}

uint64_t Rng::Next() {
  const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = Rotl(s_[3], 45);
  return result;
}

// ---------------------------------------------------------------------------
// Addresses

SockAddrIn AddrOfHost(uint32_t ip, uint16_t port) {
  SockAddrIn a;
  a.family = platform::kAfInet;
  a.port_be = platform::HostToNet16(port);
  const uint8_t b[4] = {static_cast<uint8_t>(ip >> 24), static_cast<uint8_t>(ip >> 16),
                        static_cast<uint8_t>(ip >> 8), static_cast<uint8_t>(ip)};
  std::memcpy(&a.addr_be, b, 4);
  return a;
}

SockAddrIn Addr(const char* dotted, uint16_t port) {
  uint32_t ip = 0;
  const char* p = dotted;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*p != '.') throw std::invalid_argument(std::string("not a dotted quad: ") + dotted);
      ++p;
    }
    if (*p < '0' || *p > '9') throw std::invalid_argument(std::string("not a dotted quad: ") + dotted);
    uint32_t v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<uint32_t>(*p - '0');
      ++p;
      if (++digits > 3 || v > 255)
        throw std::invalid_argument(std::string("not a dotted quad: ") + dotted);
    }
    ip = (ip << 8) | v;
  }
  if (*p != '\0') throw std::invalid_argument(std::string("not a dotted quad: ") + dotted);
  return AddrOfHost(ip, port);
}

std::string AddrText(const SockAddrIn& a) {
  uint8_t b[4];
  std::memcpy(b, &a.addr_be, 4);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3],
                static_cast<unsigned>(platform::NetToHost16(a.port_be)));
  return buf;
}

// ---------------------------------------------------------------------------
// Network

Network::Network(uint64_t seed, uint32_t start_tick) : seed_(seed), start_tick_(start_tick) {}

Network::~Network() = default;

uint64_t Network::UsAtTick(uint32_t t) const {
  const int32_t diff = static_cast<int32_t>(t - tick());
  if (diff <= 0) return now_us_;
  return (now_us_ / 1000 + static_cast<uint64_t>(diff)) * 1000;
}

bool Network::Bind(const SockAddrIn& at, Receiver r, Participant* owner) {
  auto [it, fresh] = bindings_.try_emplace(AddrKey(at));
  if (!fresh) return false;
  it->second.fn = std::make_unique<Receiver>(std::move(r));
  it->second.owner = owner;
  return true;
}

void Network::Unbind(const SockAddrIn& at) {
  auto it = bindings_.find(AddrKey(at));
  if (it == bindings_.end()) return;
  // A receiver may be unbinding itself: it lives until its call returns.
  if (depth_ > 0) graveyard_.push_back(std::move(it->second.fn));
  bindings_.erase(it);
}

bool Network::IsBound(const SockAddrIn& at) const { return bindings_.count(AddrKey(at)) != 0; }

Network::Link& Network::LinkFor(uint32_t from_be, uint32_t to_be) {
  const uint64_t key = LinkKey(from_be, to_be);
  if (last_link_ != nullptr && last_link_key_ == key) return *last_link_;
  auto [it, fresh] = links_.try_emplace(key);
  Link& l = it->second;
  if (fresh) {
    l.model = default_link_;
    uint64_t x = key;
    l.rng.Seed(seed_ ^ SplitMix64(x));
  }
  last_link_key_ = key;
  last_link_ = &l;
  return l;
}

void Network::SetDefaultLink(const LinkModel& m) {
  default_link_ = m;
  for (auto& [key, l] : links_) {
    if (l.custom) continue;
    l.model = m;
    l.busy_frac = 0;  // its unit was 1/old rate
  }
}

void Network::SetLink(uint32_t from_be, uint32_t to_be, const LinkModel& m) {
  Link& l = LinkFor(from_be, to_be);
  l.model = m;
  l.custom = true;
  l.busy_frac = 0;
}

void Network::ClearLink(uint32_t from_be, uint32_t to_be) {
  auto it = links_.find(LinkKey(from_be, to_be));
  if (it == links_.end()) return;
  it->second.model = default_link_;
  it->second.custom = false;
  it->second.busy_frac = 0;
}

const LinkModel& Network::LinkOf(uint32_t from_be, uint32_t to_be) const {
  auto it = links_.find(LinkKey(from_be, to_be));
  return it == links_.end() ? default_link_ : it->second.model;
}

void Network::SetTap(Tap tap) {
  if (in_tap_) Fail("SetTap from inside the tap");
  tap_ = std::move(tap);
}

uint32_t Network::TakeRecord() {
  if (!free_recs_.empty()) {
    const uint32_t r = free_recs_.back();
    free_recs_.pop_back();
    return r;
  }
  recs_.emplace_back();
  return static_cast<uint32_t>(recs_.size() - 1);
}

void Network::PushArrival(uint64_t at_us, uint32_t rec) {
  arrivals_.push_back(Arrival{at_us, seq_++, rec});
  std::push_heap(arrivals_.begin(), arrivals_.end(), Later<Arrival>);
}

void Network::Send(const SockAddrIn& from, const SockAddrIn& to, const uint8_t* d, uint32_t len) {
  if (in_tap_) Fail("Send from inside the tap");
  ++counters_.sent;
  const uint32_t r = TakeRecord();
  Record& rec = recs_[r];  // deque: stays put while more records are made
  rec.from = from;
  rec.to = to;
  rec.data.assign(d, d + len);
  if (tap_) {
    in_tap_ = true;
    const bool keep = tap_(rec.data, rec.from, rec.to);
    in_tap_ = false;
    if (!keep) {
      ++counters_.tapped_out;
      FreeRecord(r);
      return;
    }
    len = static_cast<uint32_t>(rec.data.size());
  }

  Link& l = LinkFor(from.addr_be, to.addr_be);
  const LinkModel& m = l.model;
  uint64_t gone_us = now_us_;  // when its last byte has left the sender
  if (m.rate_bytes_per_s != 0) {
    const uint64_t rate = m.rate_bytes_per_s;
    if (l.busy_until_us < now_us_ || (l.busy_until_us == now_us_ && l.busy_frac == 0)) {
      l.busy_until_us = now_us_;
      l.busy_frac = 0;
    } else if (m.queue_bytes != 0) {
      const uint64_t waiting = ((l.busy_until_us - now_us_) * rate + l.busy_frac) / 1000000;
      if (waiting + len > m.queue_bytes) {
        ++counters_.dropped_queue;
        FreeRecord(r);
        return;
      }
    }
    const uint64_t num = static_cast<uint64_t>(len) * 1000000 + l.busy_frac;
    l.busy_until_us += num / rate;
    l.busy_frac = num % rate;
    gone_us = l.busy_until_us + (l.busy_frac != 0 ? 1 : 0);
  }

  bool lost;
  if (m.burst_enter > 0) {
    if (l.bad) {
      if (l.rng.Chance(m.burst_leave)) l.bad = false;
    } else if (l.rng.Chance(m.burst_enter)) {
      l.bad = true;
    }
    lost = l.rng.Chance(l.bad ? m.burst_loss : m.loss);
  } else {
    l.bad = false;
    lost = l.rng.Chance(m.loss);
  }
  if (lost) {
    ++counters_.lost;
    FreeRecord(r);
    return;
  }

  const uint64_t at = gone_us + m.delay_us + l.rng.UpTo(m.jitter_us) +
                      (l.rng.Chance(m.reorder) ? m.reorder_us : 0);
  const bool dup = l.rng.Chance(m.duplicate);
  PushArrival(at, r);
  if (dup) {
    ++counters_.duplicated;
    const uint32_t c = TakeRecord();
    Record& copy = recs_[c];
    const Record& orig = recs_[r];
    copy.from = orig.from;
    copy.to = orig.to;
    copy.data.assign(orig.data.begin(), orig.data.end());
    const uint64_t at2 = gone_us + m.delay_us + l.rng.UpTo(m.jitter_us) +
                         (l.rng.Chance(m.reorder) ? m.reorder_us : 0);
    PushArrival(at2, c);
  }
}

void Network::Deliver(uint32_t r) {
  Record& rec = recs_[r];
  auto it = bindings_.find(AddrKey(rec.to));
  if (it == bindings_.end() && rec.to.addr_be != 0) {
    SockAddrIn any = rec.to;
    any.addr_be = 0;
    it = bindings_.find(AddrKey(any));
  }
  if (it == bindings_.end()) {
    ++counters_.undeliverable;
    FreeRecord(r);
    return;
  }
  ++counters_.delivered;
  // The function object lives on the heap, so binding more addresses (a
  // rehash) or unbinding this one (the graveyard) inside the call leaves it
  // in place; the addresses are copied because the call may add records.
  Receiver* fn = it->second.fn.get();
  Participant* owner = it->second.owner;
  const SockAddrIn from = rec.from;
  const SockAddrIn to = rec.to;
  const uint8_t* d = rec.data.data();
  const uint32_t len = static_cast<uint32_t>(rec.data.size());
  if (requery_ == Requery::kTouched && owner != nullptr) dirty_.push_back(owner);
  (*fn)(d, len, from, to);
  FreeRecord(r);  // only now may its bytes be reused
}

// ---------------------------------------------------------------------------
// Participants

bool Network::PLess(uint32_t a, uint32_t b) const {
  const PSlot& x = pslots_[a];
  const PSlot& y = pslots_[b];
  return x.due != y.due ? x.due < y.due : x.order < y.order;
}

void Network::PSiftUp(uint32_t pos) {
  const uint32_t slot = pheap_[pos];
  while (pos > 0) {
    const uint32_t parent = (pos - 1) / 2;
    if (!PLess(slot, pheap_[parent])) break;
    pheap_[pos] = pheap_[parent];
    pslots_[pheap_[pos]].heap_pos = pos;
    pos = parent;
  }
  pheap_[pos] = slot;
  pslots_[slot].heap_pos = pos;
}

void Network::PSiftDown(uint32_t pos) {
  const uint32_t slot = pheap_[pos];
  const uint32_t n = static_cast<uint32_t>(pheap_.size());
  for (;;) {
    uint32_t child = 2 * pos + 1;
    if (child >= n) break;
    if (child + 1 < n && PLess(pheap_[child + 1], pheap_[child])) ++child;
    if (!PLess(pheap_[child], slot)) break;
    pheap_[pos] = pheap_[child];
    pslots_[pheap_[pos]].heap_pos = pos;
    pos = child;
  }
  pheap_[pos] = slot;
  pslots_[slot].heap_pos = pos;
}

void Network::PRemove(uint32_t slot) {
  PSlot& s = pslots_[slot];
  if (s.heap_pos == kNoPos) return;
  const uint32_t pos = s.heap_pos;
  const uint32_t last = pheap_.back();
  pheap_.pop_back();
  s.heap_pos = kNoPos;
  if (last == slot) return;
  pheap_[pos] = last;
  pslots_[last].heap_pos = pos;
  PSiftUp(pos);
  PSiftDown(pslots_[last].heap_pos);
}

void Network::PUpdate(uint32_t slot, uint64_t due) {
  PSlot& s = pslots_[slot];
  if (due == kNone) {
    PRemove(slot);
    s.due = kNone;
    return;
  }
  if (s.heap_pos == kNoPos) {
    s.due = due;
    pheap_.push_back(slot);
    PSiftUp(static_cast<uint32_t>(pheap_.size() - 1));
    return;
  }
  if (due == s.due) return;
  const bool earlier = due < s.due;
  s.due = due;
  if (earlier)
    PSiftUp(s.heap_pos);
  else
    PSiftDown(s.heap_pos);
}

void Network::AskDue(uint32_t slot) {
  const std::optional<uint64_t> due = pslots_[slot].p->NextDueUs();
  PUpdate(slot, due ? *due : kNone);
}

void Network::AskAllDue() {
  for (uint32_t i = 0; i < pslots_.size(); ++i)
    if (pslots_[i].p != nullptr) AskDue(i);
}

void Network::Add(Participant* p) {
  if (p == nullptr || pindex_.count(p) != 0) return;
  uint32_t slot;
  if (!free_pslots_.empty()) {
    slot = free_pslots_.back();
    free_pslots_.pop_back();
  } else {
    slot = static_cast<uint32_t>(pslots_.size());
    pslots_.emplace_back();
  }
  pslots_[slot] = PSlot{p, kNone, porder_++, kNoPos};
  pindex_[p] = slot;
  AskDue(slot);
}

void Network::Remove(Participant* p) {
  auto it = pindex_.find(p);
  if (it == pindex_.end()) return;
  const uint32_t slot = it->second;
  pindex_.erase(it);
  PRemove(slot);
  pslots_[slot] = PSlot{};
  free_pslots_.push_back(slot);
  for (auto& [key, b] : bindings_)
    if (b.owner == p) b.owner = nullptr;
}

void Network::Reschedule(Participant* p) {
  if (depth_ > 0) {
    dirty_.push_back(p);
    return;
  }
  auto it = pindex_.find(p);
  if (it != pindex_.end()) AskDue(it->second);
}

void Network::RescheduleAll() {
  if (depth_ > 0)
    dirty_all_ = true;
  else
    AskAllDue();
}

uint64_t Network::DueOf(const PSlot& s) const { return s.due < now_us_ ? now_us_ : s.due; }

void Network::AfterEvent() {
  graveyard_.clear();
  if (requery_ == Requery::kEveryEvent || dirty_all_) {
    AskAllDue();
  } else {
    for (Participant* p : dirty_) {
      auto it = pindex_.find(p);
      if (it != pindex_.end()) AskDue(it->second);
    }
  }
  dirty_.clear();
  dirty_all_ = false;
}

std::optional<uint64_t> Network::NextEventUs() const {
  uint64_t t = kNone;
  if (!arrivals_.empty()) t = arrivals_.front().at_us;
  if (!pheap_.empty()) t = std::min(t, DueOf(pslots_[pheap_.front()]));
  if (t == kNone) return std::nullopt;
  return t;
}

// ---------------------------------------------------------------------------
// Running

bool Network::RunUntil(uint64_t until_us, const std::function<bool()>& stop,
                       uint64_t max_events) {
  if (depth_ > 0) Fail("Run called from inside an event");
  hit_event_limit_ = false;
  AskAllDue();
  dirty_.clear();
  dirty_all_ = false;
  if (stop && stop()) return true;
  const bool to_idle = until_us == kNone;  // RunUntilIdle
  uint64_t ran = 0;
  for (;;) {
    const uint64_t ta = arrivals_.empty() ? kNone : arrivals_.front().at_us;
    const uint64_t tp = pheap_.empty() ? kNone : DueOf(pslots_[pheap_.front()]);
    const uint64_t t = std::min(ta, tp);
    if (t == kNone || t > until_us) {
      if (!to_idle && until_us > now_us_) now_us_ = until_us;
      return false;
    }
    if (ran >= max_events) {
      hit_event_limit_ = true;
      return false;
    }
    now_us_ = t;
    {
      // Left by a throwing receiver or OnDue too, so the network stays usable.
      struct InEvent {
        int& d;
        explicit InEvent(int& x) : d(x) { ++d; }
        ~InEvent() { --d; }
      } in_event(depth_);
      if (ta <= tp) {  // ties: arrivals first
        std::pop_heap(arrivals_.begin(), arrivals_.end(), Later<Arrival>);
        const uint32_t rec = arrivals_.back().rec;
        arrivals_.pop_back();
        Deliver(rec);
      } else {
        Participant* p = pslots_[pheap_.front()].p;
        if (requery_ == Requery::kTouched) dirty_.push_back(p);
        p->OnDue();
      }
    }
    ++ran;
    ++counters_.events;
    AfterEvent();
    if (stop && stop()) return true;
  }
}

bool Network::RunFor(uint64_t us, const std::function<bool()>& stop, uint64_t max_events) {
  const uint64_t until = us >= kNone - now_us_ ? kNone - 1 : now_us_ + us;
  return RunUntil(until, stop, max_events);
}

bool Network::RunUntilIdle(const std::function<bool()>& stop, uint64_t max_events) {
  return RunUntil(kNone, stop, max_events);
}

}  // namespace blockwire::sim

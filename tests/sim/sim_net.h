// The simulated network that the protocol tests run on: an in-memory wire
// between addresses, a fake clock, and a model per directed link (delay,
// jitter, independent and burst loss, duplication, reordering, a serialisation
// rate with a bounded queue).
//
// It knows nothing of the protocol: it moves opaque datagrams between
// `platform::SockAddrIn` addresses and runs a clock. Whatever has deadlines
// (a protocol endpoint) joins the schedule as a `Participant`. Nothing runs
// on its own: RunUntil/RunFor run the events (arrivals and due participants)
// in time order, single-threaded, and the clock jumps from one to the next,
// so two minutes of simulated time cost only what the events cost.
//
// Deterministic: the same seed and the same calls give the same run, byte for
// byte, on every standard library (the randomness is a splitmix64 /
// xoshiro256** of its own, one stream per directed link, so that the traffic
// of one link does not change the draws of another).
//
// Not thread-safe: one thread drives a Network and everything it calls.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace blockwire::sim {

using platform::SockAddrIn;

// What a directed link (from one host to another, by IPv4 address) does to
// the datagrams sent over it. The defaults are a perfect, instant wire.
//
// A datagram goes through, in this order: the queue check (queue_bytes), the
// serialisation (rate_bytes_per_s), the loss (loss, or burst_loss while in
// the burst state), then its delay (delay_us + jitter + reorder); a datagram
// that survives may be duplicated, and the copy draws its own jitter and
// reordering (it took the same serialisation slot).
struct LinkModel {
  uint32_t delay_us = 0;   // fixed one-way delay
  uint32_t jitter_us = 0;  // uniform extra 0..jitter_us (inclusive) per datagram
  double loss = 0;         // independent loss probability (in the good state)
  // Burst loss: a two-state Gilbert-Elliott chain stepped once per datagram.
  // In the good state it enters the bad state with probability burst_enter;
  // in the bad state it leaves with probability burst_leave. While bad a
  // datagram is lost with probability burst_loss instead of `loss`. With
  // burst_loss 1 the mean loss is burst_enter / (burst_enter + burst_leave)
  // and a run of losses lasts 1 / burst_leave datagrams on average.
  // burst_enter 0 turns the chain off.
  double burst_enter = 0, burst_leave = 0.25, burst_loss = 1.0;
  double duplicate = 0;  // chance that a datagram arrives twice (the copy gets its own delay)
  double reorder = 0;    // chance that a datagram is held back reorder_us extra
  uint32_t reorder_us = 0;
  // Serialisation rate of the link; 0: unlimited. The datagrams of a link go
  // out one after another (a FIFO: the link is busy until the previous one
  // has gone), each taking len / rate seconds, kept exact in fractions of a
  // microsecond; the delay is added after it. Only the payload counts.
  uint64_t rate_bytes_per_s = 0;
  // With a rate: a datagram is dropped (counted in dropped_queue) when the
  // bytes still waiting for serialisation (the rest of the one on the wire
  // included) plus its own would exceed queue_bytes. An idle link always
  // takes one. 0: unlimited.
  uint32_t queue_bytes = 0;
};

// An IPv4 address from dotted text and a host-order port ("10.0.0.1", 4000).
// Throws std::invalid_argument on text that is not a dotted quad.
SockAddrIn Addr(const char* dotted, uint16_t port);
// The address of a host in host byte order (0x0A000001 is 10.0.0.1), for
// tests that make many peers.
SockAddrIn AddrOfHost(uint32_t host_order_ip, uint16_t port);
// "10.0.0.1:4000".
std::string AddrText(const SockAddrIn& a);
// Same address and port (family and padding are not compared).
inline bool SameAddr(const SockAddrIn& a, const SockAddrIn& b) {
  return a.addr_be == b.addr_be && a.port_be == b.port_be;
}

// The PRNG of the network, public so that tests draw reproducibly too:
// xoshiro256** seeded through splitmix64.
class Rng {
 public:
  explicit Rng(uint64_t seed = 0) { Seed(seed); }
  void Seed(uint64_t seed);
  uint64_t Next();
  // Uniform in [0, 1), 53 bits.
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  // True with probability p (no draw when p <= 0 or p >= 1).
  bool Chance(double p) { return p <= 0 ? false : p >= 1 ? true : Uniform() < p; }
  // Uniform in 0..n inclusive.
  uint32_t UpTo(uint32_t n) {
    return n == 0 ? 0
                  : static_cast<uint32_t>(((Next() >> 32) * (static_cast<uint64_t>(n) + 1)) >> 32);
  }

 private:
  uint64_t s_[4];
};

class Network {
 public:
  // start_tick: what tick() says at now_us() == 0 (put it near 2^32 to test
  // wrapping).
  explicit Network(uint64_t seed, uint32_t start_tick = 0);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Simulated microseconds since the start. Never goes backwards.
  uint64_t now_us() const { return now_us_; }
  // The 32-bit millisecond tick the protocol reads: start_tick + now_us/1000,
  // wrapping at 2^32.
  uint32_t tick() const { return static_cast<uint32_t>(start_tick_ + now_us_ / 1000); }
  // The first simulated microsecond at which tick() reads `t`, taking t as
  // the nearest tick ahead or behind (a signed 32-bit difference from
  // tick()); now_us() when t is not ahead. For turning a protocol deadline
  // into Participant::NextDueUs.
  uint64_t UsAtTick(uint32_t t) const;

  // Called for each datagram that arrives at a bound address. The bytes are
  // valid only during the call. `to` is the address the datagram was sent
  // to (it differs from the bound one for a wildcard binding). The receiver
  // may Send, Bind, Unbind (itself too), Add and Remove participants.
  using Receiver = std::function<void(const uint8_t* d, uint32_t len, const SockAddrIn& from,
                                      const SockAddrIn& to)>;

  struct Participant;

  // Binds an address and port; false when taken. addr 0.0.0.0 is a wildcard
  // binding: it gets the datagrams to its port whose exact address has no
  // binding. `owner`, when given, is the participant whose deadline an
  // arrival here can change (see SetRequery).
  bool Bind(const SockAddrIn& at, Receiver r, Participant* owner = nullptr);
  // Removes a binding (nothing when there is none). Datagrams in flight to
  // it are counted undeliverable when they arrive. A receiver may unbind
  // itself: it is destroyed after its call returns.
  void Unbind(const SockAddrIn& at);
  bool IsBound(const SockAddrIn& at) const;

  // The model of every link without one of its own (also of links that
  // already carried traffic; their rate and burst state carry on).
  void SetDefaultLink(const LinkModel& m);
  // The model of the directed link between two hosts (network byte order
  // addresses, as in SockAddrIn::addr_be); all ports share it.
  void SetLink(uint32_t from_addr_be, uint32_t to_addr_be, const LinkModel& m);
  // Both directions.
  void SetLinkBoth(uint32_t a_addr_be, uint32_t b_addr_be, const LinkModel& m) {
    SetLink(a_addr_be, b_addr_be, m);
    SetLink(b_addr_be, a_addr_be, m);
  }
  // Back to the default model.
  void ClearLink(uint32_t from_addr_be, uint32_t to_addr_be);
  const LinkModel& LinkOf(uint32_t from_addr_be, uint32_t to_addr_be) const;

  // Sends a datagram at now_us(): the bytes are copied, the tap sees them,
  // the link model decides its fate. Never delivered inside the call, even
  // with no delay: arrivals are events (a zero-delay one runs next, at the
  // same microsecond). `from` need not be bound. To an address that is not
  // bound when the datagram arrives: counted undeliverable and dropped.
  void Send(const SockAddrIn& from, const SockAddrIn& to, const uint8_t* d, uint32_t len);
  void Send(const SockAddrIn& from, const SockAddrIn& to, const std::vector<uint8_t>& d) {
    Send(from, to, d.data(), static_cast<uint32_t>(d.size()));
  }

  // Sees each datagram as it is sent, before the link model; may change its
  // bytes (and length); returning false drops it (counted tapped_out). An
  // empty function removes the tap. The tap may not Send.
  using Tap = std::function<bool(std::vector<uint8_t>& d, const SockAddrIn& from,
                                 const SockAddrIn& to)>;
  void SetTap(Tap tap);

  // Something with deadlines (a protocol endpoint). NextDueUs: absolute
  // simulated microseconds of its next deadline, nullopt when it has none; a
  // time in the past means now. OnDue: called when the clock reaches it; it
  // may Send, Bind, Unbind, Add, Remove (itself too). NextDueUs must only
  // answer.
  struct Participant {
    virtual ~Participant() = default;
    virtual std::optional<uint64_t> NextDueUs() = 0;
    virtual void OnDue() = 0;
  };
  // Adds to the schedule (its deadline is asked at once); adding twice does
  // nothing. The participant must outlive its membership.
  void Add(Participant* p);
  // Takes it off the schedule and off the owner fields of the bindings.
  void Remove(Participant* p);

  // When the scheduler asks participants for their deadlines.
  enum class Requery {
    // After every event, every participant: always right, and costs one
    // NextDueUs per participant per event. The default.
    kEveryEvent,
    // After an event only the participants it touched: the one whose OnDue
    // ran and the owner of the binding a datagram arrived at (Bind's owner;
    // a binding without one touches nobody). Anything else that changes a
    // participant's deadline (a receiver without an owner, a test calling
    // into it, one participant calling another) must call Reschedule. For
    // many participants: an event costs O(log participants).
    kTouched,
  };
  void SetRequery(Requery r) { requery_ = r; }
  // Asks p for its deadline again (after the current event when called from
  // inside one).
  void Reschedule(Participant* p);
  // Asks every participant (after the current event when called from inside
  // one). Every RunUntil starts with it.
  void RescheduleAll();

  // Runs arrivals and due participants in time order until the clock
  // reaches until_us (events at until_us itself run), or `stop` returns true
  // (checked before the first event and after each event), or max_events
  // ran. Ties run in a fixed order: arrivals before due participants,
  // arrivals in the order they were sent, participants in the order they
  // were added. Returns true when stop() became true; the clock then stays
  // at the time of the last event. When it ran out of events before
  // until_us the clock ends at until_us. When max_events ran it returns
  // false with hit_event_limit() true and the clock at the last event (a
  // participant that keeps saying it is due now ends that way).
  // until_us == UINT64_MAX is RunUntilIdle. Not to be called from inside an
  // event (a receiver, OnDue, the tap): that aborts.
  bool RunUntil(uint64_t until_us, const std::function<bool()>& stop = {},
                uint64_t max_events = kDefaultMaxEvents);
  // RunUntil(now_us() + us).
  bool RunFor(uint64_t us, const std::function<bool()>& stop = {},
              uint64_t max_events = kDefaultMaxEvents);
  // Runs until nothing is left to do (no datagram in flight, no participant
  // with a deadline), stop() or max_events; the clock stays at the last
  // event.
  bool RunUntilIdle(const std::function<bool()>& stop = {},
                    uint64_t max_events = kDefaultMaxEvents);
  static constexpr uint64_t kDefaultMaxEvents = 50'000'000;
  // Whether the last Run call ended at max_events.
  bool hit_event_limit() const { return hit_event_limit_; }
  // The time of the next event, nullopt when there is none.
  std::optional<uint64_t> NextEventUs() const;

  // Every datagram that was sent, plus every copy, ends in exactly one of
  // delivered, lost, dropped_queue, undeliverable, tapped_out, or is still
  // in flight: sent + duplicated == delivered + lost + dropped_queue +
  // undeliverable + tapped_out + in_flight().
  struct Counters {
    uint64_t sent = 0;           // Send calls
    uint64_t delivered = 0;      // handed to a receiver (copies included)
    uint64_t lost = 0;           // lost on a link (independent or burst loss)
    uint64_t duplicated = 0;     // extra copies made
    uint64_t dropped_queue = 0;  // refused by a full link queue
    uint64_t undeliverable = 0;  // arrived at an address nobody had bound
    uint64_t tapped_out = 0;     // dropped by the tap
    uint64_t events = 0;         // events run (arrivals and OnDue calls)
  };
  const Counters& counters() const { return counters_; }
  // Datagrams (and copies) in flight.
  uint64_t in_flight() const { return arrivals_.size(); }

 private:
  struct Record {
    SockAddrIn from, to;
    std::vector<uint8_t> data;
  };
  struct Arrival {
    uint64_t at_us;
    uint64_t seq;
    uint32_t rec;
  };
  struct Link {
    LinkModel model;
    bool custom = false;
    bool bad = false;             // Gilbert-Elliott state
    uint64_t busy_until_us = 0;   // serialisation FIFO: free from busy_until_us + frac/rate
    uint64_t busy_frac = 0;       // fraction of a microsecond, in units of 1/rate
    Rng rng;
  };
  struct Binding {
    std::unique_ptr<Receiver> fn;
    Participant* owner = nullptr;
  };
  struct PSlot {
    Participant* p = nullptr;  // null: free slot
    uint64_t due = kNone;      // kNone: no deadline
    uint64_t order = 0;        // Add order, for ties
    uint32_t heap_pos = kNoPos;
  };
  static constexpr uint64_t kNone = UINT64_MAX;
  static constexpr uint32_t kNoPos = UINT32_MAX;

  static uint64_t AddrKey(const SockAddrIn& a) {
    return (static_cast<uint64_t>(a.addr_be) << 16) | a.port_be;
  }
  static uint64_t LinkKey(uint32_t from_be, uint32_t to_be) {
    return (static_cast<uint64_t>(from_be) << 32) | to_be;
  }
  Link& LinkFor(uint32_t from_be, uint32_t to_be);
  uint32_t TakeRecord();
  void FreeRecord(uint32_t i) { free_recs_.push_back(i); }
  void PushArrival(uint64_t at_us, uint32_t rec);
  void Deliver(uint32_t rec);
  uint64_t DueOf(const PSlot& s) const;

  // The participants' heap, keyed by (due, order), holding slot indices.
  bool PLess(uint32_t a, uint32_t b) const;
  void PSiftUp(uint32_t pos);
  void PSiftDown(uint32_t pos);
  void PUpdate(uint32_t slot, uint64_t due);
  void PRemove(uint32_t slot);
  void AskDue(uint32_t slot);
  void AskAllDue();
  void AfterEvent();

  uint64_t seed_;
  uint32_t start_tick_;
  uint64_t now_us_ = 0;
  uint64_t seq_ = 0;
  Counters counters_;

  std::deque<Record> recs_;  // deque: stable while a receiver or tap holds one
  std::vector<uint32_t> free_recs_;
  std::vector<Arrival> arrivals_;  // binary min-heap on (at_us, seq)

  LinkModel default_link_;
  std::unordered_map<uint64_t, Link> links_;
  uint64_t last_link_key_ = 0;
  Link* last_link_ = nullptr;  // cache of the last lookup (map nodes are stable)

  std::unordered_map<uint64_t, Binding> bindings_;
  std::vector<std::unique_ptr<Receiver>> graveyard_;  // unbound during their call
  Tap tap_;
  bool in_tap_ = false;

  std::vector<PSlot> pslots_;
  std::vector<uint32_t> free_pslots_;
  std::unordered_map<Participant*, uint32_t> pindex_;
  std::vector<uint32_t> pheap_;
  uint64_t porder_ = 0;
  Requery requery_ = Requery::kEveryEvent;
  int depth_ = 0;  // > 0 while an event (or a Run) is running
  bool dirty_all_ = false;
  std::vector<Participant*> dirty_;
  bool hit_event_limit_ = false;
};

}  // namespace blockwire::sim

// The counters of one side: what it sent and received, what it dropped and
// why, and how full its queues are. Every layer adds to them on its own
// thread with relaxed atomics (no lock, no ordering: a reader takes a
// snapshot that is only roughly consistent, which is all counters need).
//
// The counts the loop adds to most lie in
// cache lines of their own, so that the two threads do not pull one line to
// and fro at every datagram.
#pragma once

#include <atomic>
#include <cstdint>

namespace blockwire {

using Counter = std::atomic<uint64_t>;

inline void Bump(Counter& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
inline void Drop(Counter& c, uint64_t n = 1) { c.fetch_sub(n, std::memory_order_relaxed); }
inline uint64_t Read(const Counter& c) { return c.load(std::memory_order_relaxed); }

struct Stats {
  // Mostly the send path's.
  alignas(64) Counter datagrams_sent{0};
  Counter bytes_sent{0};
  Counter packets_resent{0};
  Counter receipts_sent{0};
  Counter progress_sent{0};
  Counter sends_timed_out{0};
  // Mostly the receive path's.
  alignas(64) Counter datagrams_received{0};
  Counter bytes_received{0};
  Counter receipts_received{0};
  Counter progress_received{0};
  Counter assemblies_timed_out{0};
  Counter dropped_malformed{0};
  Counter dropped_sender{0};
  Counter dropped_unknown_peer{0};
  Counter dropped_bad_index{0};
  Counter dropped_over_bound{0};
  // The state now: entries in each queue, peer records, bound ports.
  alignas(64) Counter send_queue{0};
  Counter receive_queue{0};
  Counter assembly_queue{0};
  Counter peers{0};
  std::atomic<uint16_t> first_port{0};
  std::atomic<uint16_t> last_port{0};
  std::atomic<uint16_t> port_count{0};

  // The bound ports; all 0 once the pool closed.
  void SetPorts(uint16_t first, uint16_t last, uint16_t count) {
    first_port.store(first, std::memory_order_relaxed);
    last_port.store(last, std::memory_order_relaxed);
    port_count.store(count, std::memory_order_relaxed);
  }
};

}  // namespace blockwire

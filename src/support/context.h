// The few words of state that every layer of one side reads: the stage word
// that orders starts and stops, the role, the protocol's time constants, the
// tick source, the log, the directory of Net.ini and the log file, and the
// resolver thread that looks up the side's host names.
//
// One Context per Node; every layer gets it by reference when it is built.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "support/locked_list.h"
#include "support/log.h"
#include "support/protocol_constants.h"
#include "support/resolver.h"
#include "support/stats.h"

namespace blockwire {

// Every time constant of the protocol. Tests shrink them; the defaults are
// what peers expect.
constexpr uint32_t kBlockTimeoutMs = 120000;
// The least BlockTimeout of Net.ini: a server reports progress about once a
// second, so a give-up time must outlast two of its intervals and the way
// of the report; one of a second or two would end exchanges that are alive.
constexpr uint32_t kLeastBlockTimeoutMs = 3000;

struct Timings {
  uint32_t lock_wait_ms = 500;
  uint32_t send_period_ms = 5000;
  uint32_t block_timeout_ms = kBlockTimeoutMs;
  uint32_t recv_wait_ms = 500;
  uint32_t delivery_wait_ms = 500;
  uint32_t progress_interval_ms = 1000;
  uint32_t thread_start_wait_ms = 6000;
};

// Optional Net.ini settings for paths with delay and loss. Absent, the
// protocol's pacing holds; both sides choose their own.
struct PacingSettings {
  // SendWindow: packets of one block in flight at most (kBurst..1024).
  uint16_t send_window = kBurst;
  // FastResend: resend times from the measured round trip, and packets a
  // report shows missing sent again before new ones.
  bool fast_resend = false;

  // Either key turns on the congestion window.
  bool windowed() const { return send_window > kBurst || fast_resend; }
};
constexpr uint16_t kMaxSendWindow = 1024;

// Optional Net.ini limits on what senders may make this side hold.
struct ReceiveLimits {
  // MaxAssemblyMiB: the bytes that the blocks one peer has under assembly
  // may claim together (1..65536 MiB, default 256). A header may claim any
  // size, and the claim is reserved when its first packet arrives.
  uint32_t max_assembly_mib = 256;

  uint64_t max_assembly_bytes() const { return uint64_t{max_assembly_mib} << 20; }
};
constexpr uint32_t kMaxAssemblyMiB = 65536;

// Optional Net.ini setting of the side's I/O loop, off when absent.
struct LoopSettings {
  // BusyPollUs: after a turn that had traffic the loop looks at its sockets
  // without sleeping for up to this many microseconds (0..10000) before it
  // waits: a datagram that comes meanwhile is read without the wake-up of a
  // sleeping thread, at the cost of a core kept busy that long.
  uint32_t busy_poll_us = 0;
};
constexpr uint32_t kMaxBusyPollUs = 10000;

// The millisecond tick. A side driven by a real loop reads the platform's
// tick (with an offset that tests set to cross the 32-bit wrap on purpose);
// a side driven by a simulated network is given its time: once pinned, Now()
// is what the driver last said, and nothing inside reads a clock.
class TickSource {
 public:
  uint32_t Now() const {
    if (pinned_.load(std::memory_order_relaxed)) return at_.load(std::memory_order_relaxed);
    return platform::TickCount() + offset_.load(std::memory_order_relaxed);
  }
  void SetOffset(uint32_t o) { offset_.store(o, std::memory_order_relaxed); }
  // Makes Now() return about `target` from here on.
  void AimAt(uint32_t target) {
    if (pinned_.load(std::memory_order_relaxed))
      Pin(target);
    else
      SetOffset(target - platform::TickCount());
  }
  // From here on Now() is `now`, until the next Pin.
  void Pin(uint32_t now) {
    at_.store(now, std::memory_order_relaxed);
    pinned_.store(true, std::memory_order_relaxed);
  }
  bool pinned() const { return pinned_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> offset_{0};
  std::atomic<uint32_t> at_{0};
  std::atomic<bool> pinned_{false};
};

// The stages of a side, in order. Each layer's start and stop checks the
// stage it expects and moves it on, so that a step out of turn fails rather
// than racing; the threads read it to know whether traffic may flow.
enum Stage : uint16_t {
  kStageDown = 0,
  kStagePoolOpen = 1,
  kStageSendQueue = 2,     // the send queue and its thread exist
  kStageReceiveQueues = 3,  // the assembly and receive queues exist
  kStageTraffic = 4,        // datagrams flow: a server's delivery thread exists,
                            // a client is registering
  kStageRunning = 5,        // serving, or registered: requests are delivered
  kStageUnregistering = 9,  // a client's unregistration is under way
  kStageStopDelivery = 10,
  kStageStopReceive = 20,
  kStageStopSend = 21,
};

// Traffic flows, so the send walk sends and expires.
inline bool SendsAt(uint16_t stage) {
  return stage >= kStageTraffic && stage <= kStageUnregistering;
}
// The receive path takes datagrams (until it is being stopped).
inline bool ReceivesAt(uint16_t stage) {
  return stage >= kStageTraffic && stage < kStageStopReceive;
}

struct Context {
  Log log;
  Stats stats;
  Timings timings;
  PacingSettings pacing;
  ReceiveLimits limits;
  LoopSettings loop;
  // The last start took block_timeout_ms from Net.ini (BlockTimeout): a start
  // without the key puts the default back, where a test's own value stays.
  bool block_timeout_from_ini = false;
  TickSource ticks;
  // A Stage; tests set in-between values to hold a side still.
  std::atomic<uint16_t> run_stage{kStageDown};
  // 'S' while a server runs (Node::RunServer to Node::CloseServer), 'C'
  // otherwise.
  std::atomic<char> net_mode{'C'};
  // Where Net.ini and the log live; empty for the current directory.
  std::string dir;
  // The side's state is the loop's, the delivery's and the host threads'
  // in turn: each holds this while it works on the queues and tables, and
  // never while it waits (for the sockets, a name, an answer or the host).
  // It is the queues' and the peer table's only lock (OwnerLock): their
  // operations take it again, at no cost, under it.
  OwnerLock engine;
  // Host names are looked up on its thread (endpoint/socket_pool.h SockAddr);
  // the pool's close stops it and its open takes names again.
  Resolver resolver;

  uint32_t Now() const { return ticks.Now(); }
  uint16_t stage() const { return run_stage.load(std::memory_order_acquire); }
  void set_stage(uint16_t s) { run_stage.store(s, std::memory_order_release); }
  bool server() const { return net_mode.load(std::memory_order_relaxed) == 'S'; }
  std::string PathOf(const char* name) const {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
  }
};

}  // namespace blockwire

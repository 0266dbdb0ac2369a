// The side's I/O loop: the one thread that reads the pool's sockets and
// does the side's timed work. It waits on all sockets and on a wake until
// the side's next deadline, takes what arrived in batches, hands each
// datagram to the side, asks it for its timed work, and sends what the side
// sent meanwhile in batches of its own. The side's state is held
// (Context::engine) while it works on it, never while it waits.
//
// It is also the side's DatagramSink: datagrams sent on the loop thread
// wait in its batch until the turn ends; a host thread's (a first pass
// given from an answer or a request) go out at once on that thread, so that
// no wake-up of the loop stands in their way. A socket whose send buffer is
// full for the moment (would block) does not lose them: they wait for the
// loop's next turns, which come soon while any wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "endpoint/socket_pool.h"
#include "platform/platform.h"
#include "support/context.h"
#include "support/worker_thread.h"
#include "transport/packet_sender.h"

namespace blockwire {

class IoLoop : public DatagramSink {
 public:
  // What the loop drives; both are called with the side's state held.
  class Driven {
   public:
    virtual ~Driven() = default;
    // One datagram of n bytes as a socket gave it (n may exceed the buffer:
    // such a datagram was cut, and is too long for the protocol anyway).
    virtual void OnDatagram(const uint8_t* d, int n, const platform::SockAddrIn& from) = 0;
    // The timed work due at `now`; milliseconds until more of it is due.
    virtual uint32_t OnTime(uint32_t now) = 0;
    // Around each turn: Begin with the state held, before the turn's work;
    // End once the state was let go.
    virtual void BeginTurn() {}
    virtual void EndTurn() {}
  };

  IoLoop(Context& ctx, SocketPool& pool, Driven& side) : ctx_(ctx), pool_(pool), side_(side) {}
  ~IoLoop() override { Stop(); }
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // Starts the thread over the open pool. 1, or -1 ("CreateRecvThr").
  int Start();
  // Ends the thread after its turn and sends what its batch holds. 1, or -1
  // ("TerminateRecvThr") when the thread could not be waited for. Nothing
  // for a loop that never started.
  int Stop();
  // Ends the loop's wait at once, from any thread (a walk is due sooner
  // than it planned).
  void Wake();
  bool OnThisThread() const {
    const uint32_t id = thread_id_.load(std::memory_order_relaxed);
    return id != 0 && id == platform::CurrentThreadId();
  }
  bool running() const { return poller_.load() != nullptr; }

  int SendDatagram(uint16_t socket, const uint8_t* d, uint32_t len,
                   const platform::SockAddrIn& to) override;
  void SendHeld(uint16_t socket, const uint8_t* d, uint32_t len,
                const platform::SockAddrIn& to) override;

  // Datagrams taken from a socket at once, and datagrams sent in one call.
  static constexpr uint32_t kBatch = 32;
  // Batches read from one socket in one turn at most, so that a flood on one
  // socket leaves the others and the timed work their turn.
  static constexpr uint32_t kBatchesPerTurn = 8;

 private:
  static void ThreadMain(void* self);
  void Run();
  // One turn's reading of the ready sockets, the side's state held.
  void ReadReady(const uint16_t* ready, uint32_t count);
  // BusyPollUs: looks at the sockets without sleeping for up to that long
  // (and not past wait_ms); true when something is ready or the loop was
  // woken, with ready and woken as poll_wait leaves them.
  bool BusyPoll(uint32_t wait_ms, uint32_t& ready, bool& woken);
  // Sends what the batch holds (on the loop thread); what a full socket
  // would not take stays for the next turn.
  void Flush();
  // A host thread's datagram, now: one a full socket would not take goes to
  // the loop. Bytes taken, or -1 with the socket error set.
  int SendFromHost(uint16_t socket, const uint8_t* d, uint32_t len,
                   const platform::SockAddrIn& to);

  Context& ctx_;
  SocketPool& pool_;
  Driven& side_;
  // Read by Wake on any thread; closed only once the thread has ended, with
  // the side's state held (the callers of Wake hold it too).
  std::atomic<platform::Poller*> poller_{nullptr};
  WorkerThread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> thread_id_{0};
  // The loop thread's own: the receive slots and their buffers, the batch.
  std::vector<platform::RecvSlot> slots_;
  std::unique_ptr<uint8_t[]> buffers_;
  std::vector<uint16_t> ready_;
  DatagramBatch out_;
  std::vector<platform::SendSlot> send_slots_;
  // Turns in a row in which a socket would take nothing; past kFullTurns
  // what waits is given up (logged), as a send that failed.
  uint32_t full_turns_ = 0;
  static constexpr uint32_t kFullTurns = 200;
  // A host thread's datagrams that a full socket would not take, for the
  // loop's next turn.
  std::mutex later_m_;
  DatagramBatch later_;
  std::atomic<bool> later_waiting_{false};
};

}  // namespace blockwire

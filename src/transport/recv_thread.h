// The socket receive thread, the only reader of the sockets: it waits on the
// sockets' read events, reads one datagram per wake-up, works out its peer
// and block and routes it. A block of one datagram is acknowledged and
// dispatched at once; a packet of a larger one goes to the assembly queue.
// Requests and replies go to the receive queue, reports to the send side.
// After a quiet wait it walks the assembly queue for stalled blocks.
//
// Everything that arrives may be anything, and is checked before it is
// used: the header must be whole, a one-datagram block must hold the bytes
// its Size claims, the kind must be one this side receives (a server takes no
// replies or progress reports, a client no requests), and a datagram that
// names a peer must come from that peer's address (and, for a peer that
// described its ports, from one of them). What fails is dropped unanswered.
//
// A completed block is never dropped once acknowledged: when the receive
// queue cannot take it at once it waits in this thread's hand-over list and
// is queued, in arrival order, at the next wake-up that gets the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "endpoint/socket_pool.h"
#include "peers/peer_table.h"
#include "support/context.h"
#include "support/worker_thread.h"
#include "transport/assembly.h"
#include "transport/datagram.h"
#include "transport/intake.h"
#include "transport/recv_queue.h"
#include "transport/reports.h"
#include "transport/send_queue.h"

namespace blockwire {

constexpr uint32_t kReceiveBuffer = 4096;

class ReceiveThread : public BlockDispatcher {
 public:
  ReceiveThread(Context& ctx, SocketPool& pool, PeerTable& peers, SendQueue& send,
                SendReports& reports, RecvQueue& recv, AssemblyQueue& assembly);
  ~ReceiveThread() override;
  ReceiveThread(const ReceiveThread&) = delete;
  ReceiveThread& operator=(const ReceiveThread&) = delete;

  // Stage (<= send thread) -> receive thread: the assembly and receive
  // queues, "evReceive", the thread. 1, or -1 ("CreateRecvThr").
  int Start();
  // Stage (<= stop delivery) -> stop receive: stops the thread, destroys
  // both queues. 1, or -1 ("TerminateRecvThr").
  int Stop();

  // What a peer that has not registered may send in a request (the
  // connection layer knows its messages), and the shortest such message;
  // without a rule, nothing. Only a datagram that could start such a message
  // opens a provisional peer (intake.h).
  void SetStrangerRule(StrangerRule rule, uint32_t shortest = 1) {
    stranger_rule_ = rule;
    stranger_shortest_ = shortest;
  }

  // One datagram as read from a socket (the thread calls it; tests too).
  void ParseDatagram(const uint8_t* d, uint32_t len, const platform::SockAddrIn& from);

  void DispatchBlock(char kind, uint8_t*& data, uint32_t size, uint16_t peer_id, uint16_t block_no,
                     uint16_t ref_block_no, char reg_mark) override;
  void QueueFailure(uint32_t key, int32_t code) override;

  // Completed blocks waiting for the receive queue's lock.
  size_t pending() const { return handover_size_.load(); }

 private:
  struct Pending {
    uint8_t* data;
    uint32_t size;
    int32_t id1;
    uint32_t id2;
    bool request;
  };
  // A new sender's provisional peer: its id, or 0 when the table refused it.
  uint16_t OpenProvisional(const platform::SockAddrIn& from);
  void RouteDatagram(const uint8_t* d, uint32_t len, DatagramHeader& h,
                     const platform::SockAddrIn& from, bool check_sender);
  // bytes: the block; data: the same bytes when the caller hands them over
  // (malloc'd), else null.
  void Dispatch(char kind, const uint8_t* bytes, uint8_t*& data, uint32_t size, uint16_t peer_id,
                uint16_t block_no, uint16_t ref_block_no, char reg_mark);
  void Deliver(uint8_t*& owned, const uint8_t* bytes, uint32_t size, int32_t id1, uint32_t id2,
               bool request);
  void FlushHandOver();
  // The sweep of idle provisional peers; false when it could not look now.
  bool DropProvisional(uint32_t now);
  void Malformed();
  // Takes one datagram off the socket and routes it; false when none waited.
  bool ReceiveFrom(platform::SocketHandle s, uint8_t* buf);
  // Once a socket was signalled: takes what waits on every socket, up to
  // kDrainAtOnce from each in turn, and goes on watching them for kWatchUs
  // without sleeping (again after each datagram), for kWatchMs or
  // kWatchAtMost datagrams at most.
  void ReceiveWhileComing(uint8_t* buf);
  static constexpr uint32_t kDrainAtOnce = 16;
  static constexpr uint32_t kWatchUs = 50;
  static constexpr uint32_t kWatchMs = 2;
  static constexpr uint32_t kWatchAtMost = 512;
  // The datagram names a peer this side knows and, where it must, comes
  // from that peer's address and ports; else it is counted as dropped.
  bool Known(const TNetPeer* peer, bool check_sender, const platform::SockAddrIn& from);
  static void ThreadMain(void* self);
  void Run();

  Context& ctx_;
  SocketPool& pool_;
  PeerTable& peers_;
  SendQueue& send_;
  SendReports& reports_;
  RecvQueue& recv_;
  AssemblyQueue& assembly_;
  WorkerThread thread_;
  std::atomic<uint8_t> stop_{0};
  std::unique_ptr<uint8_t[]> buffer_;
  std::deque<Pending> handover_;
  std::atomic<size_t> handover_size_{0};
  uint32_t last_cleanup_ = 0;
  StrangerRule stranger_rule_ = nullptr;
  uint32_t stranger_shortest_ = 1;
  std::vector<uint16_t> claimed_;  // OpenProvisional's, kept for its capacity
};

}  // namespace blockwire

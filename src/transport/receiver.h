// The receive path: each datagram the side's loop read (OnRead) is parsed,
// its peer and block worked out, and routed. A block of one datagram is
// acknowledged and dispatched at once; a packet of a larger one goes to the
// assembly queue. Requests and replies go to the receive queue, reports to
// the send side. Its timed work (OnTime) walks the assembly queue for
// stalled blocks once the sockets were quiet for a while, and sweeps idle
// provisional peers.
//
// Everything that arrives may be anything, and is checked before it is
// used: the header must be whole, a one-datagram block must hold the bytes
// its Size claims, the kind must be one this side receives (a server takes no
// replies or progress reports, a client no requests), and a datagram that
// names a peer must come from that peer's address (and, for a peer that
// described its ports, from one of them). What fails is dropped unanswered.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "endpoint/socket_pool.h"
#include "peers/peer_table.h"
#include "support/context.h"
#include "transport/assembly.h"
#include "transport/datagram.h"
#include "transport/intake.h"
#include "transport/recv_queue.h"
#include "transport/reports.h"
#include "transport/send_queue.h"

namespace blockwire {

// What the loop reads a datagram into: a datagram longer than any the
// protocol sends still shows its length.
constexpr uint32_t kReceiveBuffer = 4096;

class Receiver : public BlockDispatcher {
 public:
  Receiver(Context& ctx, PeerTable& peers, SendQueue& send,
                ReportIntake& reports, RecvQueue& recv, AssemblyQueue& assembly);
  ~Receiver() override;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Stage (<= send queue) -> receive queues: the assembly and receive
  // queues, "evReceive". 1, or -1 ("CreateRecvThr").
  int Start();
  // Stage (<= stop delivery) -> stop receive: destroys both queues, once
  // the loop that read the sockets has ended. 1, or -1 ("TerminateRecvThr").
  int Stop();

  // One datagram of n bytes as a socket gave it (n may pass the buffer's
  // size: too long, it is dropped), the side's state held.
  void OnRead(const uint8_t* d, int n, const platform::SockAddrIn& from);
  // The receive side's timed work at `now`, the side's state held: blocks
  // waiting for the receive queue offered again, a burst of limited log
  // entries counted, stalled assemblies given up after a quiet interval,
  // idle provisional peers swept. Milliseconds until more of it is due.
  uint32_t OnTime(uint32_t now);
  // A datagram arrived (the stalled-block walk waits for a quiet interval).
  void Heard(uint32_t now) { last_heard_ = now; }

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


 private:
  // A new sender's provisional peer: its id, or 0 when the table refused it.
  uint16_t OpenProvisional(const platform::SockAddrIn& from);
  void RouteDatagram(const uint8_t* d, uint32_t len, DatagramHeader& h,
                     const platform::SockAddrIn& from, bool check_sender);
  // bytes: the block; data: the same bytes when the caller hands them over
  // (malloc'd), else null.
  void Dispatch(char kind, const uint8_t* bytes, uint8_t*& data, uint32_t size, uint16_t peer_id,
                uint16_t block_no, uint16_t ref_block_no, char reg_mark);
  // kind: kKindRequest, kKindReply, or 0 for a failure entry.
  void Deliver(uint8_t*& owned, const uint8_t* bytes, uint32_t size, int32_t id1, uint32_t id2,
               char kind);
  // The sweep of idle provisional peers; false when it could not look now.
  bool DropProvisional(uint32_t now);
  void Malformed();
  // The datagram names a peer this side knows and, where it must, comes
  // from that peer's address and ports; else it is counted as dropped.
  bool Known(const TNetPeer* peer, bool check_sender, const platform::SockAddrIn& from);

  Context& ctx_;
  PeerTable& peers_;
  SendQueue& send_;
  ReportIntake& reports_;
  RecvQueue& recv_;
  AssemblyQueue& assembly_;
  bool started_ = false;
  uint32_t last_cleanup_ = 0;
  uint32_t last_heard_ = 0;
  uint32_t last_walk_ = 0;
  StrangerRule stranger_rule_ = nullptr;
  uint32_t stranger_shortest_ = 1;
  std::vector<uint16_t> claimed_;  // OpenProvisional's, kept for its capacity
};

}  // namespace blockwire

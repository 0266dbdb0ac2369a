// Reports at the sending side: what the peer says about the blocks this
// side sent. Receipt reports confirm packets and bring the next burst at
// once; a request confirmed in full keeps waiting for its reply without its
// data; progress reports keep a waiting request alive; the first datagram of
// a reply takes its request off the queue, so each request yields at most
// one reply. Runs on the receive path; every operation takes the
// send queue's lock (and under it, at most, the peer list's).
#pragma once

#include <cstdint>
#include <vector>

#include "peers/peer_table.h"
#include "support/context.h"
#include "transport/send_queue.h"

namespace blockwire {

// The decisions, as plain functions of an entry of the send queue, the
// report and `now`; ReportIntake takes the lock, asks them and carries out
// the answer.
enum class ReportOutcome {
  kIgnored,       // not a report this entry takes
  kAlive,         // the entry lives on; nothing more to send
  kMore,          // packets are still missing: the entry is due a pass now
  kAllDelivered,  // every packet arrived: see WhenAllDelivered
};
// A receipt report ("O", or runs of received packets) on a request or
// reply: confirms packets (the window learns which, through `confirmed`, a
// buffer reused across calls) and refreshes the entry.
ReportOutcome ApplyReceipt(TBlockRec& e, const uint8_t* report, uint32_t size, uint32_t now,
                           std::vector<uint32_t>& confirmed);
// A progress report: the server holds the request whole and works on it.
ReportOutcome ApplyProgress(TBlockRec& e, uint32_t now);

enum class Delivered {
  kRemoveEntry,         // a reply to a registered peer: done
  kRemoveEntryAndPeer,  // a reply to a peer that exists only for this exchange
  kReleaseData,         // a request: waits for its reply without its data
};
Delivered WhenAllDelivered(const TBlockRec& e);

class ReportIntake {
 public:
  ReportIntake(Context& ctx, PeerTable& peers, SendQueue& send)
      : ctx_(ctx), peers_(peers), send_(send) {}

  // 1 when the entry's next packets went or a walk was asked for, -1 otherwise.
  int OnReceiptReport(const uint8_t* report, uint32_t size, uint16_t peer_id, uint16_t ref);
  void OnProgressReport(const uint8_t* report, uint32_t size, uint16_t peer_id, uint16_t ref);
  // Takes the request ('Q' only) that a reply answers off the queue; 1 or -1.
  int TakeRequestForReply(uint16_t peer_id, uint16_t ref);
  // A packet that refers to the entry came: it is alive.
  void TouchSentBlock(uint16_t peer_id, uint16_t ref);

  // Lock held by the caller.
  int ApplyReceiptReport(const uint8_t* report, uint32_t size, TMonoNode<TBlockRec>* node,
                         TMonoNode<TBlockRec>* prev);

 private:
  bool Lock();
  void Unlock() { UnlockList(send_.list()); }
  TMonoNode<TBlockRec>* Find(uint32_t key, TMonoNode<TBlockRec>** prev);
  // Carries out WhenAllDelivered (lock held).
  void AllDelivered(TMonoNode<TBlockRec>* node, TMonoNode<TBlockRec>* prev);

  Context& ctx_;
  PeerTable& peers_;
  SendQueue& send_;
  // Packets a report confirmed, for the window; reused across reports (only
  // the receive path applies them).
  std::vector<uint32_t> confirmed_;
};

}  // namespace blockwire

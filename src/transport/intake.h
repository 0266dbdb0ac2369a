// The decisions of the receive path about one arriving datagram, as plain
// functions of its header, its length and what this side knows of the
// sender; the socket receive thread (recv_thread.h) looks the peer up,
// asks these and carries out the answer.
#pragma once

#include <cstdint>

#include "peers/peer_table.h"
#include "platform/platform.h"
#include "transport/datagram.h"

namespace blockwire {

// Each side receives only the kinds its peer sends it: a server takes no
// replies or progress reports, a client no requests.
inline bool ReceivesKind(char kind, bool server) {
  return server ? kind != kKindReply && kind != kKindProgress : kind != kKindRequest;
}

// Only a request may make a server open a provisional peer for an unknown
// address, so that strays cannot grow the table.
inline bool OpensProvisionalPeer(char kind) { return kind == kKindRequest; }

// Whether the datagram's address must match the peer it names. A server
// found an unnamed sender by its address already; a client's provisional
// record of the server accepts the server's address on any port, since the
// server answers a registration from any of its sockets.
inline bool ChecksSender(bool named, bool server) { return named || !server; }

// True when a datagram from `from` may speak for `peer`: its address, and
// for a peer that described its ports, one of them. A peer whose address
// did not resolve (0.0.0.0) speaks for no one.
bool SenderMatches(const TNetPeer& peer, const platform::SockAddrIn& from);

enum class Shape {
  kMalformed,  // a one-datagram block without the bytes it claims
  kSingle,     // a whole block in one datagram: acknowledged and dispatched at once
  kPacket,     // one packet of a larger block: goes to the assembly queue
};
Shape ShapeOf(const DatagramHeader& h, uint32_t len);

// What a complete block asks for.
enum class BlockAction { kDrop, kDeliverReply, kDeliverRequest, kApplyReceipt, kApplyProgress };
// `registered`: the sender's peer is registered; `admitted`: the block is
// what a sender that has not registered may send (a registration).
BlockAction ActionFor(char kind, bool registered, bool admitted);

}  // namespace blockwire

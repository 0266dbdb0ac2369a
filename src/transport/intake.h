// The decisions of the receive path about one arriving datagram, as plain
// functions of its header, its length and what this side knows of the
// sender; the receive path (receiver.h) looks the peer up,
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

// What the connection layer lets a peer that has not registered send, judged
// from a message's first `size` bytes (all of them, or those of its first
// packet): only a registration.
using StrangerRule = bool (*)(const uint8_t* block, uint32_t size);

// Whether a datagram from an address the server does not know may open a
// provisional peer for it: only one that could start a registration, so that
// strays cannot grow the table. That is a request whose Size is at least
// `shortest` (the shortest registration) and, for a whole block, whose
// message passes the rule; for a packet of a larger block, an index within
// its packet count, the payload that packet carries and, for packet 0, a
// payload that passes the rule.
// d, len: the whole datagram, its header parsed into h.
bool OpensProvisionalPeer(const DatagramHeader& h, const uint8_t* d, uint32_t len,
                          StrangerRule admits, uint32_t shortest);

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

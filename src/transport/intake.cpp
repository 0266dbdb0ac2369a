/*
 * Judges incoming datagrams without changing any state: whether the sender fits a peer, whether
 * the datagram is a whole block or one packet of it, whether a stranger may open a provisional
 * peer, and what a block's kind leads to.
 */
#include "transport/intake.h"

namespace blockwire {

bool SenderMatches(const TNetPeer& peer, const platform::SockAddrIn& from) {
  if (from.addr_be != peer.Addr.addr_be || peer.Addr.addr_be == 0) return false;
  if (!peer.DescribedPorts) return true;
  const uint16_t port = platform::NetToHost16(from.port_be);
  // A PortCount of 0 counts as one port; FirstPort 5000 with PortCount 3 admits 5000 to 5002.
  for (const TPortRange& r : peer.Ranges)
    if (port >= r.FirstPort && port - r.FirstPort < (r.PortCount ? r.PortCount : 1)) return true;
  return false;
}

// `len` must cover the header, as ParseHeader ensures, or the unsigned subtraction wraps. A
// request of 1007 bytes is single, one of 1008 is sent in packets.
Shape ShapeOf(const DatagramHeader& h, uint32_t len) {
  if (h.Size > MaxPayload(h.Kind)) return Shape::kPacket;
  // A one-datagram block must hold every byte its header claims.
  if (len - HeaderLength(h.Kind) < h.Size || h.Index != 0) return Shape::kMalformed;
  return Shape::kSingle;
}

bool OpensProvisionalPeer(const DatagramHeader& h, const uint8_t* d, uint32_t len,
                          StrangerRule admits, uint32_t shortest) {
  if (h.Kind != kKindRequest || !admits || h.Size < shortest) return false;
  const uint8_t* payload = d + HeaderLength(h.Kind);
  switch (ShapeOf(h, len)) {
    case Shape::kSingle:
      return admits(payload, h.Size);
    case Shape::kPacket: {
      // The packet its index names, with the bytes that packet carries.
      const uint32_t carried = len - HeaderLength(h.Kind);
      // The index is checked first because PacketPayload holds only for existing packets. A
      // 2000-byte request has packets of 1007 and 993 bytes.
      if (h.Index >= PacketCount(h.Size, h.Kind) ||
          carried != PacketPayload(h.Size, h.Kind, h.Index))
        return false;
      // Only packet 0 holds the start of the block, which `admits` judges; later packets may
      // arrive before it.
      return h.Index != 0 || admits(payload, carried);
    }
    default:
      return false;
  }
}

BlockAction ActionFor(char kind, bool registered, bool admitted) {
  switch (kind) {
    case kKindReply:
      return BlockAction::kDeliverReply;
    case kKindReceipt:
      return BlockAction::kApplyReceipt;
    case kKindProgress:
      return BlockAction::kApplyProgress;
    // Unregistered peers may only register.
    case kKindRequest:
      return registered || admitted ? BlockAction::kDeliverRequest : BlockAction::kDrop;
    default:
      return BlockAction::kDrop;
  }
}

}  // namespace blockwire

// Records for the tests of the transport's decisions: a peer and block
// records made as the queues make them, with no queue, socket or thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "peers/peer_table.h"
#include "support/bytes.h"
#include "transport/block_rec.h"
#include "transport/datagram.h"

namespace blockwire::testing {

struct RecordDeleter {
  void operator()(TBlockRec* r) const { FreeBlockRec(r); }
};
using Record = std::unique_ptr<TBlockRec, RecordDeleter>;

inline PeerRef LonePeer(char reg_mark = 'Y', uint16_t id = 7) {
  PeerRef p = PeerRef::Adopt(new TNetPeer);
  p->Id = id;
  p->RegMark.store(reg_mark);
  return p;
}

// A block of `packets` packets of kind `kind` to or from peer.
inline Record MakeRecord(TNetPeer& peer, char kind, uint32_t packets, uint16_t block_no = 3) {
  const uint32_t size = packets == 0 ? 0 : (packets - 1) * MaxPayload(kind) + 1;
  return Record(
      NewBlockRec(MakeBlockKey(peer.Id, block_no), block_no, 0, kind, size, 1000, &peer, 5));
}

// Sets the status letters ("YNNY...") and the count of missing packets.
inline void SetStatus(TBlockRec& e, const std::string& letters) {
  std::memcpy(e.Status, letters.data(), e.PacketCount);
  e.Outstanding = 0;
  for (uint32_t i = 0; i < e.PacketCount; ++i) e.Outstanding += e.Status[i] == 'N';
}
inline std::string StatusOf(const TBlockRec& e) {
  return e.Status ? std::string(reinterpret_cast<const char*>(e.Status), e.PacketCount) : "(none)";
}

// Run list items as a receiver writes them: a letter and its numbers.
inline std::vector<uint8_t> Runs(std::initializer_list<std::vector<uint32_t>> items) {
  std::vector<uint8_t> out;
  for (const auto& it : items) {
    out.push_back(static_cast<uint8_t>(it[0]));
    for (size_t k = 1; k < it.size(); ++k) {
      uint8_t b[4];
      PutU32(b, it[k]);
      out.insert(out.end(), b, b + 4);
    }
  }
  return out;
}

}  // namespace blockwire::testing

// The datagram format: header layout, block keys, packet geometry and the
// run lists of receipt reports. Plain functions over bytes, no I/O.
//
// Header (little-endian): 0-3 reserved zero, 4 BlockNo (u16), 6 peer id
// (u16), 8 packet index (u32), 12 Size of the whole block (u32), 16 Kind,
// 17 RefBlockNo (u16) for every kind but 'Q'. Bytes 4-7 read as one u32 are
// the block key. A datagram is at most 1024 bytes.
#pragma once

#include <cstdint>
#include <cstring>

#include "support/bytes.h"

namespace blockwire {

constexpr uint32_t kDatagramSize = 1024;
constexpr uint32_t kOffBlockNo = 4;
constexpr uint32_t kOffPeerId = 6;
constexpr uint32_t kOffIndex = 8;
constexpr uint32_t kOffSize = 12;
constexpr uint32_t kOffKind = 16;
constexpr uint32_t kOffRefBlockNo = 17;
constexpr uint32_t kHeaderQ = 17;
constexpr uint32_t kHeader = 19;
constexpr uint32_t kMaxPayloadQ = kDatagramSize - kHeaderQ;  // 1007
constexpr uint32_t kMaxPayload = kDatagramSize - kHeader;    // 1005

constexpr char kKindRequest = 'Q';
constexpr char kKindReply = 'A';
constexpr char kKindReceipt = 'N';
constexpr char kKindProgress = 'R';

constexpr uint32_t MakeBlockKey(uint16_t peer_id, uint16_t block_no) {
  return static_cast<uint32_t>(peer_id) << 16 | block_no;
}
constexpr uint16_t KeyPeer(uint32_t key) { return static_cast<uint16_t>(key >> 16); }
constexpr uint16_t KeyBlock(uint32_t key) { return static_cast<uint16_t>(key); }

constexpr uint32_t HeaderLength(char kind) { return kind == kKindRequest ? kHeaderQ : kHeader; }
constexpr uint32_t MaxPayload(char kind) {
  return kind == kKindRequest ? kMaxPayloadQ : kMaxPayload;
}
// 1 for a block that fits one packet (0 bytes included), else rounded up.
constexpr uint32_t PacketCount(uint32_t size, char kind) {
  const uint32_t p = MaxPayload(kind);
  return size <= p ? 1 : size / p + (size % p != 0);
}
// Payload bytes of packet i (i < PacketCount).
constexpr uint32_t PacketPayload(uint32_t size, char kind, uint32_t i) {
  const uint32_t p = MaxPayload(kind);
  const uint32_t start = i * p;
  return size - start < p ? size - start : p;
}

struct DatagramHeader {
  uint32_t Key = 0;
  uint16_t BlockNo = 0;
  uint16_t PeerId = 0;
  uint32_t Index = 0;
  uint32_t Size = 0;
  char Kind = 0;
  uint16_t RefBlockNo = 0;
};

// False when the datagram is shorter than its kind's header.
bool ParseHeader(const uint8_t* d, uint32_t len, DatagramHeader& h);
// Writes bytes 0-18 (or 0-16 for 'Q'); the index at 8 is written as given.
void WriteHeader(uint8_t* d, uint32_t key, uint32_t index, uint32_t size, char kind,
                 uint16_t ref_block_no);

// The receipt report of a block's status letters ('Y' held, 'N' missing):
// "O" when nothing is outstanding, else 'T' end / 'R' start end / 'F' start
// items, one per maximal run of 'Y'. Built in `out` from 100 bytes,
// doubling, so that a long list costs time in proportion to its length;
// `len` is its length. 1, or -1 when memory ran out.
int BuildRunList(const uint8_t* status, uint32_t count, uint32_t outstanding, TGrowBuffer& out,
                 uint32_t& len);
// The bytes a block of `size` bytes of `kind` takes on the wire, its
// packets' headers included.
constexpr uint64_t WireBytes(uint32_t size, char kind) {
  return size + static_cast<uint64_t>(PacketCount(size, kind)) * HeaderLength(kind);
}
// Applies a report to status letters: "O" marks all, items mark their runs,
// indices at or beyond count change nothing, an unknown letter or a cut item
// ends the reading. Returns how many letters went from 'N' to 'Y'.
uint32_t MarkReceivedRuns(const uint8_t* report, uint32_t size, uint8_t* status, uint32_t count);
// The same, calling marked(i) for each letter it turns to 'Y'.
template <class F>
uint32_t MarkReceivedRunsEach(const uint8_t* report, uint32_t size, uint8_t* status, uint32_t count,
                              F&& marked_one) {
  uint32_t marked = 0;
  auto mark = [&](uint32_t from, uint32_t to) {
    if (count == 0 || from >= count) return;
    if (to >= count) to = count - 1;
    // Reports repeat what earlier ones confirmed: jump to the letters still
    // missing instead of walking the confirmed ones.
    for (uint32_t i = from; i <= to;) {
      const void* n = std::memchr(status + i, 'N', to - i + 1);
      if (!n) break;
      i = static_cast<uint32_t>(static_cast<const uint8_t*>(n) - status);
      status[i] = 'Y';
      marked_one(i);
      ++i;
      ++marked;
    }
  };
  if (size == 0) return 0;
  if (report[0] == 'O') {
    mark(0, count - 1);
    return marked;
  }
  uint32_t pos = 0;
  while (pos < size) {
    const char letter = static_cast<char>(report[pos]);
    if (letter == 'T' || letter == 'F') {
      if (size - pos < 5) break;
      uint32_t v = GetU32(report + pos + 1);
      if (letter == 'T')
        mark(0, v);
      else
        mark(v, count - 1);
      pos += 5;
    } else if (letter == 'R') {
      if (size - pos < 9) break;
      mark(GetU32(report + pos + 1), GetU32(report + pos + 5));
      pos += 9;
    } else {
      break;
    }
  }
  return marked;
}

}  // namespace blockwire

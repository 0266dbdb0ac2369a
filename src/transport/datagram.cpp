#include "transport/datagram.h"

#include <cstring>

namespace blockwire {

bool ParseHeader(const uint8_t* d, uint32_t len, DatagramHeader& h) {
  if (len < kHeaderQ) return false;
  h.Kind = static_cast<char>(d[kOffKind]);
  if (len < HeaderLength(h.Kind)) return false;
  h.Key = GetU32(d + kOffBlockNo);
  h.BlockNo = GetU16(d + kOffBlockNo);
  h.PeerId = GetU16(d + kOffPeerId);
  h.Index = GetU32(d + kOffIndex);
  h.Size = GetU32(d + kOffSize);
  h.RefBlockNo = h.Kind == kKindRequest ? 0 : GetU16(d + kOffRefBlockNo);
  return true;
}

void WriteHeader(uint8_t* d, uint32_t key, uint32_t index, uint32_t size, char kind,
                 uint16_t ref_block_no) {
  PutU32(d, 0);
  PutU32(d + kOffBlockNo, key);
  PutU32(d + kOffIndex, index);
  PutU32(d + kOffSize, size);
  d[kOffKind] = static_cast<uint8_t>(kind);
  if (kind != kKindRequest) PutU16(d + kOffRefBlockNo, ref_block_no);
}

namespace {
int Emit(TGrowBuffer& out, uint32_t& len, char letter, uint32_t a, uint32_t b, bool two) {
  uint8_t item[9];
  item[0] = static_cast<uint8_t>(letter);
  PutU32(item + 1, a);
  if (two) PutU32(item + 5, b);
  return AppendBytesDoubling(out, len, item, two ? 9 : 5, 100);
}
}  // namespace

int BuildRunList(const uint8_t* status, uint32_t count, uint32_t outstanding, TGrowBuffer& out,
                 uint32_t& len) {
  len = 0;
  if (GrowBuffer(out, 0, 100, 100) != 0) return -1;
  if (outstanding == 0) {
    out.Data[0] = 'O';
    len = 1;
    return 1;
  }
  // Runs are found with memchr: a report follows every fifth packet of a
  // block, so walking a large block's letters one by one each time would
  // cost time that grows with the square of the block.
  uint32_t i = 0;
  while (i < count) {
    const void* y = std::memchr(status + i, 'Y', count - i);
    if (!y) break;
    const uint32_t start = static_cast<uint32_t>(static_cast<const uint8_t*>(y) - status);
    const void* n = std::memchr(status + start, 'N', count - start);
    if (!n) return Emit(out, len, 'F', start, 0, false) == 1 ? 1 : -1;
    const uint32_t end = static_cast<uint32_t>(static_cast<const uint8_t*>(n) - status) - 1;
    const int r =
        start == 0 ? Emit(out, len, 'T', end, 0, false) : Emit(out, len, 'R', start, end, true);
    if (r != 1) return -1;
    i = end + 2;  // past the missing packet that ended the run
  }
  return 1;
}

uint32_t MarkReceivedRuns(const uint8_t* report, uint32_t size, uint8_t* status, uint32_t count) {
  return MarkReceivedRunsEach(report, size, status, count, [](uint32_t) {});
}

}  // namespace blockwire

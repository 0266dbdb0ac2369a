/*
 * Manages malloc'd byte storage and moves bytes through it under a cursor that the caller owns.
 * The append functions test the 32-bit range, have the chosen growth function make room, then copy
 * and advance the cursor. Doubling growth works out one large step and leaves the allocation to
 * GrowBuffer. Reading checks the space left before it copies, and ReadText builds on ReadBytes.
 * TimeToMs stands apart and turns a day fraction into milliseconds.
 */
#include "support/bytes.h"

#include <cmath>
#include <cstdlib>

namespace blockwire {

TGrowBuffer::~TGrowBuffer() { std::free(Data); }

uint8_t* TGrowBuffer::Release() {
  uint8_t* d = Data;
  Data = nullptr;
  Capacity = 0;
  return d;
}

int GrowBuffer(TGrowBuffer& b, uint32_t used, uint32_t needed, uint32_t step) {
  if (needed <= b.Capacity) return 0;
  if (step == 0) return -1;
  // 64 bits keep the sum from wrapping. With capacity 100, step 100 and needed 250 it ends at 300;
  // a step of 0 would never get there, hence the test above.
  uint64_t cap = b.Capacity;
  while (cap < needed) cap += step;
  if (cap > 0xFFFFFFFFu) return -1;
  auto* d = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(cap)));
  if (!d) return -1;
  if (used && b.Data) std::memcpy(d, b.Data, used);
  std::free(b.Data);
  b.Data = d;
  b.Capacity = static_cast<uint32_t>(cap);
  return 0;
}

namespace {
// Appends with the growth `grow(used, needed)` picks.
template <class Grow>
int AppendWith(TGrowBuffer& b, uint32_t& cursor, const void* src, uint32_t count, Grow&& grow) {
  if (count == 0) return 1;
  if (static_cast<uint64_t>(cursor) + count > 0xFFFFFFFFu) return -1;
  if (grow(cursor, cursor + count) != 0) return -1;
  std::memcpy(b.Data + cursor, src, count);
  cursor += count;
  return 1;
}
}  // namespace

int AppendBytes(TGrowBuffer& b, uint32_t& cursor, const void* src, uint32_t count, uint32_t step) {
  return AppendWith(b, cursor, src, count, [&](uint32_t used, uint32_t needed) {
    return GrowBuffer(b, used, needed, step);
  });
}

int GrowBufferDoubling(TGrowBuffer& b, uint32_t used, uint32_t needed, uint32_t first) {
  if (needed <= b.Capacity) return 0;
  uint64_t cap = b.Capacity > first ? b.Capacity : (first ? first : 1);
  while (cap < needed) cap *= 2;
  if (cap > 0xFFFFFFFFu) cap = 0xFFFFFFFFu;  // needed itself fits 32 bits
  // The whole increase goes in as a single step: from capacity 64 with needed 200, cap becomes 256
  // and the step 192.
  return GrowBuffer(b, used, needed, static_cast<uint32_t>(cap - b.Capacity));
}

int AppendBytesDoubling(TGrowBuffer& b, uint32_t& cursor, const void* src, uint32_t count,
                        uint32_t first) {
  return AppendWith(b, cursor, src, count, [&](uint32_t used, uint32_t needed) {
    return GrowBufferDoubling(b, used, needed, first);
  });
}

void WriteText(uint8_t* dst, std::string_view text, uint32_t& cursor) {
  uint8_t len[4];
  PutU32(len, static_cast<uint32_t>(text.size()));
  WriteBytes(dst, len, cursor, 4);
  WriteBytes(dst, text.data(), cursor, static_cast<uint32_t>(text.size()));
}

int ReadBytes(void* dst, const uint8_t* src, uint32_t length, uint32_t& cursor, uint32_t count) {
  // Subtracts instead of adding: at length 10 and cursor 8, a count of 0xFFFFFFFF would wrap the
  // sum to 7 and pass.
  if (cursor > length || count > length - cursor) return -1;
  if (count) std::memcpy(dst, src + cursor, count);
  cursor += count;
  return 0;
}

int ReadText(std::string& text, const uint8_t* src, uint32_t length, uint32_t& cursor) {
  // Works on a copy, so the caller's cursor stays put if the length or the text is cut short.
  uint32_t at = cursor;
  uint8_t lb[4];
  if (ReadBytes(lb, src, length, at, 4) != 0) return -1;
  uint32_t n = GetU32(lb);
  if (at > length || n > length - at) return -1;
  text.assign(reinterpret_cast<const char*>(src + at), n);
  cursor = at + n;
  return 0;
}

uint32_t TimeToMs(double day_fraction) {
  double frac = day_fraction - std::floor(day_fraction);
  // Round to whole milliseconds first, as a date-time decomposition does.
  auto ms = static_cast<uint64_t>(std::llround(frac * 86400000.0));
  // A fraction just under 1 can round up to a full day, which becomes midnight.
  if (ms >= 86400000u) ms = 0;
  uint32_t h = static_cast<uint32_t>(ms / 3600000u);
  uint32_t m = static_cast<uint32_t>(ms / 60000u % 60u);
  uint32_t s = static_cast<uint32_t>(ms / 1000u % 60u);
  uint32_t f = static_cast<uint32_t>(ms % 1000u);
  return ((h * 60u + m) * 60u + s) * 1000u + f;
}

}  // namespace blockwire

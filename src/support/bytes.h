// Byte helpers shared by the message and report code: little-endian get/put,
// a buffer that grows by whole steps or by doubling, cursor writers, and
// cursor readers that never read past the end of what arrived (their source
// comes from the network). Plus TimeToMs for a time-of-day difference.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace blockwire {

inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Owns Data (malloc'd); the bytes in use are the caller's cursor.
struct TGrowBuffer {
  uint8_t* Data = nullptr;
  uint32_t Capacity = 0;
  TGrowBuffer() = default;
  TGrowBuffer(const TGrowBuffer&) = delete;
  TGrowBuffer& operator=(const TGrowBuffer&) = delete;
  ~TGrowBuffer();
  // Hands Data over to the caller (free with std::free).
  uint8_t* Release();
};

// Grows by whole steps (never doubling) until Capacity >= needed, keeping the
// first `used` bytes. 0, or -1 when memory ran out (the buffer is unchanged).
int GrowBuffer(TGrowBuffer& b, uint32_t used, uint32_t needed, uint32_t step);
// 1, or -1 when memory ran out.
int AppendBytes(TGrowBuffer& b, uint32_t& cursor, const void* src, uint32_t count, uint32_t step);
// Doubles the capacity (from at least `first`) until it holds `needed`,
// keeping the first `used` bytes: a buffer that many small appends fill costs
// time in proportion to its final size. 0, or -1 when memory ran out (the
// buffer is unchanged).
int GrowBufferDoubling(TGrowBuffer& b, uint32_t used, uint32_t needed, uint32_t first);
// AppendBytes with that growth. 1, or -1 when memory ran out.
int AppendBytesDoubling(TGrowBuffer& b, uint32_t& cursor, const void* src, uint32_t count,
                        uint32_t first);

// The destination was sized by the caller; no bounds test.
inline void WriteBytes(uint8_t* dst, const void* src, uint32_t& cursor, uint32_t count) {
  if (count) std::memcpy(dst + cursor, src, count);
  cursor += count;
}
void WriteText(uint8_t* dst, std::string_view text, uint32_t& cursor);

// 0, or -1 (cursor unchanged) when the source does not hold count more bytes.
int ReadBytes(void* dst, const uint8_t* src, uint32_t length, uint32_t& cursor, uint32_t count);
// A 32-bit length and that many characters; 0, or -1 with no text.
int ReadText(std::string& text, const uint8_t* src, uint32_t length, uint32_t& cursor);

// Milliseconds of the time-of-day part of a day fraction.
uint32_t TimeToMs(double day_fraction);

}  // namespace blockwire

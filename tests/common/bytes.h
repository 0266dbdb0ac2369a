// Byte helpers for the tests: hex text so that a mismatch shows the bytes
// that differ, hex parsing for fixtures written as text, a deterministic
// filler, and log labels as the CP1251 bytes the log writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.h"

namespace blockwire::testing {

// "52 0F 00": upper-case pairs, one space between.
inline std::string Hex(const void* data, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0x0F];
  }
  return out;
}
inline std::string Hex(std::string_view s) { return Hex(s.data(), s.size()); }
inline std::string Hex(const std::vector<uint8_t>& v) { return Hex(v.data(), v.size()); }

// The bytes of "52 0F 00" (spaces optional between pairs).
inline std::vector<uint8_t> FromHex(std::string_view hex) {
  const auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return static_cast<uint8_t>(c - 'A' + 10);
  };
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    v.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    i += 2;
  }
  return v;
}

// The bytes of a text.
inline std::vector<uint8_t> BytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// n bytes that differ with the seed and along the buffer (xorshift), so that
// a shifted, swapped or truncated copy never compares equal.
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

// A log label as written to the log file.
inline std::string Cp1251(std::string_view utf8) {
  std::string s;
  AppendCp1251(s, utf8);
  return s;
}

inline size_t Occurrences(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace blockwire::testing

// Bytes for the tests of blockwire.hpp and their peer process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "blockwire.hpp"

namespace blockwire::cpp_test {

inline bytes B(std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return bytes(p, p + s.size());
}

inline std::string S(const bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Bytes that differ from their neighbours, so that a packet out of place or
// cut short shows.
inline bytes Pattern(size_t n, unsigned seed = 1) {
  bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<std::byte>(x >> 24);
  }
  return b;
}

inline bytes ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return B(std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()));
}

inline void WriteBytes(const std::string& path, const bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace blockwire::cpp_test

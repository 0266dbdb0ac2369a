// A heap copy of exactly the bytes given, for readers of bytes that came off
// the network: one byte too far is an ASan error, which a slice of a larger
// buffer would hide.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace blockwire::testing {

struct ExactBuffer {
  explicit ExactBuffer(const std::vector<uint8_t>& v)
      : size(static_cast<uint32_t>(v.size())), p(new uint8_t[v.size()]) {
    if (!v.empty()) std::memcpy(p.get(), v.data(), v.size());
  }
  uint32_t size;
  std::unique_ptr<uint8_t[]> p;
};

}  // namespace blockwire::testing

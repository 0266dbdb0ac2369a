// Helpers of the fuzz targets: a check that aborts with a message (libFuzzer
// then keeps the input), a reader that turns the fuzzer's bytes into the
// values a target needs (zeros once they run out, so every input is usable),
// and an exact-size heap copy of a byte range, so that ASan sees any read or
// write past its end, which a slice of the fuzzer's buffer would hide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#define FUZZ_CHECK(cond, ...)                                                       \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                            \
      std::fprintf(stderr, "\n");                                                   \
      std::abort();                                                                 \
    }                                                                               \
  } while (false)

namespace blockwire::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), left_(size) {}

  size_t left() const { return left_; }
  bool empty() const { return left_ == 0; }
  uint8_t U8() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | static_cast<uint32_t>(U16()) << 16; }
  // Up to n bytes of the input; fewer when it runs out.
  const uint8_t* Take(size_t n, size_t& got) {
    got = n < left_ ? n : left_;
    const uint8_t* r = p_;
    p_ += got;
    left_ -= got;
    return r;
  }

 private:
  const uint8_t* p_;
  size_t left_;
};

// n bytes on the heap with nothing around them; under ASan even a zero-length
// one has an address that may not be read.
struct Exact {
  Exact(const uint8_t* src, size_t n) : size(n), p(new uint8_t[n]) {
    if (n) std::memcpy(p.get(), src, n);
  }
  uint8_t* data() const { return p.get(); }
  const uint8_t* end() const { return p.get() + size; }
  size_t size;
  std::unique_ptr<uint8_t[]> p;
};

// True when [q, q+n) lies inside [base, base+size).
inline bool Inside(const uint8_t* q, size_t n, const uint8_t* base, size_t size) {
  const auto b = reinterpret_cast<uintptr_t>(base), x = reinterpret_cast<uintptr_t>(q);
  return x >= b && x - b <= size && n <= size - (x - b);
}

}  // namespace blockwire::fuzz

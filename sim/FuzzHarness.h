// What the fuzz harnesses share: how an invariant fails, and how they read
// little-endian values from an input that may end early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

// A broken invariant names itself and aborts, which libFuzzer reports with
// the input.
inline void Check(bool condition, const char *what) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// The 32-bit little-endian value at `at`; bytes past `size` read as 0.
inline uint32_t Load32(const uint8_t *data, size_t size, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; i++) value |= static_cast<uint32_t>(at + i < size ? data[at + i] : 0) << (8 * i);
  return value;
}

}  // namespace fuzz

#pragma once

// Signed 64-bit arithmetic that wraps around (two's complement) instead of overflowing. Kernel
// counters are read into signed 64-bit numbers and combined as such; a result past the range
// wraps the way the counters themselves do, rather than being undefined.

#include <cstdint>

namespace k3 {

inline int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

inline int64_t WrappingSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

inline int64_t WrappingMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Integer division truncated toward zero; `b` must not be 0. The one quotient past the range,
// the lowest value divided by -1, wraps to itself.
inline int64_t WrappingDiv(int64_t a, int64_t b) { return b == -1 ? WrappingSub(0, a) : a / b; }

}  // namespace k3

#pragma once

// Time, sleeping and randomness come from here so tests can drive every wait.

#include <chrono>
#include <cstdint>

namespace k3 {

// Thread-safe.
class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  virtual void SleepFor(std::chrono::milliseconds d) = 0;
};

// The real wall clock and real sleeps.
Clock& SystemClock();

// Thread-safe.
class Random {
 public:
  virtual ~Random() = default;
  // A uniformly distributed whole number from 0 to n-1 (0 when n <= 0).
  virtual int64_t Int(int64_t n) = 0;
};

// The process-wide pseudo-random source.
Random& SystemRandom();

}  // namespace k3

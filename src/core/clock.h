#pragma once

// Time, sleeping and randomness come from here so tests can drive every wait.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace k3 {

// Thread-safe: the flag is guarded by mu_.
// Cuts a sleep short (Clock::SleepUnlessWoken): Wake() ends the sleep under way, or the next one
// when none is; each wake ends one sleep.
class WakeSignal {
 public:
  void Wake();
  // True, once, when woken since the last Take (the wake is used up).
  bool Take();
  // Waits in real time for a wake or the end of `d`; true when woken (the wake is used up).
  bool WaitFor(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// Thread-safe.
class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  // How often the default SleepUnlessWoken looks for a wake.
  static constexpr std::chrono::milliseconds kWakeCheck{1000};

  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  virtual void SleepFor(std::chrono::milliseconds d) = 0;
  // Sleeps like SleepFor(d), but returns early when `wake` is woken (also when that happened
  // before the call); true when woken. This default sleeps in steps of at most kWakeCheck and
  // looks for the wake between them; the real clock waits on the signal itself.
  virtual bool SleepUnlessWoken(std::chrono::milliseconds d, WakeSignal& wake);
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

/*
 * Supplies wall time, interruptible sleeps and random numbers behind replaceable interfaces. A
 * wake is a flag under a mutex: Wake sets it, and Take and WaitFor clear it as they read it, so
 * repeated wakes before a read merge into one. The real clock blocks on that signal, while the
 * base class polls it between short sleeps.
 */
#include "core/clock.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

namespace k3 {
namespace {

class RealClock final : public Clock {
 public:
  time_point Now() override { return std::chrono::system_clock::now(); }
  void SleepFor(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  bool SleepUnlessWoken(std::chrono::milliseconds d, WakeSignal& wake) override {
    return wake.WaitFor(d);
  }
};

// Thread-safe: the engine is guarded by mu_.
class RealRandom final : public Random {
 public:
  int64_t Int(int64_t n) override {
    // The distribution needs its lower bound not above its upper one, which n - 1 would break
    // here.
    if (n <= 0) return 0;
    std::lock_guard lock(mu_);
    return std::uniform_int_distribution<int64_t>(0, n - 1)(engine_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 engine_{std::random_device{}()};
};

}  // namespace

void WakeSignal::Wake() {
  std::lock_guard lock(mu_);
  woken_ = true;
  cv_.notify_all();
}

bool WakeSignal::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(woken_, false);
}

bool WakeSignal::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  (void)cv_.wait_for(lock, d, [this] { return woken_; });
  return std::exchange(woken_, false);
}

bool Clock::SleepUnlessWoken(std::chrono::milliseconds d, WakeSignal& wake) {
  const time_point end = Now() + d;
  for (;;) {
    if (wake.Take()) return true;
    // Rounding up keeps a remainder of 0.4 ms as a 1 ms sleep instead of ending early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    SleepFor(std::min(left, kWakeCheck));
  }
}

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

Random& SystemRandom() {
  static RealRandom random;
  return random;
}

}  // namespace k3

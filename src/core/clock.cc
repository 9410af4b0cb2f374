#include "core/clock.h"

#include <mutex>
#include <random>
#include <thread>

namespace k3 {
namespace {

class RealClock final : public Clock {
 public:
  time_point Now() override { return std::chrono::system_clock::now(); }
  void SleepFor(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

// Thread-safe: the engine is guarded by mu_.
class RealRandom final : public Random {
 public:
  int64_t Int(int64_t n) override {
    if (n <= 0) return 0;
    std::lock_guard lock(mu_);
    return std::uniform_int_distribution<int64_t>(0, n - 1)(engine_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 engine_{std::random_device{}()};
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

Random& SystemRandom() {
  static RealRandom random;
  return random;
}

}  // namespace k3

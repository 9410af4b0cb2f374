#pragma once

// Deterministic time and randomness for tests.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace k3::testing {

using namespace std::chrono_literals;

// Thread-safe: state guarded by mu_.
// Virtual time that moves only when the test advances it; a sleep blocks until then, or until
// Release().
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t start_seconds = 1'700'000'000)
      : now_(std::chrono::seconds(start_seconds)) {}
  time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void SleepFor(std::chrono::milliseconds d) override {
    std::unique_lock lock(mu_);
    if (d <= 0ms || released_) return;
    const time_point deadline = now_ + d;
    const uint64_t id = next_id_++;
    sleeping_[id] = {deadline, d};
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ || now_ >= deadline; });
    sleeping_.erase(id);
  }
  // A sleep like SleepFor that also ends at a wake (looked for every millisecond, real time).
  bool SleepUnlessWoken(std::chrono::milliseconds d, WakeSignal& wake) override {
    std::unique_lock lock(mu_);
    if (wake.Take()) return true;
    if (d <= 0ms || released_) return false;
    const time_point deadline = now_ + d;
    const uint64_t id = next_id_++;
    sleeping_[id] = {deadline, d};
    cv_.notify_all();
    bool woken = false;
    while (!released_ && now_ < deadline && !(woken = wake.Take())) cv_.wait_for(lock, 1ms);
    sleeping_.erase(id);
    return woken;
  }
  // Moves time on; the sleeps that have run out no longer count as sleeping.
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    std::erase_if(sleeping_, [&](const auto& e) { return e.second.first <= now_; });
    cv_.notify_all();
  }
  // Waits (in real time) until some task sleeps for exactly `d` from the current time.
  bool WaitForSleeper(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      return std::any_of(sleeping_.begin(), sleeping_.end(),
                         [&](const auto& e) { return e.second.second == d; });
    });
  }
  // Waits (in real time) until at least `n` tasks sleep. After an Advance that ended some
  // sleeps, this is how a test knows that the woken tasks have done their work and sleep again.
  bool WaitForSleepers(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return sleeping_.size() >= n; });
  }
  // The lengths of the sleeps in progress, each as asked for.
  std::vector<std::chrono::milliseconds> Sleeps() {
    std::lock_guard lock(mu_);
    std::vector<std::chrono::milliseconds> out;
    for (const auto& e : sleeping_) out.push_back(e.second.second);
    return out;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  time_point now_;
  std::map<uint64_t, std::pair<time_point, std::chrono::milliseconds>> sleeping_;
  uint64_t next_id_ = 0;
  bool released_ = false;
};

// Thread-compatible.
// A clock whose sleeps end at once, after moving time on and running a hook (which stands for
// what the measured process did meanwhile).
class StepClock final : public Clock {
 public:
  explicit StepClock(int64_t start_seconds = 1'800'000'000)
      : now_(std::chrono::seconds(start_seconds)) {}
  std::function<void()> during_sleep;
  time_point Now() override { return now_; }
  void SleepFor(std::chrono::milliseconds d) override {
    now_ += d;
    if (during_sleep) during_sleep();
  }

 private:
  time_point now_;
};

// Thread-safe: state guarded by mu_.
// Returns 0, or n-1 with `max`; remembers every n asked for.
class FakeRandom final : public Random {
 public:
  explicit FakeRandom(bool max = false) : max_(max) {}
  int64_t Int(int64_t n) override {
    std::lock_guard lock(mu_);
    asked_.push_back(n);
    return max_ && n > 0 ? n - 1 : 0;
  }
  std::vector<int64_t> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  const bool max_;
  std::mutex mu_;
  // Guarded by mu_.
  std::vector<int64_t> asked_;
};

// Thread-safe (immutable after construction).
// Virtual time running `factor` times faster than real time: Now() moves `factor` virtual
// seconds per real second and a sleep of d lasts d / factor. Components that only ever see this
// clock behave as over a long stretch of time while the test takes a fraction of it.
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(int factor) : factor_(factor) {}
  time_point Now() override {
    const auto real = std::chrono::steady_clock::now() - start_real_;
    return start_ + std::chrono::duration_cast<time_point::duration>(real * factor_);
  }
  void SleepFor(std::chrono::milliseconds d) override {
    if (d > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(d / factor_);
  }

 private:
  const int factor_;
  const std::chrono::steady_clock::time_point start_real_ = std::chrono::steady_clock::now();
  const time_point start_ = std::chrono::system_clock::now();
};

}  // namespace k3::testing

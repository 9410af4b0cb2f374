#pragma once

// Counts of events over the last ten minutes, in one-second buckets: how many calls, samples or
// batches in the last minute, and per minute for a small chart. Recording is a lock and two
// array writes; reading walks at most kSeconds buckets.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/clock.h"

namespace k3 {

// Thread-safe: the buckets are guarded by mu_.
class EventWindow {
 public:
  static constexpr int64_t kSeconds = 600;

  // Adds `n` events at `now`.
  void Add(Clock::time_point now, int64_t n = 1);
  // The events of the `span` seconds up to and including `now`'s second (span at most
  // kSeconds).
  int64_t Sum(Clock::time_point now, std::chrono::seconds span) const;
  // The events of each of the last `minutes` whole minutes ending with `now`'s second, oldest
  // first (at most kSeconds / 60 entries).
  std::vector<int64_t> PerMinute(Clock::time_point now, int minutes) const;

 private:
  // The events of the seconds [from, to], under mu_.
  int64_t sumLocked(int64_t from, int64_t to) const;

  mutable std::mutex mu_;
  // Guarded by mu_: bucket i holds the events of second second_[i] (since the epoch).
  std::array<int64_t, kSeconds> count_{};
  std::array<int64_t, kSeconds> second_{};
};

// Whole seconds since the epoch.
int64_t EpochSeconds(Clock::time_point t);

}  // namespace k3

#pragma once

// The last ten minutes of CPU and disk busy, one point per reading of the one-second sampling
// loop, for the status page's charts. A point costs a few bytes; the ring never grows.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "collect/collectors/cpu_stat.h"
#include "collect/collectors/disk_stats.h"
#include "core/clock.h"

namespace k3::collect {

struct BusyPoint {
  Clock::time_point at;
  double cpu_percent = 0;   // all CPUs together, not idle
  double disk_percent = 0;  // the busiest device's share of time doing I/O
};

// The busiest device's share of the time between its two readings doing I/O, in percent
// (at most 100); nothing when no device has two readings apart in time.
std::optional<double> DiskBusyPercent(const DiskStatsMap& map);

// Thread-safe: the ring is guarded by mu_.
class BusyHistory {
 public:
  static constexpr size_t kPoints = 600;

  void Add(const BusyPoint& point);
  // Adds a point from the two newest readings of `cpu` and `disk` taken at `at`; nothing when
  // either lacks two readings.
  void Record(Clock::time_point at, const CpuStats& cpu, const DiskStatsHistory& disk);
  // The points, oldest first.
  std::vector<BusyPoint> Points() const;

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::array<BusyPoint, kPoints> ring_{};
  size_t next_ = 0;
  size_t size_ = 0;
};

}  // namespace k3::collect

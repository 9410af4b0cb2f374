/*
 * Turns pairs of cumulative CPU and disk readings into busy percentages and keeps them in a fixed
 * ring. Record computes its point before Add takes mu_, so the lock covers ring access alone.
 * Points copies the ring out under the same lock.
 */
#include "collect/collectors/busy_history.h"

#include <algorithm>
#include <cmath>

namespace k3::collect {

std::optional<double> DiskBusyPercent(const DiskStatsMap& map) {
  std::optional<double> busiest;
  for (const auto& [device, readings] : map) {
    const DiskStats& newer = readings[0];
    const DiskStats& older = readings[1];
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(newer.TS - older.TS).count();
    if (elapsed <= 0 || newer.MsecTotal < older.MsecTotal) continue;
    // 250 ms of I/O in 1000 ms elapsed gives 25; 1010 ms in 1000 ms is cut to 100.
    const double busy = std::min(
        100.0, 100.0 * static_cast<double>(newer.MsecTotal - older.MsecTotal) / elapsed);
    busiest = std::max(busiest.value_or(0.0), busy);
  }
  return busiest;
}

void BusyHistory::Add(const BusyPoint& point) {
  std::lock_guard lock(mu_);
  ring_[next_] = point;
  next_ = (next_ + 1) % kPoints;
  size_ = std::min(size_ + 1, kPoints);
}

void BusyHistory::Record(Clock::time_point at, const CpuStats& cpu, const DiskStatsHistory& disk) {
  if (!cpu.CpuPrepared()) return;
  const double cpu_busy = cpu.UsagePercent("cpu");
  // Two readings without a tick between them give NaN, which std::clamp would let through.
  if (!std::isfinite(cpu_busy)) return;
  const std::optional<double> disk_busy = DiskBusyPercent(disk.GetDiskStats());
  Add(BusyPoint{at, std::clamp(cpu_busy, 0.0, 100.0), disk_busy.value_or(0.0)});
}

std::vector<BusyPoint> BusyHistory::Points() const {
  std::lock_guard lock(mu_);
  std::vector<BusyPoint> out;
  out.reserve(size_);
  // Adding kPoints first keeps the unsigned index from passing below zero: next_ 3 and size_ 3
  // start at slot 0, a full ring at next_ itself.
  for (size_t i = 0; i < size_; ++i) out.push_back(ring_[(next_ + kPoints - size_ + i) % kPoints]);
  return out;
}

}  // namespace k3::collect

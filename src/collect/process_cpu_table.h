#pragma once

// `GProcessCPUMap`: the last CPU percentage measured for a process, written by the process
// sampling loops and read by the per-process and self-metric collectors. Entries are added or
// overwritten; the sampling loop drops those of processes that ended. The start sequence builds
// the agent's table and hands it to those collectors.

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <unordered_map>

#include "base/result.h"

namespace k3::collect {

// Thread-safe.
class ProcessCpuTable {
 public:
  // `addProcessStat`: stores under the write lock.
  void Add(int32_t pid, double cpu);
  // `getProcessStat`: reads under the read lock. A missing ID logs
  // "[funcs][getProcessStat] Pid is not existed." at error level and returns the error
  // "[getProcessStat] GProcessCPUMap no this pid".
  Result<double> Get(int32_t pid) const;
  // Keeps only the entries whose pid `alive` accepts (called under the write lock).
  void Retain(const std::function<bool(int32_t pid)>& alive);

 private:
  mutable std::shared_mutex mu_;  // `GProcessCPUMapLocker`
  // Guarded by mu_.
  std::unordered_map<int32_t, double> cpu_;
};

}  // namespace k3::collect

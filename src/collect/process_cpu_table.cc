/*
 * Keeps one CPU figure per pid in a hash map behind a reader-writer lock: lookups share it,
 * changes take it alone.
 */
#include "collect/process_cpu_table.h"

#include <mutex>

#include "log/logger.h"

namespace k3::collect {

void ProcessCpuTable::Add(int32_t pid, double cpu) {
  std::unique_lock lock(mu_);
  cpu_[pid] = cpu;
}

Result<double> ProcessCpuTable::Get(int32_t pid) const {
  {
    std::shared_lock lock(mu_);
    auto it = cpu_.find(pid);
    if (it != cpu_.end()) return it->second;
  }
  // The shared lock is already released, so logging holds up no writer.
  log::ERRORF("[funcs][getProcessStat] Pid is not existed.");
  return Error{"[getProcessStat] GProcessCPUMap no this pid"};
}

void ProcessCpuTable::Retain(const std::function<bool(int32_t pid)>& alive) {
  std::unique_lock lock(mu_);
  // `alive` must not call into this table, as the lock is held.
  std::erase_if(cpu_, [&](const auto& e) { return !alive(e.first); });
}

}  // namespace k3::collect

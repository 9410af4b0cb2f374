#pragma once

// What the agent process itself uses and how long it has run, read from /proc/self (and the
// boot time from /proc/stat) under a root: CPU time, resident memory, threads and their names,
// open descriptors, start time. No other process is looked at.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/clock.h"
#include "host/host_fs.h"

namespace k3::host {

struct SelfUsage {
  double cpu_seconds = 0;  // user and system time since the process started
  int64_t rss_bytes = 0;
  int64_t threads = 0;
  int64_t open_fds = -1;  // -1 when the descriptor directory cannot be listed
};

// Reads /proc/self/stat and lists /proc/self/fd under `fs`. Fails when the stat file cannot be
// read or parsed.
Result<SelfUsage> ReadSelfUsage(const HostFs& fs, int64_t page_size, int64_t ticks_per_second);

// The agent process's start time, in whole seconds: boot time plus start ticks / ticks per
// second.
Result<std::chrono::system_clock::time_point> ReadSelfStartTime(const HostFs& fs);
// Average CPU use of the agent process since its start, in percent of one CPU, rounded to two
// decimals; 0 when no time has passed since the start.
Result<double> ReadSelfCpuPercent(const HostFs& fs, Clock& clock);
// Resident memory of the agent process in whole MiB (truncated); `page_size` <= 0 takes the
// system's page size.
Result<uint32_t> ReadSelfRssMiB(const HostFs& fs, int64_t page_size);
// Number of tasks (threads) of the agent process right now, from /proc/self/task.
Result<int64_t> CountSelfThreads(const HostFs& fs);

// One thread of the agent process.
struct SelfThread {
  pid_t tid = 0;
  std::string name;  // its comm; "?" when unreadable
};
// The threads listed under /proc/self/task, in the listing's order; entries that are not
// thread ids are skipped.
Result<std::vector<SelfThread>> ReadSelfThreads(const HostFs& fs);

}  // namespace k3::host

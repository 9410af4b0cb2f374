#pragma once

// What the agent process itself uses, from two small files and one directory of /proc/self:
// CPU time, resident memory, threads and open descriptors. No other process is looked at.

#include <cstdint>

#include "base/result.h"
#include "host/host_fs.h"

namespace k3::collect {

struct SelfUsage {
  double cpu_seconds = 0;  // user and system time since the process started
  int64_t rss_bytes = 0;
  int64_t threads = 0;
  int64_t open_fds = -1;  // -1 when the descriptor directory cannot be listed
};

// Reads /proc/self/stat and lists /proc/self/fd under `fs`. Fails when the stat file cannot be
// read or parsed.
Result<SelfUsage> ReadSelfUsage(const HostFs& fs, int64_t page_size, int64_t ticks_per_second);

}  // namespace k3::collect

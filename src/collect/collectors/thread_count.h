#pragma once

// Thread count: every thread of every process counts once, against the kernel's PID limit
// (threads take their IDs from the same space as processes).

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "collect/collector.h"
#include "host/host_fs.h"

namespace k3::collect {

struct Process {
  double Count = 0;        // distinct thread IDs on the host
  double UsedPercent = 0;  // Count as a percentage of /proc/sys/kernel/pid_max
};

// The number of threads on the host from the text of /proc/loadavg: the total after the slash
// in the fourth field ("0.10 0.20 0.30 2/140 27998" -> 140). The kernel keeps that figure for
// every task there is, so it equals the count of /proc/<pid>/task entries up to the threads
// that start or end while those are listed, at the cost of one read.
Result<uint64_t> ParseLoadAvgThreadCount(std::string_view text);

// The count comes from /proc/loadavg. Only when that file is missing or unreadable does it
// come from listing /proc and every /proc/<pid>/task: a process that exited between the two
// listings (its task directory is gone) is skipped, as its threads are; any other failure to
// list a task directory fails the whole reading.
Result<Process> ProcessPercentThread(const host::HostFs& fs);

// Two samples: the percentage and the count. No list on failure.
CollectResult ProcessPercent(const host::HostFs& fs);

}  // namespace k3::collect

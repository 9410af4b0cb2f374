#pragma once

// Thread count: every thread of every process counts once, against the kernel's PID limit
// (threads take their IDs from the same space as processes).

#include "base/result.h"
#include "collect/collector.h"
#include "host/host_fs.h"

namespace k3::collect {

struct Process {
  double Count = 0;        // distinct thread IDs on the host
  double UsedPercent = 0;  // Count as a percentage of /proc/sys/kernel/pid_max
};

// Lists /proc and every /proc/<pid>/task. A process that exited between the two listings (its
// task directory is gone) is skipped, as its threads are; any other failure to list a task
// directory fails the whole reading.
Result<Process> ProcessPercentThread(const HostFs& fs);

// Two samples: the percentage and the count. No list on failure.
CollectResult ProcessPercent(const HostFs& fs);

}  // namespace k3::collect

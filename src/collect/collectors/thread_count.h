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

// Lists /proc and every /proc/<pid>/task. A process whose task directory cannot be listed
// (it exited in between, for instance) fails the whole reading: a partial count would be
// reported as a real drop.
Result<Process> ProcessPercentThread(const HostFs& fs);

// Two samples: the percentage and the count. No list on failure.
CollectResult ProcessPercent(const HostFs& fs);

}  // namespace k3::collect

#pragma once

// Counts of the host's processes by scheduler state, kernel threads left out.

#include <map>
#include <string>

#include "collect/collector.h"
#include "host/proc_info.h"

namespace k3::collect {

// `ProcessStatusMetricMap`: the reported state letters and their metric names.
const std::map<std::string, std::string>& ProcessStatusMetricMap();

// One sample per letter of the map (0 when no process is in that state), no tags. A process
// whose parent is 2 (kthreadd) is a kernel thread and is skipped; a process whose state cannot
// be read is logged and skipped; other letters (I, T, ...) are counted but not reported. No list
// when the process list cannot be read.
CollectResult ProcessStatus(const host::ProcInfo& procs);

}  // namespace k3::collect

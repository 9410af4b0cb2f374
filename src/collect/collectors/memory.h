#pragma once

// Memory: the collector that turns the lines of /proc/meminfo into used/free amounts and
// percentages of memory and swap.

#include <atomic>

#include "collect/collector.h"
#include "host/host_fs.h"
#include "host/mem_info.h"

namespace k3::collect {

// Set once the four memory gauges have been exposed; they appear only after their first set.
extern std::atomic<bool> registerMem;

// Eight samples: used, free, swap used, swap free (kibibytes), then free, used, swap free and
// swap used percentages. Sets the four memory gauges. No list when /proc/meminfo is unreadable.
CollectResult MemMetrics(const host::HostFs& fs);

}  // namespace k3::collect

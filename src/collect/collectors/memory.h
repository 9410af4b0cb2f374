#pragma once

// Memory: the collector that turns the lines of /proc/meminfo into used/free amounts and
// percentages of memory and swap.

#include "collect/collector.h"
#include "collect/host_gauges.h"
#include "host/host_fs.h"
#include "host/mem_info.h"

namespace k3::collect {

// Eight samples: used, free, swap used, swap free (kibibytes), then free, used, swap free and
// swap used percentages. Sets the four memory gauges of `gauges` and exposes them after their first
// set. No list when /proc/meminfo is unreadable.
CollectResult MemMetrics(const host::HostFs& fs, HostGaugeSet& gauges);

}  // namespace k3::collect

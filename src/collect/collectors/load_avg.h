#pragma once

// Load averages from /proc/loadavg.

#include <string_view>

#include "base/result.h"
#include "collect/collector.h"
#include "collect/host_gauges.h"
#include "host/host_fs.h"

namespace k3::collect {

struct Loadavg {
  double Avg1min = 0;
  double Avg5min = 0;
  double Avg15min = 0;
};

// Parses the first three fields of the text of /proc/loadavg; the first field that is not a
// number is the error, and so are fewer than three fields.
Result<Loadavg> ParseLoadAvg(std::string_view text);

// Reads /proc/loadavg.
Result<Loadavg> LoadAvg(const host::HostFs& fs);

// Three samples (1, 5 and 15 minutes); sets the three load gauges of `gauges`. No list on failure.
CollectResult LoadAvgMetrics(const host::HostFs& fs, HostGaugeSet& gauges);

}  // namespace k3::collect

#pragma once

// The collector-group table: which collectors run together and how often. Adding a collector
// is one line here. An empty group starts no task.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collect/collectors/self_metrics.h"
#include "collect/sampling_loops.h"
#include "collect/scheduler.h"
#include "core/config.h"

namespace k3::collect {

// What the host collectors need from outside collection.
struct HostWiring {
  // The delivery pipeline's retry totals (transfer, gray transfer).
  std::function<std::pair<int64_t, int64_t>()> retry_counts;
  // The system log the kernel-log watch follows; empty keeps /var/log/messages.
  std::string klog_file;
};

// Gives the process-wide collectors their real command runner, updater lookup, retry counters
// and kernel-log file. The start sequence calls it once, before the table is built.
void WireHostCollectors(const HostWiring& wiring);

// The process-wide self metrics; the first call fixes their dependencies.
const SelfMetrics& GlobalSelfMetrics(std::optional<SelfMetricsDeps> deps = std::nullopt);

// The fifteen groups, in table order, with periods from `config`: T is `transfer.interval`
// (60 when not positive); each `interval.*` value is used when positive, else 60.
std::vector<FuncsAndInterval> BuildMappers(const config::GlobalConfig& config);

// The history updates of the process-wide collectors, for the sampling loops.
SamplingRoutines HostSamplingRoutines();

}  // namespace k3::collect

#pragma once

// Route sources over objects built as the agent builds them (the real host, the system clock,
// the current configuration, the status rig's pools and clients), for tests that serve whole
// route tables.

#include <string>

#include "core/clock.h"
#include "host/host_fs.h"
#include "http/route_sources.h"
#include "testutil/status_rig.h"

namespace k3::http {

// The exposition list /api/metrics shows in SourcesForTest.
inline ExpositionList& ExpositionForTest() {
  static auto* exposition = new ExpositionList();
  return *exposition;
}

inline const RouteSources& SourcesForTest() {
  static auto* rig = new testing::StatusRig();
  static auto* cpu = new collect::CpuStats(host::HostFs("/"), rig->gauges);
  static auto* patterns = new host::PatternCache();
  static auto* disk =
      new collect::DiskStatsHistory(host::HostFs("/"), SystemClock(), config::Config,
                                    std::string(), rig->gauges, *patterns);
  static auto* forwarder = new TransferForwarder(rig->transfer);
  static auto* status = new status::StatusSources(rig->Sources());
  static auto* push = new PushCounters();
  static auto* plugins = new PluginStats();
  static auto* metrics_requests = new MetricsRequestStats();
  static auto* self_stats = new SelfStatCounters();
  static const RouteSources sources{*cpu,
                                    *disk,
                                    *forwarder,
                                    rig->transfer,
                                    rig->hbs,
                                    *push,
                                    {rig->collect_stats, rig->stats, *plugins, *push,
                                     rig->transfer_pool, rig->hbs_pool, *self_stats, SystemClock()},
                                    ExpositionForTest(),
                                    *metrics_requests,
                                    {.clock = SystemClock()},
                                    status};
  return sources;
}

}  // namespace k3::http

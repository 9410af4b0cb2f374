#include "agent/once_mode.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "agent/once_collect.h"
#include "agent/once_output.h"
#include "collect/collectors/group_table.h"
#include "collect/collectors/process_pass.h"
#include "collect/monitor_lists.h"
#include "core/clock.h"
#include "core/config.h"
#include "host/host_fs.h"
#include "housekeeping/cgroup.h"
#include "log/logger.h"

namespace k3::agent {

int RunOnceMode(const std::string& config_path, bool json_lines, FILE* out, FILE* err) {
  // Before anything can log: the lines go to the report, never to a log file. Warnings and
  // errors are what a collector says when it fails or falls short.
  LogLineCollector lines;
  log::InitSinkLogger([&lines](int level, std::string_view text) { lines.Add(level, text); },
                      "WARN");

  if (Status loaded = config::TryLoadConfig(config_path, /*announce=*/false); !loaded.ok()) {
    fmt::print(err, "error: {}\n", loaded.error());
    return 1;
  }
  const std::shared_ptr<config::AgentConfig> cfg = config::Config();

  // As the start sequence does, but the monitored lists from the configuration alone (the
  // heartbeat service is not asked).
  collect::MonitorLists lists;
  collect::ApplyConfigLists(*cfg, lists);
  collect::ProcessCpuTable cpu_table;
  if (Status root = host::CheckHostRoot(cfg->host.Root()); !root.ok()) {
    fmt::print(err, "error: {}\n", root.error());
    return 1;
  }
  const host::HostFs host_root = host::HostFs::ForHostRoot(cfg->host.Root());
  host::ProcessScanner process_pass(host_root, SystemClock(), collect::kProcessPassReuse);
  collect::HostGaugeSet gauges;  // set by the collectors, shown nowhere in this mode
  SpareThreads helpers("k3-spare", 2);
  host::PatternCache patterns;
  // Nothing is delivered in this mode, so there are no retries to report.
  collect::HostCollectors collectors({host_root, SystemClock(), config::Config,
                                      host::RunShell, lists, cpu_table, process_pass,
                                      [] { return std::pair<int64_t, int64_t>{0, 0}; },
                                      cfg->collector.klogfile, gauges, helpers, patterns,
                                      housekeeping::ReadKernelRelease()});
  const std::vector<collect::CollectorGroup> groups = collect::BuildMappers(*cfg, collectors);

  const OnceResult result =
      CollectOnce(groups, collect::HostSamplingRoutines(collectors), SystemClock(), lines);
  fmt::print(out, "{}", json_lines ? SampleJsonLines(result) : SampleTable(result));
  fflush(out);
  fmt::print(err, "{}", RunReport(result));
  return AnyFailed(result) ? 1 : 0;
}

}  // namespace k3::agent

#pragma once

// Metrics about the agent itself:
//   AgentMetrics         alive, CPU and memory of the agent and of its updater process
//                        (found by its command line), every interval.agent seconds
//   AgentAddrResolution  whether Plugin.wget can be fetched over HTTP (5 s overall limit)
//   AgentRetry           the delivery pipeline's running retry totals
// None of them ever returns "no list": a value that cannot be had is reported as 0 (or 1 for
// the address check).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/result.h"
#include "base/spare_threads.h"
#include "collect/collector.h"
#include "collect/host_gauges.h"
#include "collect/process_cpu_table.h"
#include "core/config.h"
#include "host/process_scan.h"

namespace k3::collect {

// The updater is recognised by this text in its command line.
inline constexpr const char* kUpdaterPattern = "agent-update/bin/agent-update";
inline constexpr std::chrono::seconds kAddrCheckLimit{5};

// `getPid`, given the output of "pgrep -f <pattern>": the single process ID as text, or
// "process not exist" (nothing matched) / "multiple process" (several matched).
Result<std::string> UpdaterPidFromPgrep(const std::string& pgrep_output);
// The same rule over a process pass: the processes whose command line (or name, for one without
// a command line) contains the pattern, as `pgrep -f` matches them.
Result<std::string> UpdaterPidFromSnapshot(const host::ProcessSnapshot& snapshot);
// With `collector.gather` "command" in `config` runs pgrep (no shell), else looks in the
// shared process pass; then applies the rule above.
Result<std::string> GetUpdaterPid(host::ProcessScanner& scanner,
                                  const config::ConfigSource& config);

// `CheckAddr`: true when an HTTP GET of `url` completed with any status within `limit`
// (connection, time limit and addresses that cannot be parsed all give false). The request
// runs on one of `helpers` ("k3-addr-check" while it serves it).
bool CheckAddr(const std::string& url, SpareThreads& helpers,
               std::chrono::milliseconds limit = kAddrCheckLimit);

// Everything the self metrics read, injectable for tests.
struct SelfMetricsDeps {
  // Empty: no updater is looked for.
  std::function<Result<std::string>()> updater_pid;
  // Resident set size in bytes of a process.
  std::function<Result<uint64_t>(int32_t)> rss;
  int32_t self_pid = 0;  // 0: getpid()
  // TransferRetryNum and TransferGrayRetryNum.
  std::function<std::pair<int64_t, int64_t>()> retry_counts;
  // Whether `url` answers (CheckAddr on the agent's spare threads); empty: it does not.
  std::function<bool(const std::string& url)> check_addr;
  // The current configuration record (the address to check); required by AgentAddrResolution.
  config::ConfigSource config;
};

// Thread-safe: holds only its dependencies; each collector runs on its group's task.
class SelfMetrics {
 public:
  // `cpu`: the per-process CPU table the sampling loops fill; `gauges`: the host gauges set.
  // Both must outlive this.
  SelfMetrics(const ProcessCpuTable& cpu, HostGaugeSet& gauges, SelfMetricsDeps deps);

  CollectResult AgentMetrics() const;
  CollectResult AgentAddrResolution() const;
  CollectResult AgentRetry() const;

 private:
  int64_t rssMiB(int32_t pid) const;

  const ProcessCpuTable& cpu_;
  HostGaugeSet& gauges_;
  SelfMetricsDeps deps_;
};

}  // namespace k3::collect

/*
 * Builds the table that pairs metric functions with their collection intervals in seconds, and the
 * set of routines that update the CPU, disk and network counters. Both reach the same process-wide
 * statistics objects, so what a sampling routine updates belongs to the object its metric function
 * asks.
 */
#include "collect/mappers.h"

#include "collect/cpu_stat.h"
#include "collect/disk_stats.h"
#include "collect/load_avg.h"
#include "collect/mem_info.h"
#include "collect/mount_usage.h"
#include "collect/net_stat.h"
#include "collect/open_files.h"
#include "collect/process_count.h"

namespace k3::collect {
namespace {

// Zero and negative settings both become 60, so no entry gets an interval below one second.
int64_t OrDefault(int64_t seconds) { return seconds > 0 ? seconds : 60; }

// Never deleted, so the reference stays valid for callbacks that run during process exit.
const HostFs& Host() {
  static const HostFs* fs = new HostFs("/");
  return *fs;
}

}  // namespace

// Intervals are worked out once, here; a later configuration change needs a new table. An entry
// without functions still holds its numbered place.
std::vector<FuncsAndInterval> BuildMappers(const config::GlobalConfig& config) {
  const int64_t t = OrDefault(config.TransferInterval());
  const config::IntervalConfig& in = config.interval;
  return {
      // 1: PortMetrics, ProcessMetricsSafe, ProcessStatus.
      {{}, t},
      // 2
      {{{"IOStatsMetrics", [] { return GlobalDiskStats().IOStatsMetrics(); }}},
       OrDefault(in.diskio)},
      // 3: Top, SocketStatSummaryMetrics.
      {{}, t},
      // 4
      {{{"LoadAvgMetrics", [] { return LoadAvgMetrics(Host()); }}}, OrDefault(in.load)},
      // 5
      {{{"MemMetrics", [] { return MemMetrics(Host()); }}}, OrDefault(in.mem)},
      // 6
      {{{"CpuMetrics", [] { return GlobalCpuStats().CpuMetrics(); }}}, OrDefault(in.cpu)},
      // 7
      {{{"NetMetrics", [] { return GlobalNetStats().NetMetrics(); }}},
       OrDefault(config.IntervalNet())},
      // 8
      {{{"DfMetrics", [] { return GlobalDfCollector().DfMetrics(); }}}, t},
      // 9: AgentMetrics, at interval.agent.
      {{}, OrDefault(config.IntervalAgent())},
      // 10
      {{{"ProcessPercent", [] { return ProcessPercent(Host()); }}}, t},
      // 11: AgentAddrResolution.
      {{}, t},
      // 12: AgentRetry.
      {{}, t},
      // 13: FilledDataMetrics.
      {{}, t},
      // 14: KernelLog.
      {{}, t},
      // 15
      {{{"OpenFileNum", [] { return OpenFileNum(Host()); }}}, t},
  };
}

// The update results are dropped, so a caller learns nothing of a failed sample.
SamplingRoutines HostSamplingRoutines() {
  SamplingRoutines r;
  r.update_cpu = [] { (void)GlobalCpuStats().UpdateCpuStat(); };
  r.update_disk = [] { (void)GlobalDiskStats().UpdateDiskStats(); };
  r.update_ifstats = [] { (void)GlobalNetStats().UpdateIfStats(); };
  return r;
}

}  // namespace k3::collect

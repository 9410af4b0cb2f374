#include "collect/collectors/group_table.h"

#include "collect/collectors/command_collectors.h"
#include "collect/collectors/cpu_stat.h"
#include "collect/collectors/disk_stats.h"
#include "collect/collectors/host_gathering.h"
#include "collect/collectors/load_avg.h"
#include "collect/collectors/memory.h"
#include "collect/collectors/mount_usage.h"
#include "collect/collectors/net_stat.h"
#include "collect/collectors/open_files.h"
#include "collect/collectors/process_monitor.h"
#include "collect/collectors/self_metrics.h"
#include "collect/collectors/thread_count.h"
#include "collect/klog/kernel_log.h"
#include "host/command_runner.h"

namespace k3::collect {
namespace {

int64_t OrDefault(int64_t seconds) { return seconds > 0 ? seconds : 60; }

const HostFs& Host() {
  static const HostFs* fs = new HostFs("/");
  return *fs;
}

const ProcInfo& Procs() {
  static const ProcInfo* procs = new ProcInfo(HostFs("/"));
  return *procs;
}

}  // namespace

void WireHostCollectors(const HostWiring& wiring) {
  GlobalProcessMonitor().SetCommandRunner([](const std::string& line) { return GetCmdOutBytes(line); });
  GlobalProcessMonitor().SetUpdaterPidLookup(GetUpdaterPid);
  if (!wiring.klog_file.empty()) GlobalKernelLogWatch().SetMessagesPath(wiring.klog_file);
  SelfMetricsDeps deps;
  deps.rss = [](int32_t pid) { return Procs().Rss(pid); };
  deps.retry_counts = wiring.retry_counts;
  GlobalSelfMetrics(std::move(deps));
}

const SelfMetrics& GlobalSelfMetrics(std::optional<SelfMetricsDeps> deps) {
  static SelfMetrics* self = new SelfMetrics(deps ? std::move(*deps) : SelfMetricsDeps{});
  return *self;
}

std::vector<FuncsAndInterval> BuildMappers(const config::GlobalConfig& config) {
  const int64_t t = OrDefault(config.TransferInterval());
  const config::IntervalConfig& in = config.interval;
  return {
      // 1
      {{{"PortMetrics", [] { return GlobalHostGathering().PortMetrics(); }},
        {"ProcessMetricsSafe", [] { return GlobalProcessMonitor().ProcessMetricsSafe(); }},
        {"ProcessStatus", [] { return GlobalProcessMonitor().ProcessStatus(); }}},
       t},
      // 2
      {{{"IOStatsMetrics", [] { return GlobalDiskStats().IOStatsMetrics(); }}},
       OrDefault(in.diskio)},
      // 3
      {{{"Top", [] { return GlobalHostGathering().TopMetrics(); }},
        {"SocketStatSummaryMetrics",
         [] { return GlobalHostGathering().SocketStatSummaryMetrics(); }}},
       t},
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
      // 9
      {{{"AgentMetrics", [] { return GlobalSelfMetrics().AgentMetrics(); }}},
       OrDefault(config.IntervalAgent())},
      // 10
      {{{"ProcessPercent", [] { return ProcessPercent(Host()); }}}, t},
      // 11
      {{{"AgentAddrResolution", [] { return GlobalSelfMetrics().AgentAddrResolution(); }}}, t},
      // 12
      {{{"AgentRetry", [] { return GlobalSelfMetrics().AgentRetry(); }}}, t},
      // 13
      {{{"FilledDataMetrics", [] { return GlobalHostGathering().FilledDataMetrics(); }}}, t},
      // 14
      {{{"KernelLog", [] { return KernelLog(); }}}, t},
      // 15
      {{{"OpenFileNum", [] { return OpenFileNum(Host()); }}}, t},
  };
}

SamplingRoutines HostSamplingRoutines() {
  SamplingRoutines r;
  r.update_cpu = [] { (void)GlobalCpuStats().UpdateCpuStat(); };
  r.update_disk = [] { (void)GlobalDiskStats().UpdateDiskStats(); };
  r.update_ifstats = [] { (void)GlobalNetStats().UpdateIfStats(); };
  r.update_process = [] { GlobalProcessMonitor().UpdateProcessStat(); };
  r.update_common_process = [] { GlobalProcessMonitor().UpdateCommonProcessStat(); };
  r.kernel_log = [](const std::string& logdir) { CollectKernelLog(logdir); };
  return r;
}

}  // namespace k3::collect

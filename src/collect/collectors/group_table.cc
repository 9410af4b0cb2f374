#include "collect/collectors/group_table.h"

#include "collect/collectors/load_avg.h"
#include "collect/collectors/memory.h"
#include "collect/collectors/open_files.h"
#include "collect/collectors/thread_count.h"

namespace k3::collect {
namespace {

// A setting of 15 stays 15, while 0 or -5 becomes 60.
int64_t OrDefault(int64_t seconds) { return seconds > 0 ? seconds : 60; }

// The closures outlive the wiring struct, so they bind to the scanner and helpers it refers to,
// not to the struct, and copy the configuration source. `procs` is held by reference and must live
// as long as the returned deps.
SelfMetricsDeps SelfDeps(const host::ProcInfo& procs, const HostWiring& wiring) {
  SelfMetricsDeps deps;
  deps.rss = [&procs](int32_t pid) { return procs.Rss(pid); };
  deps.retry_counts = wiring.retry_counts;
  deps.updater_pid = [&scanner = wiring.scanner, config = wiring.config] {
    return GetUpdaterPid(scanner, config);
  };
  deps.check_addr = [&helpers = wiring.helpers](const std::string& url) {
    return CheckAddr(url, helpers);
  };
  deps.config = wiring.config;
  return deps;
}

// The system log the kernel-log watch follows: the configured file (or the default), the host's
// under a host root; under "/" a relative path stays relative to the working directory.
std::string KernelLogFile(const host::HostFs& root, const std::string& configured) {
  const std::string file =
      configured.empty() ? std::string(KernelLogWatch::kDefaultMessagesPath) : configured;
  return root.root().empty() ? file : root.Path(file);
}

}  // namespace

HostCollectors::HostCollectors(const HostWiring& wiring)
    : fs(wiring.root),
      clock(wiring.clock),
      gauges(wiring.gauges),
      procs(wiring.root),
      cpu(wiring.root, gauges),
      disk(wiring.root, clock, wiring.config, wiring.kernel_release, gauges, wiring.patterns),
      net(wiring.root, clock, wiring.config, gauges),
      df(wiring.root, wiring.config, gauges, wiring.patterns, wiring.helpers),
      processes({[&lists = wiring.lists] { return lists.Processes(); }, wiring.cpu_table,
                 wiring.scanner, gauges},
                ProcessMonitorDeps{.fs = wiring.root,
                                   .clock = clock,
                                   .config = wiring.config,
                                   .run_command =
                                       [run = wiring.run](const std::string& line) {
                                         return host::GetCmdOutBytes(line, run);
                                       }}),
      sockets(wiring.root),
      tcp_states(sockets, wiring.config, wiring.run, gauges),
      ports(sockets, wiring.lists, wiring.config, wiring.run, gauges),
      top(wiring.root, wiring.scanner, wiring.config, wiring.run, gauges),
      resend_volume(wiring.config, wiring.run, gauges),
      klog(wiring.lists, gauges, clock, KernelLogFile(wiring.root, wiring.klog_file),
           wiring.config, /*host_root=*/wiring.root.Path("/")),
      self(wiring.cpu_table, gauges, SelfDeps(procs, wiring)) {}

// Periods are computed once, as plain numbers, so a later configuration record changes nothing in
// a table already returned. The closures capture only `host`, not `config`.
std::vector<CollectorGroup> BuildMappers(const config::AgentConfig& config, HostCollectors& host) {
  // Shared by every group below that has no interval setting of its own, so a transfer interval of
  // 0 puts all of those at 60 seconds.
  const int64_t t = OrDefault(config.TransferInterval());
  const config::IntervalConfig& in = config.interval;
  return {
      // 1
      {{{"PortMetrics", [&host] { return host.ports.PortMetrics(); }},
        {"ProcessMetricsSafe", [&host] { return host.processes.ProcessMetricsSafe(); }},
        {"ProcessStatus", [&host] { return host.processes.ProcessStatus(); }}},
       t},
      // 2
      {{{"IOStatsMetrics", [&host] { return host.disk.IOStatsMetrics(); }}},
       OrDefault(in.diskio)},
      // 3
      {{{"Top", [&host] { return host.top.TopMetrics(); }},
        {"SocketStatSummaryMetrics",
         [&host] { return host.tcp_states.SocketStatSummaryMetrics(); }}},
       t},
      // 4
      {{{"LoadAvgMetrics", [&host] { return LoadAvgMetrics(host.fs, host.gauges); }}}, OrDefault(in.load)},
      // 5
      {{{"MemMetrics", [&host] { return MemMetrics(host.fs, host.gauges); }}}, OrDefault(in.mem)},
      // 6
      {{{"CpuMetrics", [&host] { return host.cpu.CpuMetrics(); }}}, OrDefault(in.cpu)},
      // 7
      {{{"NetMetrics", [&host] { return host.net.NetMetrics(); }}},
       OrDefault(config.IntervalNet())},
      // 8
      {{{"DfMetrics", [&host] { return host.df.DfMetrics(); }}}, t},
      // 9
      {{{"AgentMetrics", [&host] { return host.self.AgentMetrics(); }}},
       OrDefault(config.IntervalAgent())},
      // 10
      {{{"ProcessPercent", [&host] { return ProcessPercent(host.fs); }}}, t},
      // 11
      {{{"AgentAddrResolution", [&host] { return host.self.AgentAddrResolution(); }}}, t},
      // 12
      {{{"AgentRetry", [&host] { return host.self.AgentRetry(); }}}, t},
      // 13
      {{{"FilledDataMetrics", [&host] { return host.resend_volume.FilledDataMetrics(); }}}, t},
      // 14
      {{{"KernelLog", [&host] { return host.klog.KernelLog(); }}}, t},
      // 15
      {{{"OpenFileNum", [&host] { return OpenFileNum(host.fs, host.gauges); }}}, t},
  };
}

SamplingRoutines HostSamplingRoutines(HostCollectors& host) {
  SamplingRoutines r;
  // The returned status is dropped here and in the disk and network routines, so a failed update
  // does not reach the sampling loop through these callbacks.
  r.update_cpu = [&host] { (void)host.cpu.UpdateCpuStat(); };
  r.update_disk = [&host] {
    (void)host.disk.UpdateDiskStats();
    // Comes after the disk update so that the history sees the reading just taken. It also runs
    // when that update failed, in which case the disk table still holds its earlier readings.
    // Nothing here orders it after update_cpu; that is up to the caller of the routines.
    host.busy.Record(host.clock.Now(), host.cpu, host.disk);
  };
  r.update_ifstats = [&host] { (void)host.net.UpdateIfStats(); };
  r.update_process = [&host] { host.processes.UpdateProcessStat(); };
  r.update_common_process = [&host] { host.processes.UpdateCommonProcessStat(); };
  r.kernel_log = [&host](const std::string& logdir) { host.klog.CollectKernelLog(logdir); };
  return r;
}

}  // namespace k3::collect

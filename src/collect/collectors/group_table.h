#pragma once

// The collector-group table: which collectors run together and how often. Adding a collector
// is one line here. An empty group starts no task.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "collect/collectors/busy_history.h"
#include "collect/collectors/cpu_stat.h"
#include "collect/collectors/disk_stats.h"
#include "collect/collectors/mount_usage.h"
#include "collect/collectors/net_stat.h"
#include "collect/collectors/port_check.h"
#include "collect/collectors/process_monitor.h"
#include "collect/collectors/resend_volume.h"
#include "collect/collectors/top_processes.h"
#include "collect/collectors/self_metrics.h"
#include "collect/collectors/tcp_states.h"
#include "collect/monitor_lists.h"
#include "collect/process_cpu_table.h"
#include "collect/klog/kernel_log.h"
#include "collect/sampling_loops.h"
#include "collect/scheduler.h"
#include "core/config.h"
#include "host/host_fs.h"
#include "host/proc_info.h"
#include "host/process_scan.h"
#include "host/socket_table.h"

namespace k3::collect {

// What the host collectors need from outside collection. The referenced objects are the
// agent's own (built by the start sequence) and outlive the collectors.
struct HostWiring {
  // The host root every reading is taken under ("/" on a real host).
  host::HostFs root;
  // The time of the histories, the process samples and the kernel-log watch.
  Clock& clock;
  // The current configuration record.
  config::ConfigSource config;
  // Runs the shell lines of the command way.
  host::ShellRunner run;
  // The monitored lists (processes, ports, keyword rules).
  const MonitorLists& lists;
  // The per-process CPU table the process sampling steps fill.
  ProcessCpuTable& cpu_table;
  // The shared process pass.
  host::ProcessScanner& scanner;
  // The delivery pipeline's retry totals (transfer, gray transfer).
  std::function<std::pair<int64_t, int64_t>()> retry_counts;
  // The system log the kernel-log watch follows; empty keeps /var/log/messages.
  std::string klog_file;
  // The host gauges every collector sets.
  HostGaugeSet& gauges;
  // The threads the filesystem collector's statfs calls and the address check run on.
  SpareThreads& helpers;
  // The compiled patterns of the device, mount and filesystem lists.
  host::PatternCache& patterns;
  // The kernel release the disk statistics check /proc/diskstats against; empty when unknown.
  std::string kernel_release;
};

// The host collectors that keep a history or state between calls, each built from `wiring`.
// The start sequence builds one for the process and never destroys it (the sampling loops and
// group tasks use it).
// Thread-safe as its members are.
struct HostCollectors {
  explicit HostCollectors(const HostWiring& wiring);
  HostCollectors(const HostCollectors&) = delete;
  HostCollectors& operator=(const HostCollectors&) = delete;

  const host::HostFs fs;
  Clock& clock;
  // Set by every collector; the free-function collectors of the table get it too.
  HostGaugeSet& gauges;
  const host::ProcInfo procs;
  CpuStats cpu;
  DiskStatsHistory disk;
  NetStats net;
  DfCollector df;
  ProcessMonitor processes;
  // Read by the TCP states and the port check.
  host::SocketTable sockets;
  TcpStates tcp_states;
  PortCheck ports;
  TopProcesses top;
  const ResendVolume resend_volume;
  KernelLogWatch klog;
  const SelfMetrics self;
  // Fed by the one-second loop after each CPU and disk reading.
  BusyHistory busy;
};

// The fifteen groups, in table order, with periods from `config`: T is `transfer.interval`
// (60 when not positive); each `interval.*` value is used when positive, else 60.
// The collectors with a state are those of `host`.
std::vector<CollectorGroup> BuildMappers(const config::AgentConfig& config, HostCollectors& host);

// The history updates of `host`, for the sampling loops.
SamplingRoutines HostSamplingRoutines(HostCollectors& host);

}  // namespace k3::collect

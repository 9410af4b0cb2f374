#pragma once

// Monitoring of the listed processes: per matching process whether it is alive, its open
// descriptors, age, CPU share, memory share and resident size; and the two sampling steps that
// keep the per-process CPU table current.
//
// A monitored name whose matching processes keep changing their IDs (a service that forks short
// workers, say) would create a new tag set per ID. Such a name is put to sleep: all its samples
// carry pid=-1 until every matched ID has been seen before, and for 180 seconds after the last
// time it was put to sleep.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "collect/collector.h"
#include "collect/gauge_series.h"
#include "collect/host_gauges.h"
#include "collect/monitor_lists.h"
#include "collect/process_cpu_table.h"
#include "core/clock.h"
#include "core/config.h"
#include "host/expiring_cache.h"
#include "host/proc_info.h"
#include "host/process_scan.h"

namespace k3::collect {

// Match kinds (`ProcessType`): on the command's base name, or inside the arguments.
inline constexpr int32_t kProcessTypeCmd = 1;
inline constexpr int32_t kProcessTypeArg = 2;
// "cmd", "arg", or "" for a kind without a name (which matches nothing).
std::string_view ProcessTypeText(int32_t type);

// The base name of a path: trailing slashes dropped, then the part after the last slash;
// "" gives "." and a path of only slashes gives "/".
std::string BaseName(std::string_view path);

// `getProcessBytes`: the lines of `text` that contain `name`.
std::vector<std::string> getProcessBytes(std::string_view text, std::string_view name);

// The history of one monitored name. Fields are changed only by the monitoring collector, which
// runs on one task (ProcessMonitor serialises it); ThreadsMap is thread-safe on its own.
struct ProcHistoryWithName {
  explicit ProcHistoryWithName(Clock& clock);

  // Updates the record for one matched ID (see the .cc file); adds to `stable` an ID that was
  // already seen while the name sleeps.
  void setProcRecord(int64_t& stable, int32_t pid);

  std::string Name;
  int32_t Type = 0;
  std::string Tag;  // the tag text of the next sample of this name
  // IDs seen for this name; an entry lives 1 hour after it was last added.
  host::ExpiringCache<int32_t, bool> ThreadsMap;
  int64_t sleepTime = 0;     // Unix seconds of the last entry into sleep, 0 if never
  int64_t newThreadNum = 0;  // IDs first seen in the normal state since the last recovery
  bool status = true;        // true: normal, false: sleeping
  bool newCreate = true;     // true during the collection that created the record

 private:
  Clock& clock_;
};

using ProcessListSource = std::function<std::shared_ptr<const MonitorProcessList>()>;
// Runs a shell command and returns its standard output.
using CommandOutput = std::function<Result<std::string>(const std::string& command)>;
// The updater process's ID, as text.
using PidLookup = std::function<Result<std::string>()>;

// The objects a ProcessMonitor shares with the rest of the agent, all required.
struct ProcessMonitorShared {
  ProcessListSource processes;  // the monitored processes
  ProcessCpuTable& cpu_table;   // written by the sampling steps, read by the collectors
  host::ProcessScanner& scanner;  // the shared process pass
  HostGaugeSet& gauges;           // the process gauges are set here
};

// The rest of what a ProcessMonitor works on: the first four are required; the others take the
// defaults noted.
struct ProcessMonitorDeps {
  host::HostFs fs;              // the host root
  Clock& clock;                 // the time of the process samples and of the data's expiry
  config::ConfigSource config;  // the current configuration record (the gathering way)
  CommandOutput run_command;    // runs a command line of the command way
  PidLookup updater_pid{};      // empty: GetUpdaterPid() over the shared scanner and `config`
  int32_t self_pid = 0;         // 0: getpid()
};

// Thread-safe. ProcessMetricsSafe calls are serialised by metrics_mu_; the sampling steps share
// only the CPU table (locked inside); the two functions are fixed at construction.
class ProcessMonitor {
 public:
  ProcessMonitor(ProcessMonitorShared shared, ProcessMonitorDeps deps);
  ProcessMonitor(const ProcessMonitor&) = delete;
  ProcessMonitor& operator=(const ProcessMonitor&) = delete;

  // Collector: per monitored entry, an alive sample and six samples per matching process; sets
  // the process gauges. Always a list (empty when the process list cannot be read).
  CollectResult ProcessMetricsSafe();
  // Collector: process counts by state (see process_status.h).
  CollectResult ProcessStatus();

  // Sampling step: the CPU use of the agent itself and of its updater.
  void UpdateProcessStat();
  // Sampling step: the CPU use of every process whose "ps aux" line names a monitored entry
  // (with `collector.gather` "native": whose command line does, read from the shared process
  // pass, CPU use since the pass before); then drops the table's entries of ended processes.
  void UpdateCommonProcessStat();
  // CPU percentage of `pid` over one second (slept through the clock); 0 on any failure.
  double GetPIDCPUPercent(int32_t pid);

  // The processes among `pids` that match `entry`, in the order of `pids`.
  std::vector<int32_t> getInfoByProcName(const kestrel3::MonitorProcess& entry,
                                         const std::vector<int32_t>& pids);
  // A process's arguments as matched: a single argument with blanks is split at them.
  struct PidArgs {
    int32_t pid = 0;
    std::vector<std::string> args;  // never empty
  };
  struct CmdlineRead {
    std::vector<PidArgs> cmdlines;
    int64_t ended = 0;     // processes that ended since the listing (left out, logged at DEBUG)
    bool complete = true;  // false when a command line could not be read for another reason
  };
  // The command lines of `pids`. Kernel threads and processes that ended are left out; so is a
  // process whose command line cannot be read for another reason (logged as an error). Never
  // fails: a process coming or going costs only itself.
  CmdlineRead readCmdlines(const std::vector<int32_t>& pids);
  // The processes among `cmdlines` that match `entry`, in their order.
  std::vector<int32_t> matchProcName(const kestrel3::MonitorProcess& entry,
                                     const std::vector<PidArgs>& cmdlines);
  // The stored history of the entry's name (entering sleep when too many new IDs were seen), or
  // a new record that is not stored yet.
  std::shared_ptr<ProcHistoryWithName> getProcRecordByName(const kestrel3::MonitorProcess& entry);

  const host::ProcInfo& proc_info() const { return procs_; }
  // Matched or listed processes that ended while a pass read them, over the monitor's life.
  int64_t EndedProcesses() const { return ended_processes_.load(std::memory_order_relaxed); }

 private:
  int64_t nowSeconds();
  bool native() const;
  void commonProcessStatFromScan();
  void commonProcessStatFromPs();
  CommandOutput runner();
  PidLookup updaterPid();

  const host::ProcInfo procs_;
  Clock& clock_;
  const ProcessListSource processes_;
  ProcessCpuTable& cpu_table_;
  HostGaugeSet& gauges_;
  const int32_t self_pid_;

  std::mutex metrics_mu_;  // held for a whole ProcessMetricsSafe call
  std::atomic<int64_t> ended_processes_{0};

  const CommandOutput run_command_;
  const PidLookup updater_pid_;

  // The pid-labelled gauge series of the last pass; guarded by metrics_mu_.
  GaugeSeries pid_series_;
  host::ProcessScanner& scanner_;
  const config::ConfigSource config_;

  // `ProcessDataMap`: monitored name -> its history; an entry lives 8 hours after it was last
  // stored. Thread-safe on its own.
  host::ExpiringCache<std::string, std::shared_ptr<ProcHistoryWithName>> ProcessDataMap;
};

}  // namespace k3::collect

#pragma once

// CPU statistics: the two newest readings of /proc/stat, refreshed once a second by the
// sampling loop, and the per-CPU percentages computed from the difference between them.
//
// The two halves run on different tasks: UpdateCpuStat (the only writer) on the one-second
// sampling task, CpuMetrics on its collector-group task, GetProcStats on HTTP request tasks.
// A CPU whose counters did not move during the last second keeps the pair of readings it was
// compared on, so its percentages repeat the previous interval instead of becoming 0/0.

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "collect/collector.h"
#include "collect/host_gauges.h"
#include "host/host_fs.h"
#include "host/kept_file.h"

namespace k3::collect {

// The counters of one cpu line of /proc/stat, in the kernel's clock ticks.
struct CpuUsage {
  uint64_t User = 0;
  uint64_t Nice = 0;
  uint64_t System = 0;
  uint64_t Idle = 0;
  uint64_t Iowait = 0;
  uint64_t Irq = 0;
  uint64_t SoftIrq = 0;
  uint64_t Steal = 0;
  uint64_t Guest = 0;
  // The plain sum of every column of the line that parsed, guest time and any column after
  // the ninth included; every percentage is taken against it.
  uint64_t Total = 0;

  bool operator==(const CpuUsage&) const = default;
  // "{User:1, Nice:2, System:3, Idle:4, Iowait:5, Irq:6, SoftIrq:7, Steal:8, Guest:9, Total:45}"
  std::string ToString() const;
};

// One reading of /proc/stat.
struct ProcStat {
  // Keyed by line name: "cpu" for the aggregate line, "cpu0", "cpu1", ... for the processors.
  // Looked up by string_view too.
  std::map<std::string, CpuUsage, std::less<>> Cpus;
  uint64_t Ctxt = 0;
  uint64_t Processes = 0;
  uint64_t ProcsRunning = 0;
  uint64_t ProcsBlocked = 0;

  bool operator==(const ProcStat&) const = default;
  // "{Cpus:map[cpu:{...} cpu0:{...}], Ctxt:1, Processes:2, ProcsRunning:3, ProcsBlocking:4}",
  // the table in ascending name order.
  std::string ToString() const;
};

// JSON forms: a CpuUsage is an object with its ten field names as keys; a ProcStat an object
// with the keys Cpus, Ctxt, Processes, ProcsRunning and ProcsBlocked.
void to_json(nlohmann::json& j, const CpuUsage& u);
void to_json(nlohmann::json& j, const ProcStat& s);

// Slot 0 is the newest reading, slot 1 the one before; empty until that many readings exist.
using ProcStatHistory = std::array<std::optional<ProcStat>, 2>;

// The "/api/cache?type=proc" answer: a two-element array, newest reading first, null for an
// empty slot.
nlohmann::json ProcStatsJson(const ProcStatHistory& history);

// Parses the text of /proc/stat. Lines of fewer than two fields and lines of no interest are
// ignored; a cpu-line column that is not an unsigned decimal number is logged as a warning and
// skipped (the columns after it keep their positions); an unparsable ctxt/processes/
// procs_running/procs_blocked value reads as 0.
ProcStat ParseProcStat(std::string_view text);
// The same into `into`, whose earlier content is replaced: the table entries of lines that are
// there again are reused, so a reading of the same CPUs allocates nothing.
void ParseProcStat(std::string_view text, ProcStat& into);

// Thread-safe.
class CpuStats {
 public:
  // `gauges` (which must outlive this) are the host gauges the collector sets.
  CpuStats(host::HostFs fs, HostGaugeSet& gauges);
  CpuStats(const CpuStats&) = delete;
  CpuStats& operator=(const CpuStats&) = delete;

  // Reads and parses /proc/stat once (the read error is logged and returned).
  Result<ProcStat> CurrentProcStat() const;
  // Reads a new record and rotates the history; on a read failure the history is unchanged.
  Status UpdateCpuStat();
  // Whether two readings exist.
  bool CpuPrepared() const;
  // Copies of both slots, so that later updates do not change what was handed out.
  ProcStatHistory GetProcStats() const;

  // Percentages of one cpu line between the two newest readings. Each value comes from one
  // consistent pair of readings; a CPU not present in a slot counts as all-zero counters there.
  // A CPU without a tick in the interval gives NaN (or an infinity).
  double UsagePercent(std::string_view cpu) const;
  double IdlePercent(std::string_view cpu) const;
  // 0 (and a warning) when the iowait counter went backwards.
  double IowaitPercent(std::string_view cpu) const;
  double IrqPercent(std::string_view cpu) const;
  double SoftIrqPercent(std::string_view cpu) const;
  double UserPercent(std::string_view cpu) const;
  double NicePercent(std::string_view cpu) const;
  double SystemPercent(std::string_view cpu) const;
  double StealPercent(std::string_view cpu) const;
  double GuestPercent(std::string_view cpu) const;

  // The collector: ten samples per cpu line ("sys.host.cpu.usage", ".iowait", ".irq",
  // ".softirq", ".idle", ".user", ".nice", ".system", ".steal", ".guest", tagged "cpu=<line>"),
  // lines in the order cpu, cpu0, cpu1, ..., then the four processor counts
  // "sys.host.cpu.softirq.higher50/70/85/90" (the aggregate line is not counted). Sets the host
  // gauges to the unrounded values. A line with a NaN value is logged and left out. Empty
  // until two readings exist.
  CollectResult CpuMetrics() const;

 private:
  struct Pair {
    CpuUsage newer;
    CpuUsage older;
  };
  // The counters of `cpu` in both slots, taken under the read lock.
  Pair Counters(std::string_view cpu) const;

  const host::HostFs fs_;
  const host::KeptOpenFile proc_stat_;  // read every second
  HostGaugeSet& gauges_;
  // Serializes UpdateCpuStat. Guarded by it: the text buffer of the readings, and the record
  // that dropped out of the history, whose table the next reading reuses.
  std::mutex update_mu_;
  std::string text_;
  ProcStat spare_;
  mutable std::shared_mutex psLock;
  ProcStatHistory procStatHistory;  // guarded by psLock
};

}  // namespace k3::collect

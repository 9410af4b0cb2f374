#pragma once

// The five busiest processes: per process its CPU and memory share and its open descriptors,
// from a `top` listing (completed by `ls` and `grep` per process) or read from /proc, as
// `collector.gather` says at every pass. The samples, tags and gauges are the same both ways; a
// gathering that fails gives no sample either way.
//
// Read from /proc, the CPU use comes from the shared process pass (utime + stime since the pass
// before, in percent of one processor, as `top` shows it), the memory share from the resident
// pages of statm over MemTotal, the descriptor count from /proc/<pid>/fd (plus 2, the "." and
// ".." of the listing the command way counts), the user from the effective uid and the full name
// from the status file.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "collect/collector.h"
#include "collect/gauge_series.h"
#include "core/config.h"
#include "host/command_runner.h"
#include "host/host_fs.h"
#include "host/process_scan.h"

namespace k3::collect {

inline constexpr char kTopCmd[] = "top -bn1|head -20";
inline constexpr size_t kTopProcesses = 5;

struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;
  std::string User;
  double Cpu = 0;   // percent
  double Mem = 0;   // percent
  double File = 0;  // lines of the process's descriptor directory listing ("." and ".." included)
};

// ---- The command way ----

// The process lines of a `top -b` listing worth examining, in order, each split at white
// space: the lines after the first one holding "PID USER" that have at least 12 fields and
// whose name (12th field) is not "top" itself.
std::vector<std::vector<std::string>> TopProcessLines(std::string_view listing);

// The name `top` printed for `pid`, completed from the process's status file when `top` cut it
// short (a trailing "+"). Keeps the printed name when the lookup fails or finds nothing.
std::string postProcessName(uint32_t pid, const std::string& name,
                            const host::ShellRunner& run);

// Runs kTopCmd (5 s) and examines at most five process lines, listing each one's descriptor
// directory. A line whose process number is not all digits, whose listing fails or comes back
// empty (the process ended, or cannot be looked at) or whose numbers do not parse still counts
// as examined but yields no entry. Fails (logged) only when the top command fails or times out.
Result<std::vector<TopUsage>> Top(const host::ShellRunner& run);

// Three samples per entry ("sys.host.topprocess.cpu.usage", "...memory.usage", "...open.file",
// tag "pid=P,process=N,user=U"); sets the three top-process gauges. No list on failure or when
// there are no entries.
CollectResult TopMetrics(HostGaugeSet& gauges, const host::ShellRunner& run);
// The same from entries gathered any way; logs a failure and gives no list.
CollectResult TopSamples(const Result<std::vector<TopUsage>>& entries, HostGaugeSet& gauges);

// ---- Read from /proc ----

// The "Name:" and the effective uid (second number of "Uid:") of a status file; the name keeps
// its blanks and parentheses. Unset members were not found.
struct StatusNameUid {
  std::optional<std::string> name;
  std::optional<uint32_t> euid;
};
StatusNameUid ParseStatusNameUid(std::string_view status);

// uid -> user name from the text of /etc/passwd; malformed lines are skipped, the first line of
// a uid wins.
std::map<uint32_t, std::string> ParsePasswd(std::string_view text);

// The pass's processes, busiest first: CPU percent descending (unknown counts as 0), then
// resident pages descending, then pid ascending.
std::vector<const host::ProcessEntry*> BusiestFirst(const host::ProcessSnapshot& snapshot);

// Entries for the busiest processes of `snapshot` that can still be looked at, at most five: a
// process that ended since the pass (or whose descriptors or status cannot be read) is skipped
// and the next one taken. `page_size` is in bytes.
Result<std::vector<TopUsage>> NativeTop(const host::ProcessSnapshot& snapshot,
                                        const host::HostFs& fs, uint64_t page_size);

// ---- The collector ----

// Thread-safe: the top-process series are guarded by series_mu_, the scanner is thread-safe,
// the rest is immutable.
class TopProcesses {
 public:
  // `fs` is the host's root; `scanner` (which must outlive this) gives the shared process pass;
  // `config` the gathering way; `run` runs the command way; `gauges` (which must outlive this)
  // are set.
  TopProcesses(host::HostFs fs, host::ProcessScanner& scanner, config::ConfigSource config,
               host::ShellRunner run, HostGaugeSet& gauges);

  // Collector: the samples of the five, gathered the configured way. Also drops the
  // top-process gauge series of pids that left the five.
  CollectResult TopMetrics();

 private:
  Result<std::vector<TopUsage>> fromProc();

  const host::HostFs fs_;
  host::ProcessScanner& scanner_;
  const config::ConfigSource config_;
  const host::ShellRunner run_;
  const uint64_t page_size_;
  HostGaugeSet& gauges_;

  std::mutex series_mu_;
  GaugeSeries series_;  // guarded by series_mu_
};

}  // namespace k3::collect

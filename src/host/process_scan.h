#pragma once

// One pass over /proc: every process's stat line and command line, and each process's CPU use
// since the pass before. The busiest-process list, the per-process CPU table and the lookups
// of processes by command line all read the same pass, so a period costs one walk of /proc
// however many of them ask.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/clock.h"
#include "host/host_fs.h"

namespace k3::host {

struct ProcessEntry {
  int32_t pid = 0;
  std::string comm;  // the name in the stat line (at most 15 bytes, may hold blanks and parens)
  char state = 0;
  int32_t ppid = 0;
  uint64_t cpu_ticks = 0;  // utime + stime
  uint64_t starttime = 0;  // clock ticks after boot
  int64_t rss_pages = 0;
  // The arguments joined with blanks; empty for kernel threads and zombies.
  std::string command;
  // User plus system time since the previous pass over the time between the passes, in
  // percent of one processor; unknown on the first pass.
  std::optional<double> cpu_percent;

  // What `pgrep -f` matches: the command, or the name when there is none.
  std::string_view MatchText() const { return command.empty() ? comm : command; }
};

struct ProcessSnapshot {
  Clock::time_point taken;
  std::vector<ProcessEntry> procs;  // ascending pid

  // Null when the pid was not seen by this pass.
  const ProcessEntry* Find(int32_t pid) const;
};

// Joins a cmdline file's NUL-separated arguments with blanks (a trailing NUL dropped).
std::string JoinCmdline(std::string_view text);

// Sets the CPU percentages of `now` from the ticks each process spent since `previous`. A
// process absent from `previous`, or whose start time differs (its pid was reused), started
// within the interval, so all its ticks count. Without a previous pass, or when no time has
// passed, the percentages stay unknown.
void SetCpuPercents(const ProcessSnapshot* previous, ProcessSnapshot& now,
                    int64_t ticks_per_second);

// Reads /proc/<pid>/stat and cmdline of every process. A process that ends between the listing
// and the reading is left out; a stat line that does not parse is left out too. Fails only when
// /proc itself cannot be listed.
Result<ProcessSnapshot> ScanProcesses(const HostFs& fs, Clock::time_point taken);

// Thread-safe: the newest pass is shared by every caller within the reuse time.
class ProcessScanner {
 public:
  // `reuse`: a pass younger than this is handed out again. `first_gap`: the very first pass is
  // followed after this pause by a second one, so the first answer already knows CPU use.
  ProcessScanner(HostFs fs, Clock& clock, std::chrono::milliseconds reuse,
                 std::chrono::milliseconds first_gap = std::chrono::seconds(1),
                 int64_t ticks_per_second = 0 /* 0: the system's */);

  // The newest pass, or a new one when it is older than the reuse time.
  Result<std::shared_ptr<const ProcessSnapshot>> Latest();

  const HostFs& fs() const { return fs_; }
  int64_t ticks_per_second() const { return ticks_per_second_; }

 private:
  Result<std::shared_ptr<const ProcessSnapshot>> scan(const ProcessSnapshot* previous);

  const HostFs fs_;
  Clock& clock_;
  const std::chrono::milliseconds reuse_;
  const std::chrono::milliseconds first_gap_;
  const int64_t ticks_per_second_;

  std::mutex mu_;  // held across a pass, so callers arriving meanwhile share it
  // Guarded by mu_.
  std::shared_ptr<const ProcessSnapshot> last_;
};

}  // namespace k3::host

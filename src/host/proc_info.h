#pragma once

// Per-process information read from /proc/<pid>: the process list, argument vector, parent,
// scheduler state, creation time, open descriptors, resident size and CPU use. Everything is read
// afresh on each call. A process that has exited shows as an error of kind kNotFound, whatever
// the kernel answered: the open fails (ENOENT), the read fails (ESRCH), or the file comes back
// short and the process's directory is gone by the time that is noticed. Any other error is a
// real read failure (a permission, say).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/clock.h"
#include "host/host_fs.h"
#include "host/pid_stat.h"

namespace k3::host {

// Splits a cmdline file at its NULs; one trailing NUL is the terminator, not an empty argument.
// Bytes are kept as they are (arguments need not be UTF-8).
std::vector<std::string> ParseCmdline(std::string_view text);
// The first character of the value of the "State:" line of a status file ("" when the value is
// empty); an error when there is no such line.
Result<std::string> ParseStatusState(std::string_view text);
// The "btime" of /proc/stat, seconds since the epoch.
Result<int64_t> ParseBootTime(std::string_view text);
// ParseBootTime of /proc/stat under `fs`.
Result<int64_t> ReadBootTime(const HostFs& fs);

// Thread-compatible; immutable after construction, so it can be shared freely.
class ProcInfo {
 public:
  explicit ProcInfo(HostFs fs);

  // The numeric entries of /proc, in ascending order.
  Result<std::vector<int32_t>> Pids() const;
  // Whether /proc/<pid> exists (the error is "stat /proc/<pid>: no such file or directory").
  Status Exists(int32_t pid) const;
  // Empty for kernel threads and zombies.
  Result<std::vector<std::string>> Cmdline(int32_t pid) const;
  Result<int32_t> Ppid(int32_t pid) const;
  // The state letter from the status file ("R", "S", "D", "Z", "I", ...).
  Result<std::string> State(int32_t pid) const;
  // Milliseconds since the epoch: boot time plus the start time after boot.
  Result<int64_t> CreateTimeMs(int32_t pid) const;
  // Entries of /proc/<pid>/fd whose link can be read.
  Result<int64_t> NumFds(int32_t pid) const;
  // Resident set size in bytes (resident pages of statm times the page size).
  Result<uint64_t> Rss(int32_t pid) const;
  // 100 * Rss / MemTotal of /proc/meminfo.
  Result<double> MemoryPercent(int32_t pid) const;
  // User plus system time spent during `interval` (slept through `clock`), as a percentage of
  // the interval: one fully busy processor gives 100, several give more.
  Result<double> CpuPercent(int32_t pid, std::chrono::milliseconds interval, Clock& clock) const;

  const HostFs& fs() const { return fs_; }

 private:
  Result<std::string> readPidFile(int32_t pid, std::string_view name) const;
  // `error` from a file of `pid` that did not parse, of kind kNotFound if the process is gone.
  Error unreadable(int32_t pid, Error error) const;
  Result<PidStat> stat(int32_t pid) const;

  HostFs fs_;
  int64_t clock_ticks_;  // per second
  uint64_t page_size_;   // bytes
};

}  // namespace k3::host

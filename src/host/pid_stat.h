#pragma once

// /proc/<pid>/stat, read by the process reader, the self statistics and the process metrics of
// the exposition, and the clock tick its times are counted in.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace k3::host {

// The fields of /proc/<pid>/stat that are used here.
struct PidStat {
  std::string comm;  // between the first '(' and the last ')'
  char state = 0;
  int32_t ppid = 0;
  uint64_t flags = 0;        // the kernel's PF_* bits
  uint64_t utime = 0;        // clock ticks
  uint64_t stime = 0;        // clock ticks
  int64_t num_threads = 0;
  uint64_t starttime = 0;    // clock ticks after boot
  uint64_t vsize = 0;        // bytes
  int64_t rss = 0;           // resident pages
};

// The flag of a kernel thread: it has no command line and no memory of its own.
inline constexpr uint64_t kPfKthread = 0x00200000;

// Parses the text of /proc/<pid>/stat, through the rss field; a line cut short is refused rather
// than read from the wrong columns. The command name may hold blanks and parentheses, so the
// fields are taken after the LAST ')'.
Result<PidStat> ParsePidStat(std::string_view text);

// Clock ticks per second, the unit of the stat file's times (sysconf, at least 1).
int64_t ClockTicksPerSecond();

}  // namespace k3::host

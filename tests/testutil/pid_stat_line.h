#pragma once

// /proc/<pid>/stat lines and a /proc/stat text for fixture trees; every field not given as in a
// real one.

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace k3::host {

inline std::string PidStatLine(uint64_t utime, uint64_t stime) {
  return "7 (busy) R 1 7 7 0 -1 4194304 117 0 0 0 " + std::to_string(utime) + " " +
         std::to_string(stime) +
         " 0 0 20 0 1 0 2349940 2654208 367 18446744073709551615 1 1 1 0 0 0 0 6 65536 0 0 0 17 "
         "1 0 0 0 0 0 1 1 1 1 1 1 1 0\n";
}

// A stat line as this host's kernel (6.x) writes it for a process, with the CPU times, the
// thread count, the start ticks and the resident pages set by the caller. The command name
// holds ") (" to show that the fields are found after the last parenthesis.
inline std::string AgentStatLine(int64_t utime, int64_t stime, int64_t threads, int64_t start_ticks,
                                 int64_t rss_pages) {
  return fmt::format(
      "4242 (k3 agent) (x)) S 1 4242 4242 0 -1 4194560 5237 0 0 0 {} {} 0 0 20 0 {} 0 {} "
      "1202655232 {} 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 "
      "0 0\n",
      utime, stime, threads, start_ticks, rss_pages);
}

// A /proc/stat text with boot time `btime`.
inline std::string ProcStatText(int64_t btime) {
  return fmt::format(
      "cpu  1145 0 1290 2339815 208 0 56 0 0 0\ncpu0 573 0 645 1169907 104 0 28 0 0 0\n"
      "intr 1 2 3\nctxt 918273\nbtime {}\nprocesses 9121\nprocs_running 1\nprocs_blocked 0\n",
      btime);
}

}  // namespace k3::host

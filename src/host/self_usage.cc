#include "host/self_usage.h"

#include "host/pid_stat.h"

namespace k3::collect {

Result<SelfUsage> ReadSelfUsage(const HostFs& fs, int64_t page_size, int64_t ticks_per_second) {
  Result<std::string> text = fs.ReadFile("/proc/self/stat");
  if (!text.ok()) return Error{text.error()};
  Result<PidStat> stat = ParsePidStat(*text);
  if (!stat.ok()) return Error{stat.error()};
  SelfUsage u;
  u.cpu_seconds = static_cast<double>(stat->utime + stat->stime) /
                  static_cast<double>(ticks_per_second > 0 ? ticks_per_second : 100);
  u.rss_bytes = stat->rss * page_size;
  u.threads = stat->num_threads;
  if (Result<std::vector<std::string>> fds = fs.ListDir("/proc/self/fd"); fds.ok()) {
    u.open_fds = static_cast<int64_t>(fds->size());
  }
  return u;
}

}  // namespace k3::collect

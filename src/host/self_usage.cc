/*
 * Reads the running process's own CPU time, memory, threads, descriptors and start time from
 * /proc/self. Several functions begin with the parsed stat line; those that need a point in time
 * add the boot time from /proc/stat, because the start time is counted in ticks after boot.
 * Nothing is kept between calls.
 */
#include "host/self_usage.h"

#include <fmt/format.h>
#include <unistd.h>

#include "host/pid_stat.h"
#include "host/proc_info.h"
#include "host/text.h"

namespace k3::host {
namespace {

Result<PidStat> ReadSelfStat(const HostFs& fs) {
  Result<std::string> text = fs.ReadFile("/proc/self/stat");
  if (!text.ok()) return Error{text.error()};
  return ParsePidStat(*text);
}

struct StatAndBoot {
  PidStat stat;
  int64_t boot_time = 0;
};

Result<StatAndBoot> ReadSelfStatAndBoot(const HostFs& fs) {
  Result<PidStat> stat = ReadSelfStat(fs);
  if (!stat.ok()) return Error{stat.error()};
  Result<int64_t> boot = ReadBootTime(fs);
  if (!boot.ok()) return Error{boot.error()};
  return StatAndBoot{*stat, *boot};
}

}  // namespace

Result<SelfUsage> ReadSelfUsage(const HostFs& fs, int64_t page_size, int64_t ticks_per_second) {
  Result<PidStat> stat = ReadSelfStat(fs);
  if (!stat.ok()) return Error{stat.error()};
  SelfUsage u;
  u.cpu_seconds = static_cast<double>(stat->utime + stat->stime) /
                  static_cast<double>(ticks_per_second > 0 ? ticks_per_second : 100);
  u.rss_bytes = stat->rss * page_size;
  u.threads = stat->num_threads;
  // A failed listing does not fail the whole reading; open_fds is then left as SelfUsage
  // initialises it.
  if (Result<std::vector<std::string>> fds = fs.ListDir("/proc/self/fd"); fds.ok()) {
    u.open_fds = static_cast<int64_t>(fds->size());
  }
  return u;
}

Result<std::chrono::system_clock::time_point> ReadSelfStartTime(const HostFs& fs) {
  Result<StatAndBoot> p = ReadSelfStatAndBoot(fs);
  if (!p.ok()) return Error{p.error()};
  const int64_t ticks = ClockTicksPerSecond();
  // The division drops the part below a second: 12345 ticks at 100 per second count as 123 s after
  // boot.
  return std::chrono::system_clock::time_point(
      std::chrono::seconds(p->boot_time + static_cast<int64_t>(p->stat.starttime) / ticks));
}

// This is the average since the process started, not its recent load: 3 s of CPU time in a life of
// 600 s gives 0.5.
Result<double> ReadSelfCpuPercent(const HostFs& fs, Clock& clock) {
  Result<StatAndBoot> p = ReadSelfStatAndBoot(fs);
  if (!p.ok()) return Error{p.error()};
  const int64_t ticks = ClockTicksPerSecond();
  // Start time to the tick (10 ms), so a young process is not off by up to a second.
  const int64_t created_ms =
      p->boot_time * 1000 + static_cast<int64_t>(p->stat.starttime) * (1000 / ticks);
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  const double elapsed = static_cast<double>(now_ms - created_ms) / 1000.0;
  // With the clock at or before the start time there is no span to divide by, so the answer is 0
  // rather than an error.
  if (elapsed <= 0) return 0.0;
  const double cpu_seconds =
      static_cast<double>(p->stat.utime + p->stat.stime) / static_cast<double>(ticks);
  const double percent = cpu_seconds / elapsed * 100;
  // Two decimals by way of the text, so the JSON shows exactly what an operator would read.
  Result<double> rounded = ParseDouble(fmt::format("{:.2f}", percent));
  if (!rounded.ok()) return Error{rounded.error()};
  return *rounded;
}

Result<uint32_t> ReadSelfRssMiB(const HostFs& fs, int64_t page_size) {
  Result<PidStat> stat = ReadSelfStat(fs);
  if (!stat.ok()) return Error{stat.error()};
  // A page size of zero or less stands for the system's own.
  if (page_size <= 0) page_size = ::sysconf(_SC_PAGESIZE);
  const uint64_t bytes = static_cast<uint64_t>(stat->rss) * static_cast<uint64_t>(page_size);
  // The shift divides by 1048576 and rounds down: 25600 pages of 4096 bytes give 100.
  return static_cast<uint32_t>(bytes >> 20);
}

// The task directory has one entry per thread, so its length is the count and no file in it needs
// opening.
Result<int64_t> CountSelfThreads(const HostFs& fs) {
  Result<std::vector<std::string>> tasks = fs.ListDir("/proc/self/task");
  if (!tasks.ok()) return Error{tasks.error()};
  return static_cast<int64_t>(tasks->size());
}

Result<std::vector<SelfThread>> ReadSelfThreads(const HostFs& fs) {
  Result<std::vector<std::string>> tasks = fs.ListDir("/proc/self/task");
  if (!tasks.ok()) return Error{tasks.error()};
  std::vector<SelfThread> out;
  out.reserve(tasks->size());
  for (const std::string& tid : *tasks) {
    Result<int64_t> id = ParseInt64(tid);
    if (!id.ok()) continue;
    Result<std::string> comm = fs.ReadFile("/proc/self/task/" + tid + "/comm");
    // A thread can end between the listing and this read; it then stays in the result under the
    // name "?", while an entry that is not a number was skipped above.
    out.push_back(
        {static_cast<pid_t>(*id), comm.ok() ? std::string(TrimSpace(*comm)) : std::string("?")});
  }
  return out;
}

}  // namespace k3::host

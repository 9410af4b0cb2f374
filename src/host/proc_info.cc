#include "host/proc_info.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/errno_text.h"
#include "host/mem_info.h"

namespace k3::host {
namespace {

// A pid directory name: digits only, fitting a pid.
bool ParsePidName(const std::string& name, int32_t* pid) {
  // The digit test comes first because from_chars would accept a leading minus sign; from_chars
  // then refuses a number too large for int32_t.
  if (name.empty() || !std::all_of(name.begin(), name.end(),
                                   [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return false;
  }
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), *pid);
  return ec == std::errc() && end == name.data() + name.size();
}

}  // namespace

std::vector<std::string> ParseCmdline(std::string_view text) {
  std::vector<std::string> args;
  if (text.empty()) return args;
  // Only one NUL is dropped: "a" followed by two NULs gives "a" and an empty argument, and a lone
  // NUL gives one empty argument.
  if (text.back() == '\0') text.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    const size_t nul = text.find('\0', start);
    // For the last argument nul is npos, and npos - start is still large enough for substr to take
    // all that is left.
    args.emplace_back(text.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return args;
}

Result<std::string> ParseStatusState(std::string_view text) {
  for (std::string_view line : SplitLines(text)) {
    if (!line.starts_with("State:")) continue;
    // Skips the six characters of "State:", so a value of "S (sleeping)" ends up as "S".
    std::string_view value = TrimSpace(line.substr(6));
    return std::string(value.substr(0, std::min<size_t>(1, value.size())));
  }
  return Error{"no State line in status"};
}

Result<int64_t> ParseBootTime(std::string_view text) {
  for (std::string_view line : SplitLines(text)) {
    std::vector<std::string_view> f = SplitFields(line);
    if (f.size() == 2 && f[0] == "btime") {
      Result<int64_t> v = ParseInt64(f[1]);
      if (!v.ok()) return Error{fmt::format("btime: {}", v.error())};
      return *v;
    }
  }
  return Error{"no btime line in /proc/stat"};
}

Result<int64_t> ReadBootTime(const HostFs& fs) {
  Result<std::string> text = fs.ReadFile("/proc/stat");
  if (!text.ok()) return Error{text.error()};
  return ParseBootTime(*text);
}

// The tick rate and the page size are asked for once, here. Both have a floor of 1, so the
// divisions by clock_ticks_ never meet a zero.
ProcInfo::ProcInfo(HostFs fs)
    : fs_(std::move(fs)),
      clock_ticks_(ClockTicksPerSecond()),
      page_size_(static_cast<uint64_t>(std::max<long>(1, sysconf(_SC_PAGESIZE)))) {}

Result<std::string> ProcInfo::readPidFile(int32_t pid, std::string_view name) const {
  return fs_.ReadFile(fmt::format("/proc/{}/{}", pid, name));
}

Error ProcInfo::unreadable(int32_t pid, Error error) const {
  // A process that is exiting can hand out a short or empty file before its directory goes;
  // once the directory is gone, whatever the read gave means the process ended.
  if (error.kind != ErrorKind::kNotFound && !Exists(pid).ok()) error.kind = ErrorKind::kNotFound;
  return error;
}

Result<PidStat> ProcInfo::stat(int32_t pid) const {
  Result<std::string> text = readPidFile(pid, "stat");
  if (!text.ok()) return text.failure();
  Result<PidStat> st = ParsePidStat(*text);
  if (!st.ok()) return unreadable(pid, st.failure());
  return st;
}

Result<std::vector<int32_t>> ProcInfo::Pids() const {
  Result<std::vector<std::string>> names = fs_.ListDir("/proc");
  if (!names.ok()) return Error{names.error()};
  std::vector<int32_t> pids;
  for (const std::string& name : *names) {
    int32_t pid = 0;
    if (ParsePidName(name, &pid)) pids.push_back(pid);
  }
  // Sorted as numbers, since by name "10" would come before "9".
  std::sort(pids.begin(), pids.end());
  return pids;
}

Status ProcInfo::Exists(int32_t pid) const {
  const std::string abs = fmt::format("/proc/{}", pid);
  struct ::stat st {};
  if (::stat(fs_.Path(abs).c_str(), &st) != 0) {
    const int err = errno;
    return Error{fmt::format("stat {}: {}", abs, ErrnoText(err)), ErrnoKind(err)};
  }
  return Status::Ok();
}

Result<std::vector<std::string>> ProcInfo::Cmdline(int32_t pid) const {
  Result<std::string> text = readPidFile(pid, "cmdline");
  if (!text.ok()) return text.failure();
  return ParseCmdline(*text);
}

Result<int32_t> ProcInfo::Ppid(int32_t pid) const {
  Result<PidStat> st = stat(pid);
  if (!st.ok()) return st.failure();
  return st->ppid;
}

Result<std::string> ProcInfo::State(int32_t pid) const {
  Result<std::string> text = readPidFile(pid, "status");
  if (!text.ok()) return text.failure();
  Result<std::string> state = ParseStatusState(*text);
  if (!state.ok()) return unreadable(pid, state.failure());
  return state;
}

Result<int64_t> ProcInfo::CreateTimeMs(int32_t pid) const {
  Result<PidStat> st = stat(pid);
  if (!st.ok()) return st.failure();
  Result<int64_t> btime = ReadBootTime(fs_);
  if (!btime.ok()) return Error{btime.error()};
  return *btime * 1000 + static_cast<int64_t>(st->starttime) * 1000 / clock_ticks_;
}

Result<int64_t> ProcInfo::NumFds(int32_t pid) const {
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  Result<std::vector<std::string>> names = fs_.ListDir(dir);
  if (!names.ok()) return names.failure();
  int64_t n = 0;
  char buf[1];
  for (const std::string& name : *names) {
    // A descriptor closed since the listing no longer has a link; only the size of the
    // answer matters, so a one-byte buffer is enough.
    if (::readlink(fs_.Path(dir + "/" + name).c_str(), buf, sizeof buf) >= 0) ++n;
  }
  return n;
}

Result<uint64_t> ProcInfo::Rss(int32_t pid) const {
  Result<std::string> text = readPidFile(pid, "statm");
  if (!text.ok()) return text.failure();
  std::vector<std::string_view> f = SplitFields(*text);
  if (f.size() < 2) {
    return unreadable(pid, Error{fmt::format("malformed statm of {}: {} fields", pid, f.size())});
  }
  Result<uint64_t> pages = ParseUint64(f[1]);
  if (!pages.ok()) return Error{"malformed statm resident pages: " + pages.error()};
  return *pages * page_size_;
}

Result<double> ProcInfo::MemoryPercent(int32_t pid) const {
  Result<uint64_t> rss = Rss(pid);
  if (!rss.ok()) return rss.failure();
  Result<Mem> mem = MemInfo(fs_);
  if (!mem.ok()) return Error{mem.error()};
  if (mem->MemTotal == 0) return Error{"MemTotal of /proc/meminfo is 0"};
  return 100 * static_cast<double>(*rss) / (static_cast<double>(mem->MemTotal) * 1024);
}

Result<double> ProcInfo::CpuPercent(int32_t pid, std::chrono::milliseconds interval,
                                    Clock& clock) const {
  if (interval <= std::chrono::milliseconds::zero()) return Error{"interval must be positive"};
  Result<PidStat> before = stat(pid);
  if (!before.ok()) return before.failure();
  clock.SleepFor(interval);
  Result<PidStat> after = stat(pid);
  if (!after.ok()) return after.failure();
  // A pid reused by another process within the interval would give a negative delta; the
  // caller decides what a negative figure means.
  const double ticks = static_cast<double>(after->utime + after->stime) -
                       static_cast<double>(before->utime + before->stime);
  const double seconds = std::chrono::duration<double>(interval).count();
  return ticks / static_cast<double>(clock_ticks_) / seconds * 100;
}

}  // namespace k3::host

#include "host/process_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/errno_text.h"
#include "host/pid_stat.h"

namespace k3::host {
namespace {

// A command line longer than this is cut: matching and the table need its beginning only.
constexpr size_t kMaxCmdline = 64 * 1024;

// Reads a small /proc file whole through a relative path under `dirfd`; false when it cannot
// be opened or read (the process ended).
bool ReadAt(int dirfd, const char* name, std::string& out, size_t limit) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  bool ok = true;
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any byte arrives; that is no failure, so the read
      // is tried again.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Bytes arrive in blocks of up to 4096, so the last block can carry the text past the limit.
  if (out.size() > limit) out.resize(limit);
  return ok;
}

bool PidName(std::string_view name, int32_t& pid) {
  // from_chars would accept "-1", so the first character must be a digit; the check of end below
  // refuses "12a".
  if (name.empty() || name[0] < '0' || name[0] > '9') return false;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  return ec == std::errc() && end == name.data() + name.size();
}

}  // namespace

const ProcessEntry* ProcessSnapshot::Find(int32_t pid) const {
  // A binary search, correct only while procs is in ascending pid order, as ScanProcesses leaves
  // it.
  auto it = std::lower_bound(procs.begin(), procs.end(), pid,
                             [](const ProcessEntry& e, int32_t p) { return e.pid < p; });
  return it != procs.end() && it->pid == pid ? &*it : nullptr;
}

std::string JoinCmdline(std::string_view text) {
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  std::string out(text);
  std::replace(out.begin(), out.end(), '\0', ' ');
  return out;
}

void SetCpuPercents(const ProcessSnapshot* previous, ProcessSnapshot& now,
                    int64_t ticks_per_second) {
  if (previous == nullptr) return;
  const double seconds = std::chrono::duration<double>(now.taken - previous->taken).count();
  if (seconds <= 0 || ticks_per_second <= 0) return;
  for (ProcessEntry& e : now.procs) {
    const ProcessEntry* before = previous->Find(e.pid);
    uint64_t ticks = e.cpu_ticks;
    if (before != nullptr && before->starttime == e.starttime) {
      // A total lower than before counts as 0, because the unsigned subtraction would wrap to a
      // huge number.
      ticks = e.cpu_ticks >= before->cpu_ticks ? e.cpu_ticks - before->cpu_ticks : 0;
    }
    // At 100 ticks per second, 150 ticks over 2 s between the passes give 75.
    e.cpu_percent =
        100.0 * static_cast<double>(ticks) / static_cast<double>(ticks_per_second) / seconds;
  }
}

Result<ProcessSnapshot> ScanProcesses(const HostFs& fs, Clock::time_point taken) {
  const std::string proc = fs.Path("/proc");
  DIR* dir = ::opendir(proc.c_str());
  if (dir == nullptr) return Error{fmt::format("open /proc: {}", ErrnoText(errno))};
  ProcessSnapshot snap;
  snap.taken = taken;
  std::string text;
  while (struct dirent* d = ::readdir(dir)) {
    int32_t pid = 0;
    if (!PidName(d->d_name, pid)) continue;
    // Every file of one process is opened relative to its directory, so a pid reused
    // between two reads cannot mix two processes' files.
    const int pfd = ::openat(::dirfd(dir), d->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pfd < 0) continue;  // ended since the listing
    ProcessEntry e;
    e.pid = pid;
    bool ok = ReadAt(pfd, "stat", text, 4096);
    uint64_t flags = 0;
    if (ok) {
      Result<PidStat> st = ParsePidStat(text);
      ok = st.ok();
      if (ok) {
        e.comm = std::move(st->comm);
        e.state = st->state;
        e.ppid = st->ppid;
        e.cpu_ticks = st->utime + st->stime;
        e.starttime = st->starttime;
        e.rss_pages = st->rss;
        flags = st->flags;
      }
    }
    // A kernel thread's command line is empty: reading it would only cost a file open.
    if (ok && (flags & kPfKthread) == 0) {
      // A command line that cannot be read means the process ended after its stat line.
      ok = ReadAt(pfd, "cmdline", text, kMaxCmdline);
      if (ok) e.command = JoinCmdline(text);
    }
    ::close(pfd);
    if (ok) snap.procs.push_back(std::move(e));
  }
  ::closedir(dir);
  std::sort(snap.procs.begin(), snap.procs.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return snap;
}

ProcessScanner::ProcessScanner(HostFs fs, Clock& clock, std::chrono::milliseconds reuse,
                               std::chrono::milliseconds first_gap, int64_t ticks_per_second)
    : fs_(std::move(fs)),
      clock_(clock),
      reuse_(reuse),
      first_gap_(first_gap),
      ticks_per_second_(ticks_per_second > 0 ? ticks_per_second : ClockTicksPerSecond()) {}

Result<std::shared_ptr<const ProcessSnapshot>> ProcessScanner::scan(
    const ProcessSnapshot* previous) {
  Result<ProcessSnapshot> snap = ScanProcesses(fs_, clock_.Now());
  if (!snap.ok()) return Error{snap.error()};
  SetCpuPercents(previous, *snap, ticks_per_second_);
  return std::shared_ptr<const ProcessSnapshot>(
      std::make_shared<ProcessSnapshot>(std::move(*snap)));
}

Result<std::shared_ptr<const ProcessSnapshot>> ProcessScanner::Latest() {
  // The first call holds the lock for two scans and the pause between them; callers arriving
  // meanwhile wait and then normally get the fresh snapshot.
  std::lock_guard lock(mu_);
  const Clock::time_point now = clock_.Now();
  // If the clock was set back to before the kept pass, its age is negative and would pass for
  // young, so that case scans again.
  if (last_ != nullptr && now >= last_->taken && now - last_->taken < reuse_) return last_;
  if (last_ == nullptr) {
    Result<std::shared_ptr<const ProcessSnapshot>> base = scan(nullptr);
    if (!base.ok()) return base;
    // Kept before the second scan, so a failure there still leaves a base for later calls, and
    // they do not pause again.
    last_ = *base;
    clock_.SleepFor(first_gap_);
  }
  Result<std::shared_ptr<const ProcessSnapshot>> next = scan(last_.get());
  // A failed scan leaves last_ as it was, so the next successful one measures CPU use from the
  // last good pass.
  if (!next.ok()) return next;
  last_ = *next;
  return last_;
}

}  // namespace k3::host

/*
 * Builds a top-like list of the busiest processes from a snapshot and the proc files. NativeTop
 * ranks the snapshot with BusiestFirst, then reads each candidate's descriptors, status and
 * resident size afresh until it has kTopProcesses entries. Processes may end at any moment, so a
 * failed read drops that one process and the next in rank takes its turn; only a missing memory
 * total fails the whole call.
 */
#include "collect/collectors/native_top.h"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "base/errno_text.h"
#include "host/mem_info.h"
#include "host/text.h"
#include "log/logger.h"

namespace k3::collect {
namespace {

// Entries of a directory other than "." and "..".
Result<int64_t> CountEntries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  // The error is the bare errno text, without the path, because NativeTop compares it with the
  // text of ENOENT to recognise a process that has ended.
  if (dir == nullptr) return Error{ErrnoText(errno)};
  int64_t n = 0;
  while (struct dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

StatusNameUid ParseStatusNameUid(std::string_view status) {
  StatusNameUid out;
  for (std::string_view line : SplitLines(status)) {
    if (line.starts_with("Name:")) {
      std::string_view v = line.substr(5);
      // The value follows one tab; a name may itself begin or end with blanks.
      if (!v.empty() && v.front() == '\t') v.remove_prefix(1);
      out.name = std::string(v);
    } else if (line.starts_with("Uid:")) {
      std::vector<std::string_view> f = SplitFields(line.substr(4));
      // The line lists the real, effective, saved and filesystem uids in that order, so "Uid: 1000
      // 0 0 0" gives f[1] = 0, the effective one. A value that does not parse or exceeds 32 bits
      // leaves euid unset.
      if (f.size() >= 2) {
        Result<uint64_t> uid = ParseUint64(f[1]);
        if (uid.ok() && *uid <= UINT32_MAX) out.euid = static_cast<uint32_t>(*uid);
      }
    }
    if (out.name && out.euid) break;
  }
  return out;
}

std::map<uint32_t, std::string> ParsePasswd(std::string_view text) {
  std::map<uint32_t, std::string> users;
  for (std::string_view line : SplitLines(text)) {
    // name:password:uid:gid:...
    const size_t c1 = line.find(':');
    if (c1 == std::string_view::npos || c1 == 0) continue;
    const size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const size_t c3 = line.find(':', c2 + 1);
    if (c3 == std::string_view::npos) continue;
    // In "root:x:0:0:" the colons are at 4, 6 and 8, so this takes one character from position 7,
    // the "0".
    Result<uint64_t> uid = ParseUint64(line.substr(c2 + 1, c3 - c2 - 1));
    if (!uid.ok() || *uid > UINT32_MAX) continue;
    // emplace does not overwrite, so when several names share a uid the first line in the file
    // wins.
    users.emplace(static_cast<uint32_t>(*uid), std::string(line.substr(0, c1)));
  }
  return users;
}

// The result points into snapshot.procs, so the snapshot must stay alive and unchanged while the
// list is in use. A process without a CPU figure ranks as 0; ties go to the larger resident size
// and then the lower pid, which keeps the order the same from run to run.
std::vector<const ProcessEntry*> BusiestFirst(const ProcessSnapshot& snapshot) {
  std::vector<const ProcessEntry*> order;
  order.reserve(snapshot.procs.size());
  for (const ProcessEntry& e : snapshot.procs) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](const ProcessEntry* a, const ProcessEntry* b) {
    const double ca = a->cpu_percent.value_or(0);
    const double cb = b->cpu_percent.value_or(0);
    if (ca != cb) return ca > cb;
    if (a->rss_pages != b->rss_pages) return a->rss_pages > b->rss_pages;
    return a->pid < b->pid;
  });
  return order;
}

Result<std::vector<TopUsage>> NativeTop(const ProcessSnapshot& snapshot, const HostFs& fs,
                                        uint64_t page_size) {
  Result<Mem> mem = MemInfo(fs);
  // MemTotal is the divisor of every memory share below, so 0 is treated like a failed read.
  if (!mem.ok() || mem->MemTotal == 0) {
    const std::string why = mem.ok() ? "MemTotal is 0" : mem.error();
    log::ERRORF("[sys][Top] read /proc/meminfo failed, error:{}", why);
    return Error{why};
  }
  // Read once per pass; a uid without a line shows as its number, as top shows it.
  std::map<uint32_t, std::string> users;
  // An unreadable passwd file is not an error: the map stays empty and users are shown by number.
  if (Result<std::string> passwd = fs.ReadFile("/etc/passwd"); passwd.ok()) {
    users = ParsePasswd(*passwd);
  }
  std::vector<TopUsage> entries;
  for (const ProcessEntry* p : BusiestFirst(snapshot)) {
    // Counts finished entries, not candidates tried, so skipped processes do not shorten the list
    // while others remain.
    if (entries.size() >= kTopProcesses) break;
    const std::string dir = fmt::format("/proc/{}", p->pid);
    Result<int64_t> fds = CountEntries(fs.Path(dir + "/fd"));
    if (!fds.ok()) {
      // A busy process that ended since the pass is no news on a busy host.
      if (fds.error() == ErrnoText(ENOENT)) {
        log::INFOF("[sys][Top] process {} ended since the /proc pass", p->pid);
      } else {
        log::ERRORF("[sys][Top] list {}/fd failed, error:{}", dir, fds.error());
      }
      continue;
    }
    Result<std::string> status = fs.ReadFile(dir + "/status");
    if (!status.ok()) {
      log::ERRORF("[sys][Top] read {}/status failed, error:{}", dir, status.error());
      continue;
    }
    // The resident size as top shows it (statm; the pass's stat rss only ranked the list).
    Result<std::string> statm = fs.ReadFile(dir + "/statm");
    std::vector<std::string_view> sm;
    if (statm.ok()) sm = SplitFields(*statm);
    // The second field of statm is the resident size in pages. After a failed read sm is empty and
    // resident is an error too, which is why the log below looks at statm's own error first.
    Result<uint64_t> resident =
        sm.size() >= 2 ? ParseUint64(sm[1]) : Result<uint64_t>(Error{"malformed statm"});
    if (!statm.ok() || !resident.ok()) {
      log::ERRORF("[sys][Top] read {}/statm failed, error:{}", dir,
                  statm.ok() ? resident.error() : statm.error());
      continue;
    }
    StatusNameUid facts = ParseStatusNameUid(*status);
    TopUsage u;
    u.Pid = static_cast<uint32_t>(p->pid);
    // The status name is preferred; the snapshot's comm is used when status has no Name line.
    u.Process = facts.name ? *facts.name : p->comm;
    if (facts.euid) {
      auto it = users.find(*facts.euid);
      u.User = it != users.end() ? it->second : std::to_string(*facts.euid);
    }
    u.Cpu = p->cpu_percent.value_or(0);
    // Resident pages become bytes, and MemTotal is in kibibytes, hence the 1024. With 262144 pages
    // of 4096 bytes (1 GiB) and a MemTotal of 4194304 (4 GiB) the result is 25.
    u.Mem = 100.0 * static_cast<double>(*resident) * static_cast<double>(page_size) /
            (static_cast<double>(mem->MemTotal) * 1024.0);
    u.File = static_cast<double>(*fds + 2);
    entries.push_back(std::move(u));
  }
  return entries;
}

}  // namespace k3::collect

#include "housekeeping/cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "log/logger.h"

namespace k3::housekeeping {
namespace {

// Splits at each single blank, so adjacent blanks give empty fields: "a  b" becomes "a", "" and
// "b". An empty line gives one empty field.
std::vector<std::string_view> SplitBlanks(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
}

// Replaces the file's content with `text`, creating it with `mode` if needed.
Status WriteFile(const std::string& path, std::string_view text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error{fmt::format("open {}: {}", path, std::strerror(errno))};
  ssize_t n = ::write(fd, text.data(), text.size());
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (n < 0) return Error{fmt::format("write {}: {}", path, std::strerror(err))};
  // The text has to go out in a single write; a partial one is reported, not continued.
  if (static_cast<size_t>(n) != text.size()) {
    return Error{fmt::format("write {}: short write", path)};
  }
  return Status::Ok();
}

Status MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return Status::Ok();
  return Error{fmt::format("mkdir {}: {}", path, std::strerror(errno))};
}

bool ListsWord(std::string_view words, std::string_view word) {
  for (std::string_view w : host::SplitFields(words)) {
    if (w == word) return true;
  }
  return false;
}

// The v2 steps: make the child, move in, enable cpu for the children, set the weight. The
// error says which step was refused.
Status JoinUnifiedChild(const host::HostFs& fs, const std::string& own, const std::string& child,
                        int pid, const std::function<void(std::string_view)>& out) {
  auto controllers = fs.ReadFile(own + "/cgroup.controllers");
  if (!controllers.ok()) return Error{controllers.error()};
  if (!ListsWord(*controllers, "cpu")) {
    return Error{fmt::format("the cpu controller is not offered to {}", own)};
  }
  if (Status s = MakeDir(fs.Path(child)); !s.ok()) return s;
  const std::string weight = std::to_string(CpuWeightFromShares(kCpuSharesValue));
  out(child + "/cpu.weight\n");
  out(fmt::format("add {}\n", pid));
  if (Status s = WriteFile(fs.Path(child + "/cgroup.procs"), std::to_string(pid), 0644);
      !s.ok()) {
    return s;
  }
  Status enabled = Status::Ok();
  auto subtree = fs.ReadFile(own + "/cgroup.subtree_control");
  if (!subtree.ok() || !ListsWord(*subtree, "cpu")) {
    enabled = WriteFile(fs.Path(own + "/cgroup.subtree_control"), "+cpu", 0644);
  }
  if (enabled.ok()) enabled = WriteFile(fs.Path(child + "/cpu.weight"), weight, 0644);
  if (!enabled.ok()) {
    // Back where the service manager put it: an unweighted child is no better.
    (void)WriteFile(fs.Path(own + "/cgroup.procs"), std::to_string(pid), 0644);
    return enabled;
  }
  return Status::Ok();
}

void StartUnifiedCGroup(const host::HostFs& fs, const std::string& mount, int pid,
                        const std::function<void(std::string_view)>& out) {
  const int64_t weight = CpuWeightFromShares(kCpuSharesValue);
  auto self_cgroup = fs.ReadFile("/proc/self/cgroup");
  auto group = self_cgroup.ok() ? ParseUnifiedGroup(*self_cgroup)
                                : Result<std::string>(Error{self_cgroup.error()});
  std::string own = mount;
  if (group.ok() && *group != "/") own += *group;
  const std::string child = fmt::format("{}/{}", own, kGroupName);
  Status s = group.ok() ? JoinUnifiedChild(fs, own, child, pid, out) : Status(Error{group.error()});
  if (!s.ok()) {
    log::INFOF("[cgroup][StartCGroup] cgroup v2: no group of the agent's own under {} ({}); its "
               "CPU weight comes from the service manager (CPUWeight={})",
               own, s.error(), weight);
    return;
  }
  log::INFOF("[cgroup][StartCGroup] cgroup v2: cpu.weight {} set in {}", weight, child);
}

}  // namespace

int64_t CpuWeightFromShares(int64_t shares) {
  shares = std::clamp<int64_t>(shares, 2, 262144);
  return 1 + ((shares - 2) * 9999) / 262142;
}

std::string UnifiedOnlyMount(std::string_view mounts) {
  std::string unified;
  for (std::string_view line : host::SplitLines(mounts)) {
    auto fields = SplitBlanks(line);
    if (fields.size() < 3) continue;
    if (fields[2] == "cgroup") return "";
    if (fields[2] == "cgroup2" && unified.empty()) unified = std::string(fields[1]);
  }
  return unified;
}

Result<std::string> ParseUnifiedGroup(std::string_view self_cgroup) {
  for (std::string_view line : host::SplitLines(self_cgroup)) {
    if (line.substr(0, 3) == "0::" && line.size() > 3) return std::string(line.substr(3));
  }
  return Error{"no unified group in /proc/self/cgroup"};
}

std::string ReadKernelRelease(const UnameFunc& uname_fn) {
  struct utsname u{};
  // The error comes from the return value, not from errno, so a substitute function need not set
  // errno.
  if (int err = uname_fn(&u); err != 0) {
    log::ERRORF("[cgroup][SetCGroupSwitch] Get uname info error: {}", std::strerror(err));
    return "";
  }
  // The length is bounded by the array, so a release that fills it without a NUL is not read past
  // its end.
  return std::string(u.release, strnlen(u.release, sizeof u.release));
}

Result<CGroupPaths> ParseCGroupMounts(std::string_view mounts) {
  for (std::string_view line : host::SplitLines(mounts)) {
    auto fields = SplitBlanks(line);
    // The type must match exactly, so a "cgroup2" mount is passed over.
    if (fields.size() < 3 || fields[2] != "cgroup") continue;
    std::string_view point = fields[1];
    size_t slash = point.rfind('/');
    // Only the parent of the mount point matters, whichever controller is mounted there:
    // "/sys/fs/cgroup/memory" gives "/sys/fs/cgroup/cpu/kestrel3_agent".
    std::string_view parent = slash == std::string_view::npos ? "" : point.substr(0, slash);
    CGroupPaths paths;
    paths.dir = fmt::format("{}/cpu/kestrel3_agent", parent);
    paths.share = paths.dir + "/cpu.shares";
    return paths;
  }
  return Error{"cgroup arm is not mount"};
}

void StartCGroup(const host::HostFs& fs, Clock& clock, int pid,
                 const std::function<void(std::string_view)>& out) {
  clock.SleepFor(std::chrono::seconds(2));
  auto mounts = fs.ReadFile("/proc/self/mounts");
  if (!mounts.ok()) {
    log::ERRORF("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:{}",
                mounts.error());
    log::ERRORF("[cgroup][StartCGroup] start cgroup failed,{}", mounts.error());
    return;
  }
  auto paths = ParseCGroupMounts(*mounts);
  if (!paths.ok()) {
    if (std::string unified = UnifiedOnlyMount(*mounts); !unified.empty()) {
      StartUnifiedCGroup(fs, unified, pid, out);
      return;
    }
    log::ERRORF("[cgroup][StartCGroup] start cgroup failed,{}", paths.error());
    return;
  }
  out(paths->share + "\n");
  if (Status s = WriteFile(fs.Path(paths->share), kCpuShares, 0755); !s.ok()) {
    log::ERRORF("[cgroup][StartCGroup] failed to set cgroups cpu.shares,{}", s.error());
    return;
  }
  out(fmt::format("add {}\n", pid));
  if (Status s = WriteFile(fs.Path(paths->dir + "/tasks"), std::to_string(pid), 0644); !s.ok()) {
    log::ERRORF("[cgroup][AddTask] failed to add cpu tasks,{}", s.error());
  }
}

}  // namespace k3::housekeeping

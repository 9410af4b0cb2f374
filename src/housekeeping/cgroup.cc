/*
 * Puts a process into a CPU control group with a small share, and separately reads the kernel
 * release. StartCGroup drives the sequence: it waits, derives the paths from the mount table,
 * writes the share and then the process id. A failed step is logged and ends the sequence; the
 * caller gets no error value. ReadKernelRelease shares no state with it.
 */
#include "housekeeping/cgroup.h"

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace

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

Result<CGroupPaths> ReadCGroupMounts(const host::HostFs& fs) {
  auto mounts = fs.ReadFile("/proc/self/mounts");
  if (!mounts.ok()) {
    log::ERRORF("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:{}",
                mounts.error());
    return Error{mounts.error()};
  }
  // A parse failure is not logged here; StartCGroup logs it.
  return ParseCGroupMounts(*mounts);
}

void StartCGroup(const host::HostFs& fs, Clock& clock, int pid,
                 const std::function<void(std::string_view)>& out) {
  clock.SleepFor(std::chrono::seconds(2));
  auto paths = ReadCGroupMounts(fs);
  if (!paths.ok()) {
    log::ERRORF("[cgroup][StartCGroup] start cgroup failed,{}", paths.error());
    return;
  }
  // Printed before the write, so the line appears even when the write then fails.
  out(paths->share + "\n");
  if (Status s = WriteFile(fs.Path(paths->share), kCpuShares, 0755); !s.ok()) {
    log::ERRORF("[cgroup][StartCGroup] failed to set cgroups cpu.shares,{}", s.error());
    // The process is not added to a group whose share could not be set.
    return;
  }
  out(fmt::format("add {}\n", pid));
  if (Status s = WriteFile(fs.Path(paths->dir + "/tasks"), std::to_string(pid), 0644); !s.ok()) {
    log::ERRORF("[cgroup][AddTask] failed to add cpu tasks,{}", s.error());
  }
}

}  // namespace k3::housekeeping

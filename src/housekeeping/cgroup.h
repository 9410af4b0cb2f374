#pragma once

// The CPU self-limit: at start the agent joins a dedicated control group of the (version 1)
// CPU controller and gives it a small share, so a busy host's own work wins over monitoring.
// The start sequence also reads the kernel release here, and hands it to the disk statistics,
// which pick their line layout by it. Every failure is logged and the agent runs on without the
// limit.

#include <string>
#include <string_view>
#include <sys/utsname.h>

#include <functional>

#include "base/result.h"
#include "core/clock.h"
#include "host/host_fs.h"

namespace k3::housekeeping {

inline constexpr std::string_view kCpuShares = "110";

struct CGroupPaths {
  std::string dir;    // CGroupDirArmCpu: "<parent of first cgroup mount>/cpu/kestrel3_agent"
  std::string share;  // CGroupDirArmCpuShare: dir + "/cpu.shares"
};

// The system-identification call; returns 0 on success like uname(2), else an errno value.
using UnameFunc = std::function<int(struct utsname*)>;

// The kernel release (the release field up to its first NUL byte); empty, after logging, when
// the call fails.
std::string ReadKernelRelease(const UnameFunc& uname_fn = [](struct utsname* u) {
  return ::uname(u) == 0 ? 0 : errno;
});

// Derives the group's paths from the mount table /proc/self/mounts: the first line whose
// file-system type is "cgroup" decides. Fails with "cgroup arm is not mount" when none is.
Result<CGroupPaths> ParseCGroupMounts(std::string_view mounts);
Result<CGroupPaths> ReadCGroupMounts(const host::HostFs& fs);

// Waits 2 s, then writes the share value and adds `pid` to the group's tasks. The group's
// files are opened under the root of `fs`; what is printed is the host path. `out` receives
// the standard-output lines.
void StartCGroup(const host::HostFs& fs, Clock& clock, int pid,
                 const std::function<void(std::string_view)>& out);

}  // namespace k3::housekeeping

#pragma once

// The CPU self-limit: at start the agent joins a dedicated control group of the CPU controller
// and gives it a small share, so a busy host's own work wins over monitoring. On a version 1 or
// hybrid host that group sits beside the first cgroup mount; on a host with only the unified
// (version 2) hierarchy it is a child of the agent's own group, weighted as the service manager
// maps the same share.
// The start sequence also reads the kernel release here, and hands it to the disk statistics,
// which pick their line layout by it. Every failure is logged and the agent runs on without the
// limit.

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/utsname.h>

#include <functional>

#include "base/result.h"
#include "core/clock.h"
#include "host/host_fs.h"

namespace k3::housekeeping {

inline constexpr std::string_view kCpuShares = "110";
inline constexpr int64_t kCpuSharesValue = 110;
// The name of the agent's group, beside the first v1 mount or below its own v2 group.
inline constexpr std::string_view kGroupName = "kestrel3_agent";

// The service manager's mapping from a v1 share to a v2 weight:
// 1 + ((shares - 2) * 9999) / 262142, shares clamped to [2, 262144]. 110 maps to 5.
int64_t CpuWeightFromShares(int64_t shares);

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

// Where the unified hierarchy is mounted (the first "cgroup2" line), when the table holds no
// version 1 "cgroup" mount; empty on a v1 or hybrid host, and when there is no cgroup at all.
std::string UnifiedOnlyMount(std::string_view mounts);

// The agent's own group in the unified hierarchy from /proc/self/cgroup: the path of the line
// "0::<path>". Fails when there is none (a v1 only host).
Result<std::string> ParseUnifiedGroup(std::string_view self_cgroup);

// Waits 2 s, then writes the share value and adds `pid` to the group's tasks. The group's
// files are opened under the root of `fs`; what is printed is the host path. `out` receives
// the standard-output lines.
//
// On a unified-only host instead: when the agent's own group offers the cpu controller, makes
// the child group kestrel3_agent (an existing one is reused), moves `pid` into it, enables the
// cpu controller for the children of its own group and writes the weight the share maps to into
// the child's cpu.weight. When any of that is refused (no cpu controller, a read-only cgroup
// file system, other processes in the agent's group), the agent stays in its own group (it is
// moved back if it had moved) and one info line says that its weight comes from the service
// manager. `fs` is the agent's own view ("/" in the agent): /proc/self and the cgroup mounts are
// the agent's own, also when the host's files are read under another root.
void StartCGroup(const host::HostFs& fs, Clock& clock, int pid,
                 const std::function<void(std::string_view)>& out);

}  // namespace k3::housekeeping

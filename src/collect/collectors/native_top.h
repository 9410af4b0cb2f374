#pragma once

// The five busiest processes read from /proc instead of a `top` listing: the CPU use comes
// from the shared process pass (utime + stime since the pass before, in percent of one
// processor, as `top` shows it), the memory share from the resident pages of statm over MemTotal,
// the descriptor count from /proc/<pid>/fd (plus 2, the "." and ".." of the listing the command way
// counts), the user from the effective uid and the full name from the status file.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "collect/collectors/command_collectors.h"
#include "host/host_fs.h"
#include "host/process_scan.h"

namespace k3::collect {

inline constexpr size_t kTopProcesses = 5;

// The "Name:" and the effective uid (second number of "Uid:") of a status file; the name keeps
// its blanks and parentheses. Unset members were not found.
struct StatusNameUid {
  std::optional<std::string> name;
  std::optional<uint32_t> euid;
};
StatusNameUid ParseStatusNameUid(std::string_view status);

// uid -> user name from the text of /etc/passwd; malformed lines are skipped, the first line of
// a uid wins.
std::map<uint32_t, std::string> ParsePasswd(std::string_view text);

// The pass's processes, busiest first: CPU percent descending (unknown counts as 0), then
// resident pages descending, then pid ascending.
std::vector<const ProcessEntry*> BusiestFirst(const ProcessSnapshot& snapshot);

// Entries for the busiest processes of `snapshot` that can still be looked at, at most five: a
// process that ended since the pass (or whose descriptors or status cannot be read) is skipped
// and the next one taken. `page_size` is in bytes.
Result<std::vector<TopUsage>> NativeTop(const ProcessSnapshot& snapshot, const HostFs& fs,
                                        uint64_t page_size);

}  // namespace k3::collect

#pragma once

// Open file handles: the number the kernel has allocated against the smaller of the system-wide
// limit and the hard nofile limit that /etc/security/limits.conf sets for every user.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "collect/collector.h"
#include "collect/host_gauges.h"
#include "host/host_fs.h"

namespace k3::collect {

// The error that marks a limits file without a hard nofile line for every user ("*"). It is
// recognised by its text, which no read error can have (those name the operation first).
const Error& LimitUnable();
template <typename T>
bool IsLimitUnable(const Result<T>& r) {
  return !r.ok() && r.error() == LimitUnable().message;
}

// Mode 0: the white-space separated fields of the file's first line ("bad mode" for an empty
// file). Mode 1: the four fields of the first line "* hard nofile <n>", or LimitUnable when
// there is none. Other modes fail with "bad mode". A read error is returned unchanged.
Result<std::vector<std::string>> getSysOpenFileStat(const host::HostFs& fs, std::string_view path,
                                                    int mode);
// The parsing half of getSysOpenFileStat, over the file's text.
Result<std::vector<std::string>> parseSysOpenFileStat(std::string_view text, int mode);

// Three samples: handles allocated, allocated / limit (a ratio, not a percentage) and the
// limit. Sets the three open-file gauges of `gauges` with the unrounded values. No list on any failure.
CollectResult OpenFileNum(const host::HostFs& fs, HostGaugeSet& gauges);

}  // namespace k3::collect

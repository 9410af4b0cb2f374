#pragma once

// /proc/meminfo: the lines the memory collector and the process reader use, parsed from the
// file's text.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "host/host_fs.h"

namespace k3::host {

// The lines of /proc/meminfo the memory collector uses, in kibibytes as the kernel gives them.
struct Mem {
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t MemTotal = 0;
  uint64_t MemFree = 0;
  uint64_t MemAvailable = 0;  // 0 on kernels without the line
  uint64_t SwapTotal = 0;
  uint64_t SwapFree = 0;
  uint64_t SwapUsed = 0;  // SwapTotal - SwapFree
};

// The wanted line names, colon included ("MemTotal:", ...). Immutable.
extern const std::set<std::string, std::less<>> WANT;

// Parses the text of /proc/meminfo. Only lines of exactly name, value and unit count: a
// wanted line of another shape, or whose value does not parse, is ignored.
Mem ParseMemInfo(std::string_view text);

// Reads /proc/meminfo.
Result<Mem> MemInfo(const HostFs& fs);

}  // namespace k3::host

#pragma once

// Memory: the wanted lines of /proc/meminfo and the collector that turns them into used/free
// amounts and percentages of memory and swap.

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "collect/collector.h"
#include "collect/host_fs.h"
#include "core/result.h"

namespace k3::collect {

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

// Set once the four memory gauges have been exposed; they appear only after their first set.
extern std::atomic<bool> registerMem;

// Parses the text of /proc/meminfo. Only lines of exactly name, value and unit count: a
// wanted line of another shape, or whose value does not parse, is ignored.
Mem ParseMemInfo(std::string_view text);

// Reads /proc/meminfo.
Result<Mem> MemInfo(const HostFs& fs);

// Eight samples: used, free, swap used, swap free (kibibytes), then free, used, swap free and
// swap used percentages. Sets the four memory gauges. No list when /proc/meminfo is unreadable.
CollectResult MemMetrics(const HostFs& fs);

}  // namespace k3::collect

#pragma once

// The layout of /proc/diskstats grew over kernel versions (14 fields, then 18 with the discard
// counters, then 20 with the flush counters). A line is only trusted when its field count is
// the one the running kernel is known to write.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace k3::collect {

struct KernelVersion {
  int64_t Major = 0;
  int64_t Minor = 0;

  // Whether a diskstats line of `field_count` fields has this kernel's layout: 14 up to 4.17,
  // 18 from 4.18 to 5.4, 20 from 5.5 on. A mismatch is logged (one line per call).
  bool Compare(size_t field_count) const;
};

// The version from a release text such as "5.10.0-21-amd64" (the first two dot-separated parts).
// A text with fewer than two parts is logged as invalid.
Result<KernelVersion> GeneKernelVersion(std::string_view release);

// Whether a diskstats line of `field_count` fields can be read on the kernel named by `release`;
// false when the release text cannot be parsed.
bool CheckKernelRelease(std::string_view release, size_t field_count);

}  // namespace k3::collect

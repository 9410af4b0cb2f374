/*
 * Parses the kernel release into a major and minor number and checks a diskstats line's field
 * count against them. CheckKernelRelease does both steps in one call, parsing afresh each time,
 * while ParseDiskStats keeps one parsed version for a whole reading.
 */
#include "collect/collectors/diskstats_layout.h"

#include <fmt/format.h>

#include <vector>

#include "host/host_fs.h"
#include "log/logger.h"

namespace k3::collect {
namespace {

// Empty parts are kept, so "5..1" gives "5", "" and "1", and an empty text gives one empty part.
// The parts are views into `text`, whose storage must outlive them.
std::vector<std::string_view> SplitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

bool KernelVersion::Compare(size_t field_count) const {
  bool ok = false;
  if (Major <= 3 || (Major == 4 && Minor < 18)) {
    ok = field_count == 14;
  } else if (Major == 4 || (Major == 5 && Minor < 5)) {
    // Major 4 here means 4.18 or later, since the branch above took the lower minors.
    ok = field_count == 18;
  } else {
    ok = field_count == 20;
  }
  if (!ok) {
    log::ERRORF(
        "[util][KernelVersion][Compare] compare kernel version got false, version: {}.{}, "
        "size: {}",
        Major, Minor, field_count);
  }
  return ok;
}

Result<KernelVersion> GeneKernelVersion(std::string_view release) {
  const std::vector<std::string_view> parts = SplitDots(release);
  if (parts.size() < 2) {
    log::ERRORF("[sys][CheckKernelRelease] InValid kernel version: {}, Parse failed when split",
                release);
    return Error{fmt::format("InValid kernel version: {}", release)};
  }
  // In "5.10.0-21-amd64" only "5" and "10" are parsed; the suffix sits in later parts.
  auto major = host::ParseInt64(parts[0]);
  if (!major.ok()) {
    return Error{fmt::format("parse major version: {} failed, err: {}", release, major.error())};
  }
  auto minor = host::ParseInt64(parts[1]);
  if (!minor.ok()) {
    return Error{fmt::format("parse minor version: {} failed, err: {}", release, minor.error())};
  }
  return KernelVersion{*major, *minor};
}

bool CheckKernelRelease(std::string_view release, size_t field_count) {
  auto version = GeneKernelVersion(release);
  if (!version.ok()) return false;
  return version->Compare(field_count);
}

}  // namespace k3::collect

// Fuzzes the mounts-file parser (with the kernel's octal escapes): every mount read is flagged
// read-only "0" or "1", and a "/dev..." device is listed once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "collect/collectors/mount_usage.h"
#include "quiet_log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  k3::fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const k3::config::FileSysConfig kNoLists;
  static k3::host::PatternCache patterns;
  std::set<std::string> devices;
  for (const auto& m : k3::collect::ParseMounts(text, kNoLists, patterns)) {
    if (m.read_only != "0" && m.read_only != "1") std::abort();
    if (m.device.starts_with("/dev") && !devices.insert(m.device).second) std::abort();
  }
  // An escape turns four bytes into one: never longer than the field.
  if (k3::collect::UnescapeMountField(text).size() > text.size()) std::abort();
  return 0;
}

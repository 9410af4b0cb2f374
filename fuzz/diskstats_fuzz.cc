// Fuzzes the /proc/diskstats parser under several kernel releases, and under the input's first
// line taken as the release text (the release gate decides which column counts are read).
// Every device read has a name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collect/collectors/disk_stats.h"
#include "collect/collectors/diskstats_layout.h"
#include "quiet_log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  k3::fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view first_line = text.substr(0, text.find('\n'));
  for (std::string_view release : {std::string_view("6.1.0-13-amd64"),
                                   std::string_view("4.18.0-513.el8.x86_64"),
                                   std::string_view("2.6.32-754"), first_line}) {
    auto stats = k3::collect::ParseDiskStats(text, release, k3::Clock::time_point{});
    if (!stats.ok()) continue;
    for (const auto& s : *stats) {
      if (s.Device.empty()) std::abort();
    }
  }
  return 0;
}

// Fuzzes the /proc/stat parsers (the CPU counters and the boot time). Every cpu line kept is
// named "cpu..."; the reading must serve as the /api/cache JSON answer; parsing into a record
// that holds another reading (the input's first half) gives the same as parsing afresh.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collect/collectors/cpu_stat.h"
#include "core/json.h"
#include "host/proc_info.h"
#include "quiet_log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  k3::fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  k3::collect::ProcStat stat = k3::collect::ParseProcStat(text);
  for (const auto& [name, usage] : stat.Cpus) {
    if (!name.starts_with("cpu")) std::abort();
  }
  (void)stat.ToString();
  (void)k3::json::Write(k3::collect::ProcStatsJson({stat, std::nullopt}));
  k3::collect::ProcStat reused = k3::collect::ParseProcStat(text.substr(0, size / 2));
  k3::collect::ParseProcStat(text, reused);
  if (!(reused == stat)) std::abort();
  (void)k3::host::ParseBootTime(text);
  return 0;
}

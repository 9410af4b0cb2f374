// Fuzzes the /proc/<pid>/status readers: the scheduler state letter, and the name and effective
// uid the top listing shows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collect/collectors/top_processes.h"
#include "host/proc_info.h"
#include "quiet_log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  k3::fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = k3::host::ParseStatusState(text);
  if (state.ok() && (state->size() > 1 || text.find("State:") == std::string_view::npos)) {
    std::abort();
  }
  auto name_uid = k3::collect::ParseStatusNameUid(text);
  if (name_uid.name && text.find("Name:") == std::string_view::npos) std::abort();
  if (name_uid.euid && text.find("Uid:") == std::string_view::npos) std::abort();
  return 0;
}

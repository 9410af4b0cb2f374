// Fuzzes the /proc/meminfo parser: swap in use is always total minus free (wrapping as the
// counters do), and nothing is read from a text without a single named line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/mem_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  k3::host::Mem mem = k3::host::ParseMemInfo(text);
  if (mem.SwapUsed != mem.SwapTotal - mem.SwapFree) std::abort();
  // The wanted names end in a colon: a text without one gives nothing.
  if (text.find(':') == std::string_view::npos &&
      (mem.MemTotal != 0 || mem.MemFree != 0 || mem.Cached != 0 || mem.SwapTotal != 0)) {
    std::abort();
  }
  return 0;
}

// Fuzzes the /proc/<pid>/stat parser: the command name is what lies between the first "(" and
// the last ")", whatever it holds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/pid_stat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto st = k3::host::ParsePidStat(text);
  if (!st.ok()) return 0;
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos ||
      st->comm != text.substr(open + 1, close - open - 1)) {
    std::abort();
  }
  return 0;
}

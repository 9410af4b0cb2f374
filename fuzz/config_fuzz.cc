// Fuzzes the configuration parser. A record that parses must survive writing it back out and
// parsing that again unchanged (the reload and /api/config paths rely on the written form).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = k3::config::ParseConfig(text);
  if (!parsed) return 0;
  std::string written = k3::config::ConfigToJsonText(**parsed, /*mask_secrets=*/false);
  auto again = k3::config::ParseConfig(written);
  if (!again || !(**again == **parsed)) std::abort();
  return 0;
}

#include "core/console_log.h"

#include <cstdio>
#include <cstdlib>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

namespace k3::console {

void Print(std::string_view message, std::source_location where) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  const char* file = where.file_name();
  if (const char* slash = strrchr(file, '/')) file = slash + 1;
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: {}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, file,
                                 where.line(), message);
  if (line.empty() || line.back() != '\n') line += '\n';
  // One fwrite so concurrent lines do not interleave.
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}

void Fatal(std::string_view message, std::source_location where) {
  Print(message, where);
  // Other tasks may still run: ending without static destructors keeps them from touching
  // objects torn down under them, so the status is reliably 1.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace k3::console

/*
 * Formats times of day, counts and durations with whole-number arithmetic, each function on its
 * own.
 */
#include "status/time_text.h"

#include <time.h>

#include <fmt/format.h>

namespace k3::status {

std::string LocalTimeOfDay(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm{};
  // The conversion fails when the year does not fit in struct tm.
  if (localtime_r(&t, &tm) == nullptr) return "?";
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Thousands(int64_t n) {
  // Negating as unsigned also works for the lowest int64_t, which has no positive counterpart.
  std::string digits = std::to_string(n < 0 ? -static_cast<uint64_t>(n) : static_cast<uint64_t>(n));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // In 12400 the comma goes before index 2, where three digits remain.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string Span(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  // Units round down: 119 gives "119 s", and both 120 and 179 give "2 min".
  if (seconds < 120) return fmt::format("{} s", seconds);
  if (seconds < 3600) return fmt::format("{} min", seconds / 60);
  if (seconds < 86400) {
    const int64_t min = (seconds % 3600) / 60;
    return min == 0 ? fmt::format("{} h", seconds / 3600)
                    : fmt::format("{} h {} min", seconds / 3600, min);
  }
  const int64_t h = (seconds % 86400) / 3600;
  return h == 0 ? fmt::format("{} d", seconds / 86400)
                : fmt::format("{} d {} h", seconds / 86400, h);
}

}  // namespace k3::status

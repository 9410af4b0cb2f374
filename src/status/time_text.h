#pragma once

// How the status summary, the page and the health reasons write times, ages and counts.

#include <cstdint>
#include <string>

namespace k3::status {

// The local time of day of a Unix time, "12:04:10".
std::string LocalTimeOfDay(int64_t unix_seconds);
// A whole number with thousands separators, "12,400".
std::string Thousands(int64_t n);
// A length of time in its largest sensible unit: "42 s", "9 min", "3 h 5 min", "2 d 4 h".
std::string Span(int64_t seconds);

}  // namespace k3::status

/*
 * Looks up members of the status record and turns them into display text, with At answering null
 * for anything absent and the other readers mapping that null to a fallback, a dash or "never".
 */
#include "status/record_text.h"

#include <fmt/format.h>

#include "status/time_text.h"

namespace k3::status {

const json::Json& At(const json::Json& j, const char* key) {
  // Static, so that the returned reference outlives the call and calls of At can be nested.
  static const json::Json kNull = nullptr;  // a constant, shared by every caller
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

int64_t Int(const json::Json& j, const char* key, int64_t fallback) {
  const json::Json& v = At(j, key);
  return v.is_number() ? v.get<int64_t>() : fallback;
}

bool Flag(const json::Json& j, const char* key, bool fallback) {
  const json::Json& v = At(j, key);
  return v.is_boolean() ? v.get<bool>() : fallback;
}

std::string Str(const json::Json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_null()) return "-";
  // Must come before is_number, which holds for integers too: 1500 would otherwise end in ".00".
  if (j.is_number_integer()) return Thousands(j.get<int64_t>());
  if (j.is_number()) return fmt::format("{:.2f}", j.get<double>());
  return j.dump();
}

std::string When(const json::Json& t, int64_t now) {
  if (!t.is_number()) return "never";
  const int64_t s = t.get<int64_t>();
  return fmt::format("{} ({} ago)", LocalTimeOfDay(s), Span(now - s));
}

}  // namespace k3::status

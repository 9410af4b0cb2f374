#pragma once

// Reading values of the status record (status_record.h) as text, for the summary and the page.

#include <cstdint>
#include <string>

#include "core/json.h"

namespace k3::status {

// The member `key` of `j`; null when `j` is no object or lacks it.
const json::Json& At(const json::Json& j, const char* key);
// The member `key` as a whole number or a flag; `fallback` when it is missing or of another kind.
int64_t Int(const json::Json& j, const char* key, int64_t fallback = 0);
bool Flag(const json::Json& j, const char* key, bool fallback);
// Strings as they are, whole numbers with thousands separators, other numbers with two
// decimals, null as "-".
std::string Str(const json::Json& j);
// A Unix time as "12:04:10 (3 min ago)" seen from `now`; "never" for null.
std::string When(const json::Json& t, int64_t now);

}  // namespace k3::status

#pragma once

// Text that comes from outside the agent (a request body, a query value, a pushed sample) on
// its way into a log line.

#include <cstddef>
#include <string>
#include <string_view>

namespace k3::log {

inline constexpr size_t kExcerptBytes = 512;

// At most `max_bytes` bytes of `text` (never splitting a UTF-8 sequence), with every control
// character escaped (line feed as \n, carriage return as \r, tab as \t, the rest and DEL as
// \xHH) and backslashes doubled, so that the text stays on its line and cannot forge another
// one or drive a terminal. A cut text ends with "...(N bytes)" giving the whole length.
std::string Excerpt(std::string_view text, size_t max_bytes = kExcerptBytes);

// The cut of Excerpt alone, for text that is escaped already (a JSON rendering).
std::string Shorten(std::string_view text, size_t max_bytes = kExcerptBytes);

}  // namespace k3::log

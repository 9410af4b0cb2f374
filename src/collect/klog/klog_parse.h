#pragma once

// Picks the kernel's lines out of a syslog file, with the traditional time stamp ("Mar 10
// 12:00:01 node1 kernel: [123.456] EXT4-fs error") or an RFC 3339 one
// ("2027-01-05T04:09:41.564436+00:00 node1 kernel: ..."), and splits them into time, facility
// and message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace k3::collect {

// A parsed kernel line.
struct KlogLine {
  int64_t timeStamp = 0;  // Unix seconds
  std::string facility;   // always "kernel"
  std::string message;
};

// Parses a syslog date without a year, "Jan 2 15:04:05" (a single-digit day may carry one more
// leading blank), as local time in `year`. Month names are English three-letter abbreviations
// with a capital first letter; the day must exist in that month (29 February always does, and
// falls on 1 March in a common year). Unix seconds, or nothing when the text has another shape.
std::optional<int64_t> ParseSyslogDate(std::string_view text, int year);

// An RFC 3339 date and time, "2027-01-05T04:09:41Z", with or without fractional seconds
// (dropped), "Z" or a "+hh:mm"/"-hh:mm" offset; Unix seconds, or nothing for any other text.
std::optional<int64_t> ParseRfc3339(std::string_view text);

// The kernel line's parts, or nothing when `line` is not a kernel line. The line is split at
// every single blank; the fifth part (the sixth when the day was padded with a blank; the third
// after an RFC 3339 stamp) must be "kernel" up to its first ":". A bracketed seconds-since-boot
// stamp right after it is left out of the message. A traditional date is taken in the current
// local year of `clock`.
std::optional<KlogLine> ParseKlogLine(std::string_view line, Clock& clock);

}  // namespace k3::collect

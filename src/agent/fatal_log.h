#pragma once

// fatal.log: one "agent start time:" line is appended at every start.

#include <chrono>
#include <string>

namespace k3::agent {

// "2026-12-16 09:30:00.123456789 +0000 UTC m=+0.012345678": local date and time with up to nine
// fractional digits (trailing zeros dropped), zone offset and abbreviation, and the monotonic
// seconds since process start.
std::string StartTimeText(std::chrono::system_clock::time_point now,
                          std::chrono::steady_clock::duration since_start);

// Seconds of the monotonic clock since the process started.
std::chrono::steady_clock::duration SinceProcessStart();

// Appends the start line to <logdir>/fatal.log (created 0640). Failures are logged and printed.
void CatchFatalInfo(const std::string& logdir);

}  // namespace k3::agent

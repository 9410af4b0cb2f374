#pragma once

// The console log: plain lines on standard error used by start-up, the configuration loader
// and a few fatal paths. Each line begins with the local date and time to the second and the
// calling source file and line. Thread-safe.

#include <source_location>
#include <string_view>

namespace k3::console {

// Writes one line (a line end is added when missing).
void Print(std::string_view message, std::source_location where = std::source_location::current());

// Writes the line and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace k3::console

#pragma once

// The agent's leveled, rotating file logger.
//
// One process-wide logger (Glogger) receives every line through the eight package-level
// functions below. Callers pay for formatting and one queue insertion; one writer task per
// logger picks the file (named after the local date and a rotation index) as it takes each line
// and writes the lines. Messages use fmt-style placeholders ("{}").

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "log/outside_text.h"

namespace k3::log {

enum Level : int { kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// "DEBUG"/"debug" -> 1, "INFO"/"info" -> 2, "WARN"/"warn" -> 3, "ERROR"/"error" -> 4, anything
// else -> 2.
int LevelFromName(std::string_view name);

// "<dir>/<prefix><yyyymmdd><idx><suffix>" with the local date of `when`.
std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix,
                    int64_t idx, std::chrono::system_clock::time_point when);
// "<dir>/<prefix><yyyymmdd>" with the local date of `when`.
std::string TodayLogPrefix(std::string_view dir, std::string_view prefix,
                           std::chrono::system_clock::time_point when);
// One log line: "[yyyy-mm-dd hh:mm:ss.<micros>] <tag><message>", line end added when missing.
std::string FormatLine(int level, std::string_view message,
                       std::chrono::system_clock::time_point when);
// The rotation index encoded in a log file path.
Result<int64_t> ParseIdx(std::string_view path, std::string_view dir, std::string_view prefix,
                         std::string_view suffix);

class Logger;

// The current process-wide logger; created with the defaults on first use.
std::shared_ptr<Logger> Glogger();

// Replaces the process-wide logger. Empty texts and a non-positive size take the defaults
// (dir "log", prefix "hearth_", suffix ".log", 50 MiB, level "DEBUG"). Returns the error when
// the directory or first file cannot be opened; the previous logger is then kept.
Status TryInitLogger(std::string_view dir, std::string_view prefix, std::string_view suffix,
                     int64_t size_mib, std::string_view level);
// As TryInitLogger, but on failure prints "Init Logger fail: <error>" on standard output and
// ends the process with status 255.
void InitLogger(std::string_view dir, std::string_view prefix, std::string_view suffix,
                int64_t size_mib, std::string_view level);
// Where a logger that writes no file hands its lines: the level and the message (without time
// or level tag). Called on the logging thread; must be thread-safe.
using LineSink = std::function<void(int level, std::string_view message)>;
// Replaces the process-wide logger with one that hands every line at or above `level` to `sink`
// and writes no file: for the one-shot modes, which must leave nothing behind.
void InitSinkLogger(LineSink sink, std::string_view level);

// Applies a level name to the process-wide logger.
void SetLogLevel(std::string_view level);

// The process-wide logger's current level (1-4); used to skip formatting of debug/info lines.
int CurrentLevel();
// Waits until every line handed to the process-wide logger before the call has been written to
// its file. For tests and an orderly shutdown only: the agent never needs it while running
// (and nothing is flushed at process exit). Does nothing when no logger exists.
void Flush();
// Hands one already-formatted message to the process-wide logger.
void Output(int level, std::string message);

namespace detail {
template <typename... Args>
std::string JoinValues(const Args&... values) {
  std::string out;
  ((out += (out.empty() ? "" : " "), out += fmt::format("{}", values)), ...);
  out += '\n';
  return out;
}
}  // namespace detail

template <typename... Args>
void DEBUGF(fmt::format_string<Args...> f, Args&&... args) {
  if (CurrentLevel() > kDebug) return;
  Output(kDebug, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void INFOF(fmt::format_string<Args...> f, Args&&... args) {
  if (CurrentLevel() > kInfo) return;
  Output(kInfo, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void WARNF(fmt::format_string<Args...> f, Args&&... args) {
  Output(kWarn, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void ERRORF(fmt::format_string<Args...> f, Args&&... args) {
  Output(kError, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void DEBUG(const Args&... values) {
  if (CurrentLevel() > kDebug) return;
  Output(kDebug, detail::JoinValues(values...));
}
template <typename... Args>
void INFO(const Args&... values) {
  if (CurrentLevel() > kInfo) return;
  Output(kInfo, detail::JoinValues(values...));
}
template <typename... Args>
void WARN(const Args&... values) {
  Output(kWarn, detail::JoinValues(values...));
}
template <typename... Args>
void ERROR(const Args&... values) {
  Output(kError, detail::JoinValues(values...));
}

}  // namespace k3::log

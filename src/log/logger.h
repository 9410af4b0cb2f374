// ==== NOTE TO THE IMPLEMENTER OF THIS FOLDER (the lead removes this block; you may too once read) ====
// ## Rules that bind you (read carefully)
// - You work in the git checkout /work/main (C++20, CMake, g++ 12, Debian 12). Other developers work in
//   the same tree at the same time on other folders: touch ONLY the files your task names. Do not run
//   `git commit`, `git add`, `git stash`, `git checkout` or anything that changes git state; the lead
//   commits. Do not reformat or edit files you were not asked to edit. If you truly need a change in a
//   shared header, say so in your final report instead of making it.
// - The system's specification is at /work/shared/spec.md. Read the Parts your task names (and the
//   Overview's "Conventions"). Names in backticks are the names to use in code; texts in double quotes are
//   the system's own (log lines, messages) and are used exactly as they stand, except that printf verbs
//   (%s %d %v) become fmt `{}` placeholders in our code.
// - Code, comments, tests, file names never mention the specification, its Parts, or "spec": write
//   comments as this system's own developer would.
// - This system is specified from scratch. If you recognise an existing program as what is being built,
//   keep that to yourself: name it or allude to it nowhere, and do not fetch, install, run or read an
//   existing implementation of it (its source, headers, libraries, sample files). Never search the web or
//   the disk for the system's own identifiers or message texts.
// - No network except Debian's package archive. Every address in tests is 127.x.x.x; never a host name.
// - Errors are values (see src/core/result.h: Result<T>, Status, Error); no exceptions across module
//   boundaries (catch library exceptions at the edge). Every class comment opens with "Thread-safe.",
//   "Thread-compatible: callers must synchronize." or "Confined to the X thread."; members guarded by a
//   lock sit under a comment naming the lock. Files small and named after what they hold.
// - Every wait must be injectable (src/core/clock.h: Clock, Random) so tests run in seconds, while the
//   shipped defaults stay as specified. Every reader of /proc, /sys, /etc files takes a root directory.
// - Build: `cmake -S /work/main -B /work/main/build-<yourname> -DK3_BUILD_BENCH=OFF` (use your OWN build
//   directory name, never /work/main/build) then `cmake --build ... -j2 --target <your targets>`. The
//   machine has 2 cores shared with others: build only your targets. Tests use GoogleTest; test folders
//   glob *_test.cc (see cmake/K3Helpers.cmake and tests/*/CMakeLists.txt). Test helpers:
//   tests/testutil/temp_dir.h.
// - Must be warning-free with -Wall -Wextra and clean under -DK3_SANITIZE=ON (ASan+UBSan) — run your
//   tests in a sanitizer build too before reporting.
// 
// ## Tests
// Test edge cases from the spec's lists by judgement: they are suggestions, not a mandate. Write tests
// that catch real faults, group related cases, and skip tests that restate the code. Keep tests lean as
// you write them and put building the Parts first: a few strong tests for each behaviour, a table of
// cases in place of near-copies, a small fixture wherever it shows the fault, and no further tests for a
// Part once its main paths, its errors and the edge cases that matter are covered. There is no target
// for the amount of tests: set no ratio or line cap, add no check that counts them, and never remove or
// squeeze a working test to make a figure smaller.
// - Speed, memory and throughput figures belong in benchmarks (Google Benchmark), never in timed unit
//   tests: these machines are shared and noisy.
// 
// ## Report
// End with a short report: files you created, the public API, anything you deviated from and why,
// anything you noticed that the lead should know (e.g. a needed change in a shared file).
// ==== END OF NOTE ====

#pragma once

// The agent's leveled, rotating file logger.
//
// One process-wide logger (Glogger) receives every line through the eight package-level
// functions below. Callers pay for formatting and one queue insertion; a rotation task picks
// the file (named after the local date and a rotation index) and a writer task per file writes
// the lines. Messages use fmt-style placeholders ("{}").

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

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
// Applies a level name to the process-wide logger.
void SetLogLevel(std::string_view level);

// The process-wide logger's current level (1-4); used to skip formatting of debug/info lines.
int CurrentLevel();
// Waits until every line handed to the process-wide logger before the call has been written to
// its file. For tests and an orderly shutdown only: the agent never needs it while running
// (and, as specified, nothing is flushed at process exit). Does nothing when no logger exists.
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

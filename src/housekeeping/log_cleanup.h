#pragma once

// Keeps the agent's log directory bounded. A pass removes the log files (those whose name has
// the logger's form below, with `log.logprefix` and `log.logsuffix`; nothing else in the
// directory is touched, so it may be shared with other programs whatever their file names)
// that have not changed for `log.logretention` seconds, and then,
// when more files remain than the budget `log.logtotalsize / log.logsize` allows (N), every
// file more than N places below the newest one. A job on the timer thread runs a pass at once
// and then every ten minutes; every setting is read from the live configuration at each pass,
// so a reload takes effect at the next one.
//
// Which file is newer is read from its name, in the form the logger gives it:
//   <prefix><yyyymmdd><index><suffix>     e.g. agent_2024030510.log (5 March 2024, index 10)
// Files are ranked by (date, index), so yesterday's index 5 is older than today's index 0 and
// a change of day never makes today's newest file look old. A file's sequence number is its
// rank (0 = oldest), so the count rule keeps the N + 1 newest files.
//
// Choices where the settings make no sense:
//   - `log.logsize` of 0 or below: N is formed with the logger's own default file size, 50 MiB,
//     which is the size the logger then actually rotates at.
//   - N below 0 (a negative total): taken as 0, so the newest file is always kept.
//   - `log.logdir` empty: the logger writes to "log" then, so that is the directory cleaned.
//   - `log.logsuffix` empty: ".log", the logger's default.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/timer_job_slot.h"
#include "core/timer_thread.h"

namespace k3::housekeeping {

inline constexpr std::chrono::seconds kCleanLogPeriod{600};
inline constexpr int64_t kMinLogRetention = 3600;  // seconds
inline constexpr int64_t kDefaultLogSizeMiB = 50;
inline constexpr std::string_view kDefaultLogDir = "log";
inline constexpr std::string_view kDefaultLogSuffix = ".log";

// Whether `name` is one the logger writes: `prefix`, eight date digits, a rotation index of at
// least one digit, `suffix`.
bool IsLoggerFileName(const std::string& name, std::string_view prefix, std::string_view suffix);

// The sequence number of each log file name (see above); names without the logger's form rank
// below every name that has it, among themselves in name order: its rank from 0 (oldest) to
// names.size() - 1 (newest). Every name is expected to begin with `prefix`.
std::map<std::string, int64_t> RankLogFiles(const std::vector<std::string>& names,
                                            std::string_view prefix, std::string_view suffix);

// Thread-safe: the job's slot is thread-safe; a pass keeps no state.
class LogCleaner {
 public:
  // The clock (the time a file's age is measured against) must outlive the cleaner.
  explicit LogCleaner(Clock& clock, config::ConfigSource config);
  ~LogCleaner();  // Stop()
  LogCleaner(const LogCleaner&) = delete;
  LogCleaner& operator=(const LogCleaner&) = delete;

  // Adds the cleanup to `timer` (which must outlive the cleaner): a pass
  // at once, then a pass every kCleanLogPeriod after the last one ended. Only the first call
  // does anything.
  void StartCleaning(TimerThread& timer);

  // One pass. Failures (directory not resolvable or not listable, a file that cannot be
  // removed) are logged; none stops the task. Raises `log.logretention` below kMinLogRetention
  // to it in the live configuration.
  void CleanOnce();

  // Takes the cleanup off its timer; returns once a pass under way has ended. Idempotent.
  void Stop();

 private:
  Clock& clock_;
  const config::ConfigSource config_;
  TimerJobSlot job_;
};

}  // namespace k3::housekeeping

#pragma once

// One pass of every collector group, for `agent -once`: the rate collectors first get their
// baselines (two readings of the counters one second apart, the wait taken on the injected
// clock), then every collector of every group runs once, in table order, on the calling thread.
// What each collector logged while it ran is kept with its result, so that a failure can be shown
// with its reason.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "collect/collector.h"
#include "collect/sampling_loops.h"
#include "collect/scheduler.h"
#include "core/clock.h"

namespace k3::agent {

// The pause between the two baseline readings.
inline constexpr std::chrono::seconds kBaselineWait{1};

struct LoggedLine {
  int level = 0;  // log::Level
  std::string text;
  bool operator==(const LoggedLine&) const = default;
};

// Thread-safe: lines_ is guarded by mu_.
// Keeps the lines handed to a sink logger (log::InitSinkLogger) until they are taken.
class LogLineCollector {
 public:
  void Add(int level, std::string_view text);
  // The lines added since the last call, in order.
  std::vector<LoggedLine> Take();

 private:
  std::mutex mu_;
  std::vector<LoggedLine> lines_;  // guarded by mu_
};

// What one collector gave.
struct CollectorRun {
  std::string name;
  int64_t step = 0;                // its group's period in seconds
  collect::CollectResult samples;  // std::nullopt: it returned no list
  std::vector<LoggedLine> lines;   // what it logged while it ran

  // No list and an error logged: the collector failed. No list without an error is a collector
  // with nothing to report here (no keyword rules, no device or interface that passed the
  // filters), as the collectors log every failure.
  bool Failed() const;
};

struct OnceResult {
  std::vector<LoggedLine> baseline_lines;  // logged while the baselines were taken
  std::vector<CollectorRun> runs;          // table order
};

// Runs the baselines of `routines` (all but the kernel-log watch, which only the running agent
// starts), waits kBaselineWait on `clock`, runs them again, then every collector of `groups`.
// `lines` must be the sink of the process-wide logger.
OnceResult CollectOnce(const std::vector<collect::CollectorGroup>& groups,
                       const collect::SamplingRoutines& routines, Clock& clock,
                       LogLineCollector& lines);

}  // namespace k3::agent

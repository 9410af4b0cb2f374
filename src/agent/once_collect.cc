/*
 * Runs every collector once, in group order, and stores what it returned together with what it
 * logged meanwhile. The baseline routines run twice beforehand, a wait apart, so that collectors
 * working on differences have two readings. The shared LogLineCollector is emptied after each
 * step, which is how lines are matched to their collector.
 */
#include "agent/once_collect.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "log/logger.h"

namespace k3::agent {

void LogLineCollector::Add(int level, std::string_view text) {
  // The logger's messages may end with a line feed; the kept line does not.
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::lock_guard lock(mu_);
  lines_.push_back({level, std::string(text)});
}

std::vector<LoggedLine> LogLineCollector::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(lines_, {});
}

// Missing samples alone are no failure, nor is an error line beside samples; both signs are
// needed.
bool CollectorRun::Failed() const {
  return !samples.has_value() &&
         std::any_of(lines.begin(), lines.end(),
                     [](const LoggedLine& l) { return l.level >= log::kError; });
}

OnceResult CollectOnce(const std::vector<collect::CollectorGroup>& groups,
                       const collect::SamplingRoutines& routines, Clock& clock,
                       LogLineCollector& lines) {
  const std::function<void()>* baselines[] = {
      &routines.update_cpu, &routines.update_disk, &routines.update_ifstats,
      &routines.update_process, &routines.update_common_process};
  auto read_baselines = [&] {
    for (const std::function<void()>* routine : baselines) {
      if (*routine) (*routine)();
    }
  };
  OnceResult result;
  read_baselines();
  clock.SleepFor(kBaselineWait);
  read_baselines();
  // Taken before the first collector runs, or these lines would be counted as its own.
  result.baseline_lines = lines.Take();

  for (const collect::CollectorGroup& group : groups) {
    for (const collect::Collector& c : group.Fs) {
      CollectorRun run{c.name, group.Interval, c.fn(), {}};
      // Must follow the line above, whose initialiser calls the collector.
      run.lines = lines.Take();
      result.runs.push_back(std::move(run));
    }
  }
  return result;
}

}  // namespace k3::agent

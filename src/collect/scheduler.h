#pragma once

// The collection scheduler: each collector group has a period; once per period a pass of the
// group calls its collectors in order, stamps the samples with endpoint, tick time and period,
// and puts them on the receive queue.
//
// Ticks: the first comes a random offset (0..P-1 s) plus one period after start, the next ones
// every period after that. A pass that overruns its period keeps at most one tick pending: the
// next pass starts at once, and ticks missed beyond that one are dropped, never caught up.
//
// One dispatcher task keeps every group's next tick and sleeps until the earliest. Passes run on
// an elastic pool of workers (base/elastic_pool.h): one worker is kept, another starts only when
// a due pass has waited kPassWorkerGrowAfter for a busy worker, so a pass that blocks (a dead
// filesystem, a command up to its time limit, a full receive queue) delays the passes of other
// groups by that much at most and never drops their ticks.
// A group never runs two passes at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/elastic_pool.h"
#include "collect/collect_stats.h"
#include "collect/collector.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/event_window.h"

namespace k3::collect {

// One collector group.
struct CollectorGroup {
  std::vector<Collector> Fs;  // called in this order
  int64_t Interval = 0;       // seconds
};

// The name a pass worker carries while it runs a group's pass: "k3-sched-" and the group's first
// collector's name in lower case without a "Metrics" ending ("k3-sched-cpu"), cut to the 15
// bytes a thread name keeps. So a pass that hangs shows which group it belongs to.
std::string GroupThreadName(const CollectorGroup& group);

// Thread-compatible: callers must synchronize.
// One group's latest pass, for the status route.
struct GroupStatus {
  std::string name;  // the first collector's name
  int64_t period_seconds = 0;
  std::optional<Clock::time_point> last_run;  // the tick of the latest pass
  int64_t last_duration_ms = 0;
  int64_t last_samples = 0;  // samples the latest pass produced
  int64_t failures = 0;      // collector calls that returned no list, since start
  std::string last_error;    // about the latest of them
};

// Puts one sample on the receive queue, waiting while it is full; false once the queue stopped.
using PutFunc = std::function<bool(MetricValuePtr)>;

// Thread-safe.
class Scheduler {
 public:
  // Pass workers beyond the one kept end after this long without a pass. Longer than the usual
  // period, so a group that blocks every period keeps its worker instead of starting one each
  // time.
  static constexpr std::chrono::minutes kPassWorkerIdle{5};
  // A pass that falls due while every worker is busy waits this long for one to finish before
  // another worker starts for it. Passes usually end within milliseconds, so groups whose ticks
  // coincide share the kept worker; a pass that blocks holds up another group's pass by at
  // most this (its samples keep the tick time).
  static constexpr std::chrono::seconds kPassWorkerGrowAfter{1};

  // Everything passed in must outlive the scheduler.
  Scheduler(PutFunc put, CollectStats& stats, Clock& clock, Random& random,
            config::ConfigSource config);
  ~Scheduler();  // Stop()
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Waits 1 s; then, unless `transfer.enabled` is false (logged once, nothing started), draws
  // each group's offset, in order, starts the dispatcher and returns. Groups without collectors
  // are left out. Only the first call that gets this far starts anything.
  void Collect(const std::vector<CollectorGroup>& mappers);

  // One pass of a group at tick time `tick`: call, count, stamp, queue. Returns the number of
  // samples queued.
  int64_t RunPass(const CollectorGroup& group, Clock::time_point tick);

  // Every group with its latest pass, in table order; empty before Collect started them.
  std::vector<GroupStatus> Groups() const;
  // The samples produced by the passes, per second of the last ten minutes.
  const EventWindow& produced() const { return produced_; }

  // Ends the dispatcher and waits for it, then for the passes that run (a sleep in progress
  // must end first; tests use a clock they can release). Pending ticks are dropped. Idempotent.
  void Stop();

 private:
  struct Group {
    CollectorGroup group;         // fixed once the dispatcher runs
    std::chrono::seconds period;  // fixed once the dispatcher runs
    // Guarded by the scheduler's mu_.
    Clock::time_point due;  // the next tick
    bool running = false;   // a pass is queued or running
    bool pending = false;   // a tick fell due while it ran
    GroupStatus status{};   // the latest pass
  };
  // What one pass did.
  struct PassOutcome {
    int64_t produced = 0;
    int64_t queued = 0;
    std::vector<std::string> failed;  // the collectors that returned no list
  };
  PassOutcome runCountedPass(const CollectorGroup& group, Clock::time_point tick);

  void dispatch();
  // Runs the pass of tick `tick` for groups_[index], then the pending one if a tick fell due
  // meanwhile, on a pool worker.
  void runPasses(size_t index, Clock::time_point tick);

  const PutFunc put_;
  CollectStats& stats_;
  Clock& clock_;
  Random& random_;
  const config::ConfigSource config_;
  EventWindow produced_;

  mutable std::mutex mu_;
  // Guarded by mu_. groups_ is filled before the dispatcher starts and never resized after, so
  // its elements stay where they are; their `group` and `period` are then read without mu_.
  std::vector<Group> groups_;
  // Set once, with groups_, while stopped_ is false; Stop() uses it after setting stopped_.
  std::unique_ptr<ElasticPool> pool_;
  std::thread dispatcher_;
  bool stopped_ = false;

  std::atomic<bool> stopping_{false};
};

}  // namespace k3::collect

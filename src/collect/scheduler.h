#pragma once

// The collection scheduler: each collector group has a period and a task of its own that wakes
// once per period, calls the group's collectors in order, stamps the samples with endpoint,
// tick time and period, and puts them on the receive queue.
//
// Ticks: the first comes a random offset (0..P-1 s) plus one period after start, the next ones
// every period after that. A pass that overruns its period keeps at most one tick pending: the
// next pass starts at once, and ticks missed beyond that one are dropped, never caught up.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collect/collect_stats.h"
#include "collect/collector.h"
#include "core/clock.h"
#include "core/config.h"

namespace k3::collect {

// One collector group.
struct FuncsAndInterval {
  std::vector<Collector> Fs;  // called in this order
  int64_t Interval = 0;       // seconds
};

// The name of a group's task: "k3-sched-" and its first collector's name in lower case without
// a "Metrics" ending ("k3-sched-cpu"), cut to the 15 bytes a thread name keeps.
std::string GroupThreadName(const FuncsAndInterval& group);

// Puts one sample on the receive queue, waiting while it is full; false once the queue stopped.
using PutFunc = std::function<bool(MetricValuePtr)>;

// Thread-safe.
class Scheduler {
 public:
  // Everything passed in must outlive the scheduler.
  Scheduler(PutFunc put, CollectStats& stats, Clock& clock, Random& random,
            config::ConfigSource config = config::Config);
  ~Scheduler();  // Stop()
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Waits 1 s; then, unless `transfer.enabled` is false (logged once, nothing started), starts
  // one task per group, in order, and returns. Groups without collectors get no task.
  void Collect(const std::vector<FuncsAndInterval>& mappers);

  // One pass of a group at tick time `tick`: call, count, stamp, queue. Returns the number of
  // samples queued.
  int64_t RunPass(const FuncsAndInterval& group, Clock::time_point tick);

  // Ends the group tasks and waits for them; a sleep in progress must end first (tests use a
  // clock they can release). Idempotent.
  void Stop();

 private:
  void groupLoop(FuncsAndInterval group);

  const PutFunc put_;
  CollectStats& stats_;
  Clock& clock_;
  Random& random_;
  const config::ConfigSource config_;

  std::mutex mu_;
  // Guarded by mu_.
  std::vector<std::thread> tasks_;
  bool stopped_ = false;

  std::atomic<bool> stopping_{false};
};

}  // namespace k3::collect

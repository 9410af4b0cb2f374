#pragma once

// The sampling loops keep the collectors' histories (previous counter readings) current so
// collectors can compute rates from two readings. Each loop runs its routine at once, then
// pauses; the pause is read from the configuration before every pause, so a reload changes it.
//
//   fast loop           cpu update, then disk update        1 s
//   interface loop      interface update                    interval.net (<= 0: 60, stored back)
//   process loop        process update                      interval.agent (<= 0: 10, stored back)
//   common-process loop common-process update               transfer.interval / 2 (<= 0: 60 stored
//                                                           back, pause 30); at least 1 s
//   kernel-log watch    runs on its own, given log.logdir
//
// The four loops share one task, which runs each loop when its pause is over and otherwise
// sleeps until the earliest next run. A pause starts when its routine returns, as with a task
// per loop, so no loop drifts because of another. When several loops are due the fast loop
// runs first, then the others in the order they fell due (table order on a tie), one routine
// at a time. A routine that runs long delays only the runs of the others that fall due
// meanwhile: a process scan of 2 s pushes the next 1 s run back by up to 2 s, and the fast
// loop's next pause again starts when that late run returns.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/config.h"

namespace k3::collect {

// Any routine may be empty: its loop then only keeps its pause (and the stored default).
struct SamplingRoutines {
  std::function<void()> update_cpu;
  std::function<void()> update_disk;
  std::function<void()> update_ifstats;
  std::function<void()> update_process;
  std::function<void()> update_common_process;
  // Runs for the life of the process; empty: no kernel-log watch.
  std::function<void(const std::string& logdir)> kernel_log;
};

// Thread-safe.
class SamplingLoops {
 public:
  // The clock must outlive the loops.
  SamplingLoops(SamplingRoutines routines, Clock& clock,
                config::ConfigSource config);
  ~SamplingLoops();  // Stop()
  SamplingLoops(const SamplingLoops&) = delete;
  SamplingLoops& operator=(const SamplingLoops&) = delete;

  // Starts InitDataHistory on a task of its own ("k3-sample"): it starts the kernel-log watch,
  // then runs the four loops (first runs: fast, interface, process, common-process). Only the
  // first call starts anything.
  void Start();

  // Ends the loops and waits for them (a sleep in progress must end first; tests use a clock
  // they can release). The kernel-log watch is not waited for: it owns its own lifetime.
  void Stop();

 private:
  void initDataHistory();
  void runLoops();
  void fast();
  int64_t fastPause();
  int64_t netPause();
  int64_t processPause();
  int64_t commonProcessPause();

  const SamplingRoutines routines_;
  Clock& clock_;
  const config::ConfigSource config_;

  std::mutex mu_;
  // Guarded by mu_.
  std::thread thread_;
  bool started_ = false;
  bool stopped_ = false;

  std::atomic<bool> stopping_{false};
};

}  // namespace k3::collect

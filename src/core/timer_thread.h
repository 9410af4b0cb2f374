#pragma once

// One thread for the agent's rare periodic jobs (address refresh, pool expiry, name refresh and
// the lookups of the name watches, version reports, monitored-list refresh, log cleanup), in
// place of a sleeping thread per job.
//
// A job is run, and returns the pause until its next run (or nothing, when it is done). The pause
// is measured from the end of the run, as in a loop that works and then sleeps, so a job may read
// its pause from the configuration at every run. Jobs run one at a time, in the order they fall
// due (jobs due at the same time in the order they were added); a job that runs long holds up
// the others by as much, so only jobs that are short, or bounded in time, belong here.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace k3 {

// Thread-safe: the job list and the running job's id are guarded by mu_.
class TimerThread {
 public:
  // The pause until the job's next run; nullopt: the job does not run again.
  using Pause = std::optional<std::chrono::milliseconds>;
  using Job = std::function<Pause()>;
  using JobId = uint64_t;

  // Starts the thread, named `thread_name` (see base/thread_name.h). The clock tells the time
  // and paces the waits; it must outlive the timer.
  explicit TimerThread(Clock& clock, std::string thread_name = "k3-timer");
  ~TimerThread();  // Stop()
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  // Adds a job whose first run comes `first_pause` from now (0: at once). After Stop the job is
  // dropped unrun.
  JobId Add(std::chrono::milliseconds first_pause, Job job);

  // The job does not run again. When it is running on the timer thread, waits until that run
  // has returned, so what the job uses may go once this returns; from within the job itself it
  // only keeps the job from being run again.
  void Cancel(JobId id);

  // Ends the thread: waits for a run under way to return; no job runs afterwards. Idempotent.
  void Stop();

 private:
  // Thread-compatible: guarded by mu_.
  struct Entry {
    JobId id;
    Clock::time_point due;
    std::chrono::milliseconds pause;  // the last pause given, to bound `due` after a clock jump
    Job job;
  };

  void run();
  // The entry to run next; with time moved back, no due lies more than its pause ahead.
  std::vector<Entry>::iterator nextDue(Clock::time_point now);

  Clock& clock_;
  const std::string name_;
  WakeSignal wake_;  // a new job or a stop ends the thread's wait

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::vector<Entry> jobs_;
  JobId next_id_ = 1;
  JobId running_ = 0;          // the job being run; 0: none
  bool cancel_running_ = false;  // the running job is not put back after its run
  bool stopping_ = false;

  std::thread thread_;  // written by the constructor and Stop only
  std::once_flag stopped_;
};

}  // namespace k3

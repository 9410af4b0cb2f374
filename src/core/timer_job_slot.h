#pragma once

// The place of one object's job on a timer thread: the object adds its job once and takes it
// off when it stops, possibly from another thread than the one that added it.

#include <chrono>
#include <mutex>
#include <optional>

#include "core/timer_thread.h"

namespace k3 {

// Thread-safe: the timer and the job id are guarded by mu_.
class TimerJobSlot {
 public:
  // Adds `job` to `timer` (which must outlive the slot's job) with its first run `first_pause`
  // from now; only the first call adds anything. True when this call added the job.
  bool Add(TimerThread& timer, std::chrono::milliseconds first_pause, TimerThread::Job job);

  // Takes the job off its timer; returns once a run under way has ended (except when called
  // from the job itself, see TimerThread::Cancel). Idempotent.
  void Cancel();

 private:
  std::mutex mu_;
  // Guarded by mu_.
  TimerThread* timer_ = nullptr;
  std::optional<TimerThread::JobId> job_;
};

}  // namespace k3

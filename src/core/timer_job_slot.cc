#include "core/timer_job_slot.h"

#include <utility>

namespace k3 {

bool TimerJobSlot::Add(TimerThread& timer, std::chrono::milliseconds first_pause,
                       TimerThread::Job job) {
  std::lock_guard lock(mu_);
  if (timer_ != nullptr) return false;
  timer_ = &timer;
  job_ = timer.Add(first_pause, std::move(job));
  return true;
}

void TimerJobSlot::Cancel() {
  std::optional<TimerThread::JobId> job;
  TimerThread* timer = nullptr;
  {
    std::lock_guard lock(mu_);
    job.swap(job_);
    timer = timer_;
  }
  // Outside the lock: the wait for a run under way must not hold up another Cancel.
  if (job) timer->Cancel(*job);
}

}  // namespace k3

/*
 * Runs jobs one by one on a single thread, always taking the earliest due and releasing mu_ while
 * it runs. The thread waits on cv_ when the list is empty and on wake_ when a job lies ahead, so
 * changes from outside may have to signal both.
 */
#include "core/timer_thread.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/thread_name.h"

namespace k3 {

using std::chrono::milliseconds;

namespace {
// The timer whose thread this is, if any.
thread_local const TimerThread* this_threads_timer = nullptr;
}  // namespace

TimerThread::TimerThread(Clock& clock, std::string thread_name)
    : clock_(clock), name_(std::move(thread_name)) {
  thread_ = std::thread(&TimerThread::run, this);
}

TimerThread::~TimerThread() { Stop(); }

TimerThread::JobId TimerThread::Add(milliseconds first_pause, Job job) {
  first_pause = std::max(first_pause, milliseconds::zero());
  JobId id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    // The id returned matches no entry, so a later Cancel with it does nothing.
    if (stopping_) return id;
    jobs_.push_back({id, clock_.Now() + first_pause, first_pause, std::move(job)});
    cv_.notify_all();
  }
  wake_.Wake();  // it may fall due before the job the thread waits for
  return id;
}

void TimerThread::Cancel(JobId id) {
  std::unique_lock lock(mu_);
  if (std::erase_if(jobs_, [id](const Entry& e) { return e.id == id; }) > 0) {
    wake_.Wake();  // the thread may wait for this job
  }
  if (running_ != id) return;
  cancel_running_ = true;
  // A job waiting here for its own end would never return.
  if (this_threads_timer == this) return;
  cv_.wait(lock, [&] { return running_ != id; });
}

void TimerThread::Stop() {
  std::call_once(stopped_, [this] {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    wake_.Wake();
    thread_.join();
  });
}

std::vector<TimerThread::Entry>::iterator TimerThread::nextDue(Clock::time_point now) {
  // If the clock goes back from 1000 s to 100 s, a job due at 1060 s with a 60 s pause becomes due
  // at 160 s.
  for (Entry& e : jobs_) e.due = std::min(e.due, now + e.pause);
  return std::min_element(jobs_.begin(), jobs_.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.due, a.id) < std::tie(b.due, b.id);
  });
}

void TimerThread::run() {
  NameThisThread(name_);
  this_threads_timer = this;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (jobs_.empty()) {
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      continue;
    }
    const Clock::time_point now = clock_.Now();
    auto next = nextDue(now);
    if (next->due > now) {
      // Rounded up, since a remainder of 0.4 ms cut to 0 would make the loop spin.
      const milliseconds wait = std::chrono::ceil<milliseconds>(next->due - now);
      lock.unlock();
      (void)clock_.SleepUnlessWoken(wait, wake_);
      lock.lock();
      continue;
    }
    Entry entry = std::move(*next);
    // Taken out before the run, because the job may itself call Add and move the vector's entries;
    // Cancel finds it through running_ meanwhile.
    jobs_.erase(next);
    running_ = entry.id;
    cancel_running_ = false;
    lock.unlock();
    const Pause pause = entry.job();
    lock.lock();
    running_ = 0;
    cv_.notify_all();
    if (!pause || cancel_running_ || stopping_) continue;
    entry.pause = std::max(*pause, milliseconds::zero());
    entry.due = clock_.Now() + entry.pause;
    jobs_.push_back(std::move(entry));
  }
}

}  // namespace k3

#pragma once

// A worker pool that grows with the work and shrinks when idle, for tasks that come rarely but
// may block for long (an HTTP handler waiting on a forwarding call, a collector pass waiting on
// a full queue): a fixed pool would keep its maximum of threads idle almost always.
//
// The pool keeps `keep` workers (started on demand, then kept). A task goes to an idle worker;
// when every worker is busy and fewer than `max` run, a new worker starts for it; with `max`
// workers busy the task waits in the queue for the first one that becomes free. A worker above
// `keep` that found no task for `idle_time` ends. So at most `max` tasks run at once, and a
// blocked task never holds back the others while fewer than `max` tasks block.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace k3 {

struct ElasticPoolOptions {
  std::string name;                             // the workers' thread name (thread_name.h)
  size_t max = 1;                               // workers at most; 0 counts as 1
  size_t keep = 1;                              // workers kept however idle (at most `max`)
  std::chrono::milliseconds idle_time{60'000};  // after which a worker above `keep` ends
  // When false, a task that finds every worker busy waits in the queue (a worker still starts
  // while fewer than `keep`, or none, run); the owner calls Grow() when the wait has lasted too
  // long. For tasks that usually end within moments, so that two falling due together share
  // one worker instead of keeping a second one alive.
  bool start_when_busy = true;
};

// Thread-safe. mu_ guards queue_, workers_, ended_, idle_, starting_, closed_ and next_id_;
// close_mu_ serializes Stop() so only one caller joins.
class ElasticPool {
 public:
  explicit ElasticPool(ElasticPoolOptions options);
  ~ElasticPool();  // Stop()
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Queues `task` and starts a worker for it when none is free and fewer than `max` run.
  // `on_accept`, when given, runs under the pool's lock just before the task is queued, so it
  // is finished before any worker can start the task. Returns false, without running either,
  // when the pool is stopped, or when it has no worker and none can be started.
  bool Submit(std::function<void()> task, const std::function<void()>& on_accept = nullptr);

  // Starts a worker for every queued task that no idle worker will take, up to `max`. Returns
  // how many started.
  size_t Grow();

  // Whether a queued task waits for a busy worker.
  bool Waiting() const;

  // Refuses further tasks, lets the workers finish every queued task and joins them. Must not
  // be called from a task. Idempotent.
  void Stop();

  // Workers alive now, busy or idle.
  size_t Workers() const;
  // Workers waiting for a task.
  size_t Idle() const;

 private:
  void work(uint64_t id);
  // Starts one worker; false when no thread could be made. Called with mu_ held.
  bool startWorker();
  // Joins the workers that ended for idleness; called without mu_ held.
  void reap();

  const ElasticPoolOptions options_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // a task was queued, or the pool stopped
  std::condition_variable gone_cv_;  // a worker ended
  std::deque<std::function<void()>> queue_;
  std::map<uint64_t, std::thread> workers_;  // the running workers by id
  std::vector<std::thread> ended_;           // workers that ended, to be joined
  size_t idle_ = 0;                          // workers waiting in work_cv_
  size_t starting_ = 0;                      // workers started that have not yet taken mu_
  uint64_t next_id_ = 0;
  bool closed_ = false;

  std::mutex close_mu_;
};

}  // namespace k3

#pragma once

// The fixed set of worker tasks that run the HTTP handlers.
//
// Handlers may block for long (a forwarding call up to its time-out, a CPU profile over many
// seconds), so they never run on the network threads. The pool has a fixed number of workers;
// its queue needs no bound of its own because each queued task belongs to a suspended
// connection, and connections are capped by the server.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace k3::http {

// Thread-safe. mu_ guards queue_ and closed_.
class WorkerPool {
 public:
  // The workers carry `name` as their thread name.
  WorkerPool(int workers, std::string name);
  ~WorkerPool();  // Close()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task` unless the pool is closed. `on_accept` runs under the pool's lock just before
  // the task is queued, so it is finished before any worker can start the task (the server
  // suspends the connection there; the task resumes it). Returns false, without running either,
  // when the pool is closed.
  bool Submit(std::function<void()> task, const std::function<void()>& on_accept);

  // Refuses further tasks, lets the workers finish every queued task and joins them.
  // Idempotent.
  void Close();

 private:
  void Work();

  const std::string name_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
  std::mutex close_mu_;  // serializes Close() so only one caller joins
};

}  // namespace k3::http

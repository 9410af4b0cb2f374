/*
 * Runs tasks in arrival order on a fixed number of threads sharing one queue. Submit() appends a
 * task and wakes a worker; each thread loops in Work(), taking the front task. Close() sets
 * closed_, wakes all workers and joins them once the queue is drained.
 */
#include "http/server_pool.h"

#include <utility>

#include "base/thread_name.h"

namespace k3::http {

WorkerPool::WorkerPool(int workers, std::string name) : name_(std::move(name)) {
  // With no worker at all, queued tasks would never run.
  if (workers < 1) workers = 1;
  threads_.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() { Close(); }

bool WorkerPool::Submit(std::function<void()> task, const std::function<void()>& on_accept) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    if (on_accept) on_accept();
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Close() {
  std::lock_guard<std::mutex> close_lock(close_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::Work() {
  NameThisThread(name_);
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closed and drained
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without mu_, so other workers can take tasks meanwhile.
    task();
  }
}

}  // namespace k3::http

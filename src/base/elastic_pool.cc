#include "base/elastic_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/thread_name.h"

namespace k3 {
namespace {

ElasticPoolOptions Checked(ElasticPoolOptions o) {
  o.max = std::max<size_t>(o.max, 1);
  o.keep = std::min(o.keep, o.max);
  return o;
}

}  // namespace

ElasticPool::ElasticPool(ElasticPoolOptions options) : options_(Checked(std::move(options))) {}

ElasticPool::~ElasticPool() { Stop(); }

bool ElasticPool::Submit(std::function<void()> task, const std::function<void()>& on_accept) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    // Each idle worker takes one queued task; a task beyond those needs a worker of its own.
    const bool may_start =
        options_.start_when_busy || workers_.size() < std::max<size_t>(options_.keep, 1);
    if (may_start && queue_.size() >= idle_ + starting_ && workers_.size() < options_.max) {
      // No thread to spare: the task waits for a busy worker, if there is one.
      if (!startWorker() && workers_.empty()) return false;
    }
    if (on_accept) on_accept();
    queue_.push_back(std::move(task));
  }
  work_cv_.notify_one();
  reap();
  return true;
}

bool ElasticPool::startWorker() {
  const uint64_t id = next_id_++;
  try {
    // The worker takes mu_ first thing, so it finds itself in workers_.
    workers_.emplace(id, std::thread(&ElasticPool::work, this, id));
  } catch (const std::system_error&) {
    return false;
  }
  ++starting_;
  return true;
}

size_t ElasticPool::Grow() {
  size_t started = 0;
  {
    std::lock_guard lock(mu_);
    while (!closed_ && queue_.size() > idle_ + starting_ && workers_.size() < options_.max) {
      if (!startWorker()) break;
      ++started;
    }
  }
  reap();
  return started;
}

bool ElasticPool::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size() > idle_ + starting_;
}

void ElasticPool::Stop() {
  std::lock_guard close_lock(close_mu_);
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    work_cv_.notify_all();
    gone_cv_.wait(lock, [this] { return workers_.empty(); });
    ended.swap(ended_);
  }
  for (std::thread& t : ended) t.join();
}

size_t ElasticPool::Workers() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

size_t ElasticPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void ElasticPool::work(uint64_t id) {
  NameThisThread(options_.name);
  std::unique_lock lock(mu_);
  --starting_;
  const auto has_work = [this] { return closed_ || !queue_.empty(); };
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the task holds goes now, not when the next one comes
      lock.lock();
      continue;
    }
    if (closed_) break;  // stopped and drained
    ++idle_;
    bool woken = true;
    if (workers_.size() > options_.keep) {
      woken = work_cv_.wait_for(lock, options_.idle_time, has_work);
    } else {
      work_cv_.wait(lock, has_work);
    }
    --idle_;
    if (!woken && workers_.size() > options_.keep) break;  // an extra worker, idle too long
  }
  auto self = workers_.find(id);
  ended_.push_back(std::move(self->second));
  workers_.erase(self);
  gone_cv_.notify_all();
}

void ElasticPool::reap() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  for (std::thread& t : ended) t.join();
}

}  // namespace k3

#include "base/spare_threads.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/thread_name.h"

namespace k3 {

struct SpareThreads::Shared {
  const std::string name;
  const size_t max_idle;
  mutable std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::deque<std::function<void()>> tasks;  // each one already promised to a waiting thread
  size_t waiting = 0;                       // threads waiting for a task and not promised one
  size_t threads = 0;
  bool closed = false;

  Shared(std::string n, size_t idle) : name(std::move(n)), max_idle(idle) {}

  // The body of every thread: the first task, then the tasks handed to it while it waits.
  static void Serve(const std::shared_ptr<Shared>& self, std::function<void()> task) {
    NameThisThread(self->name);
    for (;;) {
      task();
      task = nullptr;  // whatever the task holds goes now, not when the next one comes
      std::unique_lock lock(self->mu);
      if (self->closed || self->waiting >= self->max_idle) {
        --self->threads;
        return;
      }
      ++self->waiting;
      self->cv.wait(lock, [&] { return !self->tasks.empty() || self->closed; });
      if (self->tasks.empty()) {  // closed
        --self->waiting;
        --self->threads;
        return;
      }
      task = std::move(self->tasks.front());
      self->tasks.pop_front();
    }
  }
};

SpareThreads::SpareThreads(std::string name, size_t max_idle)
    : shared_(std::make_shared<Shared>(std::move(name), max_idle)) {}

SpareThreads::~SpareThreads() {
  std::lock_guard lock(shared_->mu);
  shared_->closed = true;
  shared_->cv.notify_all();
}

Status SpareThreads::Run(std::function<void()> task) {
  std::unique_lock lock(shared_->mu);
  if (shared_->waiting > 0) {
    --shared_->waiting;
    shared_->tasks.push_back(std::move(task));
    shared_->cv.notify_one();
    return Status::Ok();
  }
  try {
    std::thread(&Shared::Serve, shared_, std::move(task)).detach();
  } catch (const std::system_error& e) {
    return Error{std::string("cannot start a thread: ") + e.what()};
  }
  ++shared_->threads;
  return Status::Ok();
}

size_t SpareThreads::Threads() const {
  std::lock_guard lock(shared_->mu);
  return shared_->threads;
}

size_t SpareThreads::Waiting() const {
  std::lock_guard lock(shared_->mu);
  return shared_->waiting;
}

}  // namespace k3

#include "base/spare_threads.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/thread_name.h"

namespace k3 {

namespace {

struct Job {
  std::function<void()> task;
  std::string name;  // empty: the idle name
};

}  // namespace

struct SpareThreads::Shared {
  const std::string idle_name;
  const size_t max_idle;
  mutable std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::deque<Job> jobs;  // each one already promised to a waiting thread
  size_t waiting = 0;    // threads waiting for a task and not promised one
  size_t threads = 0;
  bool closed = false;

  Shared(std::string n, size_t idle) : idle_name(std::move(n)), max_idle(idle) {}

  // The body of every thread: the first job, then the jobs handed to it while it waits.
  static void Serve(const std::shared_ptr<Shared>& self, Job job) {
    std::string named;  // the name this thread carries now
    const auto name = [&](const std::string& want) {
      if (want != named) NameThisThread(want);
      named = want;
    };
    for (;;) {
      name(job.name.empty() ? self->idle_name : job.name);
      job.task();
      job = Job{};  // whatever the task holds goes now, not when the next one comes
      name(self->idle_name);
      std::unique_lock lock(self->mu);
      if (self->closed || self->waiting >= self->max_idle) {
        --self->threads;
        return;
      }
      ++self->waiting;
      self->cv.wait(lock, [&] { return !self->jobs.empty() || self->closed; });
      if (self->jobs.empty()) {  // closed
        --self->waiting;
        --self->threads;
        return;
      }
      job = std::move(self->jobs.front());
      self->jobs.pop_front();
    }
  }
};

SpareThreads::SpareThreads(std::string idle_name, size_t max_idle)
    : shared_(std::make_shared<Shared>(std::move(idle_name), max_idle)) {}

SpareThreads::~SpareThreads() {
  std::lock_guard lock(shared_->mu);
  shared_->closed = true;
  shared_->cv.notify_all();
}

Status SpareThreads::Run(std::function<void()> task, std::string name) {
  Job job{std::move(task), std::move(name)};
  std::unique_lock lock(shared_->mu);
  if (shared_->waiting > 0) {
    --shared_->waiting;
    shared_->jobs.push_back(std::move(job));
    shared_->cv.notify_one();
    return Status::Ok();
  }
  try {
    std::thread(&Shared::Serve, shared_, std::move(job)).detach();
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

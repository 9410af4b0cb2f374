#pragma once

// A named thread that waits until the object is destroyed, for tests that look at this
// process's threads.

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace k3::testing {

// Thread-compatible: callers must synchronize. With `deaf` set the thread blocks every signal,
// so it cannot answer a signal sent to it.
class ParkedThread {
 public:
  ParkedThread(const char* name, bool deaf) {
    std::promise<pid_t> tid;
    auto got = tid.get_future();
    thread_ = std::thread([this, name, deaf, tid = std::move(tid)]() mutable {
      if (deaf) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
      }
      pthread_setname_np(pthread_self(), name);
      tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return released_; });
    });
    tid_ = got.get();
  }
  ~ParkedThread() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ParkedThread(const ParkedThread&) = delete;
  ParkedThread& operator=(const ParkedThread&) = delete;

  pid_t tid() const { return tid_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;  // guarded by mu_
  std::thread thread_;
  pid_t tid_ = 0;
};

}  // namespace k3::testing

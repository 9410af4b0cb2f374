#pragma once

// Threads kept for reuse, for work that comes round every period and may block for a long time
// (a statfs on a dead network filesystem, an HTTP check): instead of a thread per call, a call
// goes to a thread that waits for work, or to a new thread only when none waits.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace k3 {

// Thread-safe (one mutex inside guards the waiting threads and the tasks handed to them).
// A task runs on a waiting thread, or on a new one when no thread waits. A thread whose task is
// done waits for the next task, unless `max_idle` threads wait already: then it ends. So a pool
// used by one caller at a time keeps one thread, and a task that blocks for ever holds only its
// own thread. A thread carries the name given with its task while it runs it and `idle_name`
// otherwise (see thread_name.h), so a call that hangs shows what it is. The threads use only
// state they share with the pool, so the pool may be destroyed while a task still runs: the
// waiting threads end at once, a running one when its task returns.
//
// The agent's set ("k3-spare" while idle, up to two kept) is built by the start sequence and
// shared by the filesystem collector's statfs calls and the address check: they come one at a
// time, so one thread serves both, and two calls that overlap every period do not start a
// thread each time.
class SpareThreads {
 public:
  explicit SpareThreads(std::string idle_name, size_t max_idle = 1);
  ~SpareThreads();
  SpareThreads(const SpareThreads&) = delete;
  SpareThreads& operator=(const SpareThreads&) = delete;

  // Runs `task` on a spare thread, named `name` while it runs (empty: the idle name), and
  // returns at once. An error (the task not run) when a new thread was needed and could not be
  // started.
  Status Run(std::function<void()> task, std::string name = {});

  // Threads alive now, running or waiting.
  size_t Threads() const;
  // Threads waiting for a task.
  size_t Waiting() const;

 private:
  struct Shared;
  const std::shared_ptr<Shared> shared_;
};

}  // namespace k3

#pragma once

// The machinery behind the process-wide logger of logger.h: the file logger with its writer
// task, the rotating logger with its rotation task, and the Logger that wraps it.
//
// How lines are kept from being lost or duplicated
// -------------------------------------------------
// A call of RotateLogger::Output
//   1. adds 1 to `cnt_` (atomic) and hands the new count n to the rotation task. The hand-over
//      (`checkRotate`, a hand-over without room) is a mutex and two condition variables: the
//      task takes the counts one at a time, in increasing order, as soon as `cnt_` shows them
//      (each take is followed by that count's file check), and the caller waits until its
//      count n has been taken. So every count is checked exactly once, and callers are paced
//      by the rotation task. If the rotation task is stopped (a Glogger replacement) before
//      taking n, the caller is released at once and Output returns false;
//   2. takes the current FileLogger (a shared_ptr read under `cur_mu_`), builds the line
//      (FormatLine, on the caller's thread) when the file logger's level lets it through, and
//      pushes it on that file logger's bounded queue (1000 lines, waiting while full).
//
// A FileLogger is retired by its owner in this order: the new FileLogger is made current
// (under `cur_mu_`) first, then the old one is closed. Closing sets `closed_` under the queue
// mutex; from then on every push is refused (and producers waiting on a full queue are woken
// and refused), while the writer task writes out everything already queued, closes the file
// and ends. A push therefore either lands in the queue before `closed_` is set - and is written
// to the old file before it closes - or is refused, in which case the producer still holds its
// line and pushes it again on the logger that is current now. Every line goes to exactly one
// file. A refused push that finds the same (closed) logger still current means the whole
// RotateLogger has been stopped; Output then returns false without having written the line.
//
// Glogger replacement (logger.cc): the new Logger is built first, then stored in Glogger, and
// only then is the old one stopped (synchronously: its queued lines are written and its files
// closed). A caller that started on the old Logger either completes there (its count was taken
// and its push accepted before the close) or gets false back and retries on the Glogger that
// is current now, which is already the new one - it never waits on a stopped rotation task.
//
// The rotation task is the only one that opens files, changes `idx_` and replaces the current
// FileLogger. Retired FileLoggers are kept in `retired_` until their writer has ended, so that
// Flush can wait for them and Stop can join them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "log/logger.h"

namespace k3::log {

// The time source of a rotating logger: file names (date), line time stamps. Must be
// thread-safe. An empty function means std::chrono::system_clock::now. (A k3::Clock from
// core/clock.h can be passed as [&c] { return c.Now(); }; k3_log does not link k3_core.)
using ClockFn = std::function<std::chrono::system_clock::time_point()>;

// Thread-safe. A leveled line writer on one open file: a bounded queue of lines and one writer
// task that writes each line with a single write(2) under `mu_`.
//
// A line the file does not take whole (a full disk, a failing device) goes to `spill_fd`
// (standard error) instead, so that it is not lost silently; the first of a run of such lines is
// preceded by a notice with the reason, and the first line the file takes again by a notice with
// the number of lines that went elsewhere.
class FileLogger {
 public:
  static constexpr size_t kQueueLines = 1000;

  // Takes ownership of `fd` (not of `spill_fd`) and starts the writer task.
  FileLogger(int fd, int level, int spill_fd = 2);
  // Closes (writing out the queue) and joins the writer task.
  ~FileLogger();
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // Queues a finished line, waiting while the queue is full; false (line untouched) when the
  // logger is closed, also when it gets closed while the call waits.
  bool PushLine(std::string& line);

  int level() const { return level_.load(std::memory_order_relaxed); }
  void SetLevel(int level);
  int fd() const { return fd_; }

  // Refuses further lines; the writer task writes out the queue, closes the file and ends.
  // Does not wait.
  void RequestClose();
  // Waits until every queued line has been written (returns early for nothing else).
  void WaitDrained();
  // True once the writer task has closed the file.
  bool done() const { return done_.load(); }
  // RequestClose, wait for the writer task to end and join it.
  void CloseAndJoin();

 private:
  void WriterTask();

  // Writes `line` to spill_fd_ after the notice that opens a run of unwritten lines.
  void Spill(const std::string& line, int err);

  const int fd_;
  const int spill_fd_;
  // Confined to the writer task: lines of the current run that went to spill_fd_.
  int64_t spilled_ = 0;
  // Serialises the writes to `fd_` and the level changes.
  std::mutex mu_;
  std::atomic<int> level_;  // written under mu_, read without it

  // Guarded by q_mu_: the queue and the writer's state.
  std::mutex q_mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable drained_;
  std::deque<std::string> q_;
  bool closed_ = false;
  bool writing_ = false;
  std::atomic<bool> done_{false};  // set by the writer task after closing `fd_`

  // Guarded by join_mu_.
  std::mutex join_mu_;
  std::thread writer_;
};

// Thread-safe. The file-rotation state with its rotation task.
class RotateLogger {
 public:
  // NewRotateLogger. `size` is the limit of one file in bytes.
  static Result<std::shared_ptr<RotateLogger>> New(std::string_view dir, std::string_view prefix,
                                                   std::string_view suffix, int64_t size,
                                                   ClockFn clock = nullptr);
  ~RotateLogger();  // Stop()
  RotateLogger(const RotateLogger&) = delete;
  RotateLogger& operator=(const RotateLogger&) = delete;

  // Counts the line, hands the count to the rotation task and queues the line on the current
  // file logger (which drops it when below its level). False when this logger has been
  // stopped and the line was not taken (the caller may offer it to another logger).
  bool Output(int level, std::string_view message);
  void SetOutputLevel(int level);

  // Ends the rotation task; the current and retired file loggers write out their queues and
  // close their files before Stop returns. Idempotent. Later Output calls return false.
  void Stop();
  // Waits until every line queued before the call has been written (tests and shutdown).
  void Flush();

  // Introspection for tests.
  int64_t idx() const;
  uint64_t count() const { return cnt_.load(); }
  const std::string& dir() const { return dir_; }
  // LogName of the current index with the clock's current date.
  std::string CurrentName() const;

 private:
  RotateLogger(std::string dir, std::string prefix, std::string suffix, int64_t size, ClockFn clock,
               int64_t idx);

  Result<int> OpenLogf();
  void SetLogf(int fd);
  bool HandOver(uint64_t n);
  void RotationTask();
  void Check(uint64_t n);
  void ReapRetired();

  const std::string dir_, prefix_, suffix_;
  const int64_t size_;
  const ClockFn clock_;
  std::atomic<uint64_t> cnt_{0};
  std::atomic<int64_t> idx_;  // written by the rotation task only

  // Guarded by rot_mu_: the hand-over of counts (`checkRotate`) and the stop request
  // (`isClosed`).
  std::mutex rot_mu_;
  std::condition_variable count_ready_;  // the rotation task waits for cnt_ > taken_
  std::condition_variable taken_cv_;     // callers wait for taken_ >= their count
  uint64_t taken_ = 0;                   // counts 1..taken_ have been taken by the task
  bool stopping_ = false;

  // Guarded by cur_mu_: the current file logger, the level for new ones and the retired ones
  // still writing.
  mutable std::mutex cur_mu_;
  std::shared_ptr<FileLogger> current_;
  std::vector<std::shared_ptr<FileLogger>> retired_;
  int level_ = kDebug;

  // Guarded by stop_mu_ (set once in New before any other use).
  std::mutex stop_mu_;
  std::thread task_;
};

// Thread-safe. The process-wide kind of logger: leveled, and handing every line to its
// RotateLogger.
class Logger {
 public:
  explicit Logger(std::shared_ptr<RotateLogger> rotate) : rotate_(std::move(rotate)) {}

  // False when the logger has been stopped and the line was not taken.
  bool Output(int level, std::string_view message) { return rotate_->Output(level, message); }
  int Level() const { return level_.load(std::memory_order_relaxed); }
  // Sets Level, the RotateLogger's level and the current file logger's level.
  void SetOutputLevel(int level);
  // LevelFromName, then SetOutputLevel.
  void SetOutputLevelString(std::string_view name) { SetOutputLevel(LevelFromName(name)); }
  void Stop() { rotate_->Stop(); }
  void Flush() { rotate_->Flush(); }
  RotateLogger& rotate_logger() { return *rotate_; }

  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) {
    if (Level() > kDebug) return;
    Output(kDebug, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) {
    if (Level() > kInfo) return;
    Output(kInfo, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) {
    Output(kWarn, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) {
    Output(kError, fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::atomic<int> level_{kDebug};
  std::shared_ptr<RotateLogger> rotate_;
};

// NewRotate: NewRotateLogger with `size_mib` MiB wrapped in a Logger at level DEBUG.
Result<std::shared_ptr<Logger>> NewRotate(std::string_view dir, std::string_view prefix,
                                          std::string_view suffix, int64_t size_mib,
                                          ClockFn clock = nullptr);

// OpenLogf's directory step: creates `dir` and its missing parents (0777 before umask).
Status MkdirAll(const std::string& dir);

}  // namespace k3::log

#pragma once

// The machinery behind the process-wide logger of logger.h: the rotating logger with its one
// writer task, and the Logger that wraps it.
//
// One task per logger both checks the rotation and writes the lines
// -------------------------------------------------------------------
// A call of RotateLogger::Output reads the clock once, builds the line with that time
// (FormatLine, on the caller's thread) when the logger's level lets it through, and queues an
// entry on the logger's bounded queue (kQueueLines entries, waiting while full): the time and
// the line, or the time alone for a line below the level, which writes nothing but still
// counts. `cnt_` counts the entries in queue order, so the n-th entry is line count n.
//
// The writer task takes the entries in order and, for each, first runs the file check of its
// count, then writes its line:
//   - a count that is not a multiple of 100: query the status of LogName(idx) built with the
//     entry's time; when that name does not exist (removed, or the date has changed), open it
//     and write to it from now on, keeping the index;
//   - a multiple of 100: query the size of the open file; at or above the limit, add 1 to the
//     index and open the next name (when that open fails, the index stays advanced and the
//     current file stays in use, so the next line retries).
// Because the same task writes every line, a switch loses and duplicates nothing: the lines
// before it are already in the old file when it is closed, the line whose check made the
// switch and every later one go to the new file. The file a line lands in is decided by the
// time the line was offered, not by how far the writer lags behind.
//
// The writer sleeps while the queue is empty; producers wake it only when it sleeps, so a burst
// of lines costs one wake-up. Nothing is timed: a removed file or a new date is noticed on the
// next line, as with a check per line.
//
// Stop (a Glogger replacement) refuses further lines (Output returns false, also to callers
// waiting on a full queue: the line is then offered to the logger that is current now, see
// logger.cc), lets the writer check and write everything already queued, close the file and
// end, and joins it. So a line is written to exactly one file, and no caller waits on a stopped
// logger.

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

// Thread-compatible (confined to a logger's writer task). One open log file: each line is
// written with a single write(2).
//
// A line the file does not take whole (a full disk, a failing device) goes to `spill_fd`
// (standard error) instead, so that it is not lost silently; the first of a run of such lines is
// preceded by a notice with the reason, and the first line the file takes again by a notice with
// the number of lines that went elsewhere.
class LogFile {
 public:
  // Takes ownership of `fd` (not of `spill_fd`).
  explicit LogFile(int fd, int spill_fd = 2) : fd_(fd), spill_fd_(spill_fd) {}
  ~LogFile();  // closes the file
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void Write(const std::string& line);
  int fd() const { return fd_; }

 private:
  // Writes `line` to spill_fd_ after the notice that opens a run of unwritten lines.
  void Spill(const std::string& line, int err);

  const int fd_;
  const int spill_fd_;
  int64_t spilled_ = 0;  // lines of the current run that went to spill_fd_
};

// Thread-safe. The file-rotation state with its writer task.
class RotateLogger {
 public:
  static constexpr size_t kQueueLines = 1000;

  // NewRotateLogger. `size` is the limit of one file in bytes.
  static Result<std::shared_ptr<RotateLogger>> New(std::string_view dir, std::string_view prefix,
                                                   std::string_view suffix, int64_t size,
                                                   ClockFn clock = nullptr);
  ~RotateLogger();  // Stop()
  RotateLogger(const RotateLogger&) = delete;
  RotateLogger& operator=(const RotateLogger&) = delete;

  // Counts the line and queues it for the writer task (which checks the file for its count,
  // and writes it unless it is below the level). False when this logger has been stopped and
  // the line was not taken (the caller may offer it to another logger).
  bool Output(int level, std::string_view message);
  void SetOutputLevel(int level) { level_.store(level, std::memory_order_relaxed); }

  // Refuses further lines; the writer task checks and writes what is queued, closes the file
  // and ends before Stop returns. Idempotent.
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
  using TimePoint = std::chrono::system_clock::time_point;
  // One offered line: its time, and its text (empty when below the level).
  struct Entry {
    TimePoint when;
    std::string line;
  };

  RotateLogger(std::string dir, std::string prefix, std::string suffix, int64_t size, ClockFn clock,
               int64_t idx);

  // Opens LogName(idx) with the date of `when`, creating the directory first.
  Result<int> OpenLogf(TimePoint when);
  void WriterTask();
  // The file check of line count `n`, offered at `when`.
  void Check(uint64_t n, TimePoint when);

  const std::string dir_, prefix_, suffix_;
  const int64_t size_;
  const ClockFn clock_;
  std::atomic<uint64_t> cnt_{0};  // incremented under q_mu_, in queue order
  std::atomic<int64_t> idx_;      // written by the writer task only
  std::atomic<int> level_{kDebug};

  // Guarded by q_mu_: the queue and the writer's state.
  std::mutex q_mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable drained_;
  std::deque<Entry> q_;
  bool stopping_ = false;
  bool writer_sleeps_ = false;  // the writer waits on not_empty_: the next entry wakes it
  int full_waiters_ = 0;        // callers waiting on not_full_
  bool busy_ = false;           // the writer holds an entry taken off the queue
  bool done_ = false;           // the writer has closed the file and ended

  // Confined to the writer task (set in New before it starts).
  std::unique_ptr<LogFile> file_;
  uint64_t checked_ = 0;  // entries checked so far

  // Guarded by stop_mu_ (set once in New before any other use).
  std::mutex stop_mu_;
  std::thread task_;
};

// Thread-safe. The process-wide kind of logger: leveled, and handing every line to its
// RotateLogger, or, for a logger built on a LineSink, to the sink (no file is written).
class Logger {
 public:
  explicit Logger(std::shared_ptr<RotateLogger> rotate) : rotate_(std::move(rotate)) {}
  explicit Logger(LineSink sink) : sink_(std::move(sink)) {}

  // False when the logger has been stopped and the line was not taken.
  bool Output(int level, std::string_view message);
  int Level() const { return level_.load(std::memory_order_relaxed); }
  // Sets Level and the RotateLogger's level.
  void SetOutputLevel(int level);
  // LevelFromName, then SetOutputLevel.
  void SetOutputLevelString(std::string_view name) { SetOutputLevel(LevelFromName(name)); }
  void Stop() {
    if (rotate_) rotate_->Stop();
  }
  void Flush() {
    if (rotate_) rotate_->Flush();
  }
  // Only for a logger built on a RotateLogger.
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
  // Exactly one of the two is set, for the logger's life.
  const std::shared_ptr<RotateLogger> rotate_;
  const LineSink sink_;
};

// NewRotate: NewRotateLogger with `size_mib` MiB wrapped in a Logger at level DEBUG.
Result<std::shared_ptr<Logger>> NewRotate(std::string_view dir, std::string_view prefix,
                                          std::string_view suffix, int64_t size_mib,
                                          ClockFn clock = nullptr);

// OpenLogf's directory step: creates `dir` and its missing parents (0777 before umask).
Status MkdirAll(const std::string& dir);

}  // namespace k3::log

/*
 * Writes log lines to files through a bounded queue: callers stamp and format a line and queue it,
 * and one writer thread takes the entries in order, lets Check settle the file, and writes. The
 * queue and its flags are guarded by q_mu_, while the open file belongs to the writer thread once
 * New has started it. Stopping refuses new lines, lets the writer empty the queue and joins it.
 * Logger puts one interface over this and over a sink that is called directly.
 */
#include "log/rotate_logger.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/errno_text.h"
#include "base/thread_name.h"

namespace k3::log {
namespace {

ClockFn OrSystemClock(ClockFn clock) {
  if (clock) return clock;
  return [] { return std::chrono::system_clock::now(); };
}

// Best effort: what standard error does not take is gone.
void WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

// An existing directory ends the recursion; otherwise the parent is made first. For "/a/b" that is
// "/a", where j is 1 and the recursion ends.
Status MkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return Error{"mkdir " + path + ": " + ErrnoText(ENOTDIR)};
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    Status parent = MkdirAll(path.substr(0, j - 1));
    if (!parent.ok()) return parent;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    // Saved because lstat can overwrite errno. A directory that appeared since the stat above,
    // made by another process, counts as success.
    int e = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::Ok();
    return Error{"mkdir " + path + ": " + ErrnoText(e)};
  }
  return Status::Ok();
}

// ---------------------------------------------------------------------------------------------
// LogFile

LogFile::~LogFile() { ::close(fd_); }

void LogFile::Write(const std::string& line) {
  // One write per line. A line not taken whole goes to standard error (its head may stay in
  // the file, cut short).
  const ssize_t n = ::write(fd_, line.data(), line.size());
  // A short write sets no errno, so it is reported as a full disk.
  const int err = n < 0 ? errno : ENOSPC;
  if (n != static_cast<ssize_t>(line.size())) {
    Spill(line, err);
  } else if (spilled_ > 0) {
    WriteAll(spill_fd_, "[log] the log file takes lines again; " + std::to_string(spilled_) +
                            " lines went to standard error\n");
    spilled_ = 0;
  }
}

void LogFile::Spill(const std::string& line, int err) {
  // Only the first line of a run of failures brings the notice; the count goes on until a line is
  // written whole.
  if (spilled_++ == 0) {
    WriteAll(spill_fd_, "[log] cannot write the log file: " + ErrnoText(err) +
                            "; its lines go to standard error until it can\n");
  }
  WriteAll(spill_fd_, line);
}

// ---------------------------------------------------------------------------------------------
// RotateLogger

RotateLogger::RotateLogger(std::string dir, std::string prefix, std::string suffix, int64_t size,
                           ClockFn clock, int64_t idx)
    : dir_(std::move(dir)),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      size_(size),
      clock_(OrSystemClock(std::move(clock))),
      idx_(idx) {}

RotateLogger::~RotateLogger() { Stop(); }

Result<std::shared_ptr<RotateLogger>> RotateLogger::New(std::string_view dir_in,
                                                        std::string_view prefix,
                                                        std::string_view suffix, int64_t size,
                                                        ClockFn clock) {
  clock = OrSystemClock(std::move(clock));
  std::string dir(dir_in);
  if (dir.empty()) dir = ".";
  if (dir.back() == '/') dir.pop_back();

  // The file to continue from: the latest modification time (whole seconds) among today's
  // files, a later file of the sorted listing winning a tie.
  std::string pattern = TodayLogPrefix(dir, prefix, clock()) + "*";
  std::vector<std::string> paths;
  glob_t g{};
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) paths.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  std::sort(paths.begin(), paths.end());

  bool found = false;
  int64_t latest = 0;
  int64_t latest_size = 0;
  std::string latest_path;
  for (const std::string& p : paths) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    int rc = ::fstat(fd, &st);
    ::close(fd);
    if (rc != 0) continue;
    int64_t mtime = st.st_mtim.tv_sec;
    if (!found || mtime >= latest) {
      found = true;
      latest = mtime;
      latest_size = st.st_size;
      latest_path = p;
    }
  }
  int64_t idx = 0;
  if (found) {
    Result<int64_t> parsed = ParseIdx(latest_path, dir, prefix, suffix);
    // A name whose index cannot be parsed counts as index 0.
    idx = parsed.ok() ? *parsed : 0;
    // With index 3 and a file over the limit, the logger starts at 4. A file of exactly the limit
    // is continued here and left at the next size check.
    if (latest_size > size) ++idx;
  }

  std::shared_ptr<RotateLogger> rl(new RotateLogger(
      std::move(dir), std::string(prefix), std::string(suffix), size, std::move(clock), idx));
  Result<int> fd = rl->OpenLogf(rl->clock_());
  if (!fd.ok()) return Error{fd.error()};
  rl->file_ = std::make_unique<LogFile>(*fd);
  // Started last, because the writer uses file_ without a lock. It holds a raw pointer, which
  // stays valid since the destructor joins the thread through Stop.
  rl->task_ = std::thread(&RotateLogger::WriterTask, rl.get());
  return rl;
}

// The caller owns the returned descriptor. An existing file is appended to, and a directory
// removed in the meantime is made again.
Result<int> RotateLogger::OpenLogf(TimePoint when) {
  if (!dir_.empty()) {  // "" only for the root directory ("/" without its slash)
    Status made = MkdirAll(dir_);
    if (!made.ok()) return Error{made.error()};
  }
  std::string name = LogName(dir_, prefix_, suffix_, idx_.load(), when);
  // Owner and group only: log lines name hosts, addresses and refused requests.
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Error{"open " + name + ": " + ErrnoText(errno)};
  return fd;
}

bool RotateLogger::Output(int level, std::string_view message) {
  // Stamped before the lock is taken, so lines of different threads can be queued slightly out of
  // time order.
  Entry e{clock_(), {}};
  // A line below the level is still queued, with empty text: nothing is written for it, but it
  // counts in Check and can cause a rotation.
  if (level >= level_.load(std::memory_order_relaxed)) e.line = FormatLine(level, message, e.when);
  std::unique_lock lk(q_mu_);
  if (!stopping_ && q_.size() >= kQueueLines) {
    ++full_waiters_;
    not_full_.wait(lk, [&] { return stopping_ || q_.size() < kQueueLines; });
    --full_waiters_;
  }
  // Tested after the wait as well, since Stop also wakes callers waiting for room. False lets the
  // caller offer the line to another logger.
  if (stopping_) return false;
  cnt_.fetch_add(1);
  q_.push_back(std::move(e));
  // Only the call that finds the writer asleep notifies it; clearing the flag spares later calls
  // the same notification.
  if (!std::exchange(writer_sleeps_, false)) return true;
  lk.unlock();
  not_empty_.notify_one();
  return true;
}

void RotateLogger::WriterTask() {
  NameThisThread("k3-log-write");
  std::unique_lock lk(q_mu_);
  for (;;) {
    if (q_.empty()) {
      // Tested only on an empty queue, so every line accepted before the stop is still written.
      if (stopping_) break;
      writer_sleeps_ = true;
      not_empty_.wait(lk, [&] { return stopping_ || !q_.empty(); });
      writer_sleeps_ = false;
      continue;
    }
    Entry e = std::move(q_.front());
    q_.pop_front();
    // Covers the entry that has left the queue but is not yet written; without it Flush could
    // return too early.
    busy_ = true;
    const bool room_awaited = full_waiters_ > 0;
    lk.unlock();
    // One entry taken frees one place, so waking one waiter is enough.
    if (room_awaited) not_full_.notify_one();
    Check(++checked_, e.when);
    if (!e.line.empty()) file_->Write(e.line);
    lk.lock();
    busy_ = false;
    if (q_.empty()) drained_.notify_all();
  }
  file_.reset();  // closes the file
  done_ = true;
  drained_.notify_all();
}

// Entries are counted from 1: numbers 1 to 99 check the name, number 100 checks the size, and so
// on. A file can therefore pass the limit by about a hundred lines before it is left.
void RotateLogger::Check(uint64_t n, TimePoint when) {
  if (n % 100 != 0) {
    // Re-create the file when its name (the line's date, current index) does not exist:
    // removed, or the date has changed. Any other outcome of the query changes nothing.
    std::string name = LogName(dir_, prefix_, suffix_, idx_.load(), when);
    struct stat st;
    if (::stat(name.c_str(), &st) == 0 || errno != ENOENT) return;
    Result<int> fd = OpenLogf(when);
    // Replacing the object closes the old descriptor. When the open fails the old file stays in
    // use and a later entry tries again.
    if (fd.ok()) file_ = std::make_unique<LogFile>(*fd);
    return;
  }
  struct stat st;
  if (::fstat(file_->fd(), &st) != 0 || st.st_size < size_) return;
  // The index is not reset when the date changes: a process at index 4 goes on with index 4 the
  // next day.
  idx_.fetch_add(1);
  Result<int> next = OpenLogf(when);  // on failure the index stays advanced
  if (next.ok()) file_ = std::make_unique<LogFile>(*next);
}

void RotateLogger::Stop() {
  // Lets concurrent or repeated calls join only once; a later caller waits here and then finds
  // nothing to join.
  std::lock_guard sl(stop_mu_);
  {
    std::lock_guard lk(q_mu_);
    // Set under q_mu_, so a thread between testing its condition and going to sleep cannot miss
    // the notifications below.
    stopping_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
  if (task_.joinable()) task_.join();
}

// Waits for the whole queue to be empty, so lines that other threads keep adding can prolong the
// wait.
void RotateLogger::Flush() {
  std::unique_lock lk(q_mu_);
  drained_.wait(lk, [&] { return done_ || (q_.empty() && !busy_); });
}

int64_t RotateLogger::idx() const { return idx_.load(); }

std::string RotateLogger::CurrentName() const {
  // Uses the present time, so after midnight this can name a file the writer has not opened yet.
  return LogName(dir_, prefix_, suffix_, idx_.load(), clock_());
}

// ---------------------------------------------------------------------------------------------
// Logger

bool Logger::Output(int level, std::string_view message) {
  // The rotating logger applies its own level and may block or refuse; a sink runs at once on the
  // calling thread and its line counts as accepted.
  if (rotate_) return rotate_->Output(level, message);
  if (level >= Level()) sink_(level, message);
  return true;
}

void Logger::SetOutputLevel(int level) {
  level_.store(level, std::memory_order_relaxed);
  // The rotating logger filters by its own copy of the level, so a change must reach both.
  if (rotate_) rotate_->SetOutputLevel(level);
}

Result<std::shared_ptr<Logger>> NewRotate(std::string_view dir, std::string_view prefix,
                                          std::string_view suffix, int64_t size_mib,
                                          ClockFn clock) {
  // The shift turns MiB into bytes, 50 giving 52428800; larger sizes are capped so that it cannot
  // overflow.
  constexpr int64_t kMaxMib = INT64_MAX >> 20;
  int64_t bytes = (size_mib > kMaxMib ? kMaxMib : size_mib) << 20;
  auto rl = RotateLogger::New(dir, prefix, suffix, bytes, std::move(clock));
  if (!rl.ok()) return Error{rl.error()};
  return std::make_shared<Logger>(std::move(*rl));
}

}  // namespace k3::log

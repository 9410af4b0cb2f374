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
    int e = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::Ok();
    return Error{"mkdir " + path + ": " + ErrnoText(e)};
  }
  return Status::Ok();
}

// ---------------------------------------------------------------------------------------------
// FileLogger

FileLogger::FileLogger(int fd, int level, int spill_fd)
    : fd_(fd), spill_fd_(spill_fd), level_(level) {
  writer_ = std::thread(&FileLogger::WriterTask, this);
}

FileLogger::~FileLogger() { CloseAndJoin(); }

void FileLogger::SetLevel(int level) {
  std::lock_guard lk(mu_);
  level_.store(level, std::memory_order_relaxed);
}

bool FileLogger::PushLine(std::string& line) {
  std::unique_lock lk(q_mu_);
  not_full_.wait(lk, [&] { return closed_ || q_.size() < kQueueLines; });
  if (closed_) return false;
  q_.push_back(std::move(line));
  lk.unlock();
  not_empty_.notify_one();
  return true;
}

void FileLogger::WriterTask() {
  NameThisThread("k3-log-write");
  std::unique_lock lk(q_mu_);
  for (;;) {
    not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) break;  // closed and everything written
    std::string line = std::move(q_.front());
    q_.pop_front();
    writing_ = true;
    lk.unlock();
    not_full_.notify_one();
    ssize_t n;
    int err = 0;
    {
      std::lock_guard wl(mu_);
      // One write per line. A line not taken whole goes to standard error (its head may stay
      // in the file, cut short).
      n = ::write(fd_, line.data(), line.size());
      if (n < 0) err = errno;
    }
    if (n != static_cast<ssize_t>(line.size())) {
      Spill(line, n < 0 ? err : ENOSPC);
    } else if (spilled_ > 0) {
      WriteAll(spill_fd_, "[log] the log file takes lines again; " + std::to_string(spilled_) +
                              " lines went to standard error\n");
      spilled_ = 0;
    }
    lk.lock();
    writing_ = false;
    if (q_.empty()) drained_.notify_all();
  }
  ::close(fd_);
  done_.store(true);
  drained_.notify_all();
}

void FileLogger::Spill(const std::string& line, int err) {
  if (spilled_++ == 0) {
    WriteAll(spill_fd_, "[log] cannot write the log file: " + ErrnoText(err) +
                            "; its lines go to standard error until it can\n");
  }
  WriteAll(spill_fd_, line);
}

void FileLogger::RequestClose() {
  {
    std::lock_guard lk(q_mu_);
    closed_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

void FileLogger::WaitDrained() {
  std::unique_lock lk(q_mu_);
  drained_.wait(lk, [&] { return done_.load() || (q_.empty() && !writing_); });
}

void FileLogger::CloseAndJoin() {
  RequestClose();
  std::lock_guard lk(join_mu_);
  if (writer_.joinable()) writer_.join();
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
    idx = parsed.ok() ? *parsed : 0;
    if (latest_size > size) ++idx;
  }

  std::shared_ptr<RotateLogger> rl(new RotateLogger(
      std::move(dir), std::string(prefix), std::string(suffix), size, std::move(clock), idx));
  Result<int> fd = rl->OpenLogf();
  if (!fd.ok()) return Error{fd.error()};
  rl->SetLogf(*fd);
  rl->task_ = std::thread(&RotateLogger::RotationTask, rl.get());
  return rl;
}

Result<int> RotateLogger::OpenLogf() {
  if (!dir_.empty()) {  // "" only for the root directory ("/" without its slash)
    Status made = MkdirAll(dir_);
    if (!made.ok()) return Error{made.error()};
  }
  std::string name = LogName(dir_, prefix_, suffix_, idx_.load(), clock_());
  // Owner and group only: log lines name hosts, addresses and refused requests.
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Error{"open " + name + ": " + ErrnoText(errno)};
  return fd;
}

void RotateLogger::SetLogf(int fd) {
  int level;
  {
    std::lock_guard lk(cur_mu_);
    level = level_;
  }
  auto fresh = std::make_shared<FileLogger>(fd, level);
  std::shared_ptr<FileLogger> old;
  {
    std::lock_guard lk(cur_mu_);
    fresh->SetLevel(level_);  // a level change may have come in meanwhile
    old = std::exchange(current_, fresh);
    if (old) retired_.push_back(old);
  }
  // Only after the new logger is current: producers refused by the old one find the new one.
  if (old) old->RequestClose();
}

// The hand-over of `checkRotate`: the rotation task takes the counts one at a time, in
// increasing order, as soon as `cnt_` shows them; a caller waits until its count has been
// taken. Each count is checked exactly once, callers are paced by the task (one status query
// per line), and a stop releases every waiting caller.
bool RotateLogger::HandOver(uint64_t n) {
  std::unique_lock lk(rot_mu_);
  if (taken_ >= n) return true;
  if (stopping_) return false;
  count_ready_.notify_one();
  taken_cv_.wait(lk, [&] { return taken_ >= n || stopping_; });
  return taken_ >= n;
}

void RotateLogger::RotationTask() {
  NameThisThread("k3-log-rotate");
  for (;;) {
    uint64_t n;
    {
      std::unique_lock lk(rot_mu_);
      count_ready_.wait(lk, [&] { return stopping_ || cnt_.load() > taken_; });
      if (stopping_) return;  // Stop() closes the file loggers
      n = ++taken_;
    }
    taken_cv_.notify_all();
    Check(n);
  }
}

void RotateLogger::Check(uint64_t n) {
  ReapRetired();
  if (n % 100 != 0) {
    // Re-create the file when its name (today's date, current index) does not exist: removed,
    // or the date has changed. Any other outcome of the query changes nothing.
    std::string name = LogName(dir_, prefix_, suffix_, idx_.load(), clock_());
    struct stat st;
    if (::stat(name.c_str(), &st) == 0 || errno != ENOENT) return;
    Result<int> fd = OpenLogf();
    if (fd.ok()) SetLogf(*fd);
    return;
  }
  int fd;
  {
    std::lock_guard lk(cur_mu_);
    fd = current_->fd();  // stays open while current; only this task retires it
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < size_) return;
  idx_.fetch_add(1);
  Result<int> next = OpenLogf();  // on failure the index stays advanced
  if (next.ok()) SetLogf(*next);
}

void RotateLogger::ReapRetired() {
  std::vector<std::shared_ptr<FileLogger>> finished;
  {
    std::lock_guard lk(cur_mu_);
    if (retired_.empty()) return;
    auto it = std::stable_partition(retired_.begin(), retired_.end(),
                                    [](const auto& f) { return !f->done(); });
    finished.assign(std::make_move_iterator(it), std::make_move_iterator(retired_.end()));
    retired_.erase(it, retired_.end());
  }
  for (auto& f : finished) f->CloseAndJoin();
}

bool RotateLogger::Output(int level, std::string_view message) {
  uint64_t n = cnt_.fetch_add(1) + 1;
  if (!HandOver(n)) return false;
  std::shared_ptr<FileLogger> fl;
  {
    std::lock_guard lk(cur_mu_);
    fl = current_;
  }
  std::string line;
  bool built = false;
  for (;;) {
    if (level < fl->level()) return true;  // below the level: nothing written, but counted
    if (!built) {
      line = FormatLine(level, message, clock_());
      built = true;
    }
    if (fl->PushLine(line)) return true;
    // Refused: `fl` was retired. Its successor is already current, unless we were stopped.
    std::lock_guard lk(cur_mu_);
    if (current_ == fl) return false;
    fl = current_;
  }
}

void RotateLogger::SetOutputLevel(int level) {
  std::lock_guard lk(cur_mu_);
  level_ = level;
  if (current_) current_->SetLevel(level);
}

void RotateLogger::Stop() {
  std::lock_guard sl(stop_mu_);
  {
    std::lock_guard lk(rot_mu_);
    stopping_ = true;
  }
  count_ready_.notify_all();
  taken_cv_.notify_all();
  if (task_.joinable()) task_.join();
  std::vector<std::shared_ptr<FileLogger>> all;
  {
    std::lock_guard lk(cur_mu_);
    all.swap(retired_);
    if (current_) all.push_back(current_);  // stays current: refused producers see the stop
  }
  for (auto& f : all) f->CloseAndJoin();
}

void RotateLogger::Flush() {
  std::vector<std::shared_ptr<FileLogger>> all;
  {
    std::lock_guard lk(cur_mu_);
    all = retired_;
    if (current_) all.push_back(current_);
  }
  for (auto& f : all) f->WaitDrained();
}

int64_t RotateLogger::idx() const { return idx_.load(); }

std::string RotateLogger::CurrentName() const {
  return LogName(dir_, prefix_, suffix_, idx_.load(), clock_());
}

// ---------------------------------------------------------------------------------------------
// Logger

void Logger::SetOutputLevel(int level) {
  level_.store(level, std::memory_order_relaxed);
  rotate_->SetOutputLevel(level);
}

Result<std::shared_ptr<Logger>> NewRotate(std::string_view dir, std::string_view prefix,
                                          std::string_view suffix, int64_t size_mib,
                                          ClockFn clock) {
  constexpr int64_t kMaxMib = INT64_MAX >> 20;
  int64_t bytes = (size_mib > kMaxMib ? kMaxMib : size_mib) << 20;
  auto rl = RotateLogger::New(dir, prefix, suffix, bytes, std::move(clock));
  if (!rl.ok()) return Error{rl.error()};
  return std::make_shared<Logger>(std::move(*rl));
}

}  // namespace k3::log

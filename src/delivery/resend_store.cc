#include "delivery/resend_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include <prometheus/gauge.h>

#include "base/errno_text.h"
#include "base/thread_name.h"
#include "core/config.h"
#include "core/metrics_registry.h"
#include "delivery/resend_line.h"
#include "log/logger.h"
#include "log/outside_text.h"

namespace k3::delivery {
namespace {

namespace fs = std::filesystem;

// Stored batches hold the host's samples: readable by the agent's user and group only.
constexpr mode_t kStoreFileMode = 0640;

// Creates `dir` with any missing parents. The store's own directory is made 0750; parents get
// the usual mode, and a directory that already exists keeps the mode its owner gave it.
bool MakeStoreDir(const std::string& dir, std::error_code& ec) {
  const bool made = fs::create_directories(dir, ec);
  if (ec) return false;
  if (made) {
    fs::permissions(dir,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, ec);
    ec.clear();  // the directory is there; a mode we could not set is no reason to lose data
  }
  return true;
}

constexpr size_t kIoBufferSize = 4096;

std::string OpError(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, StrError(err));
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).string();
}

// a + b, held at the ends of the range instead of overflowing.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// A file name as a decimal number: digits only, within the range of int64.
Result<int64_t> ParseFileName(const std::string& name) {
  if (name.empty() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Error{fmt::format("parsing \"{}\": invalid syntax", name)};
  }
  int64_t v = 0;
  for (char c : name) {
    int d = c - '0';
    if (v > (INT64_MAX - d) / 10) {
      return Error{fmt::format("parsing \"{}\": value out of range", name)};
    }
    v = v * 10 + d;
  }
  return v;
}

// Entry names of `dir` in ascending byte order.
Result<std::vector<std::string>> ListDir(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error{fmt::format("open {}: {}", dir, ec.message())};
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Error{fmt::format("readdirent {}: {}", dir, ec.message())};
  std::sort(names.begin(), names.end());
  return names;
}

bool Exists(const std::string& path, int* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  *err = errno;
  return false;
}

// Writes all of `data`; on failure `*unwritten` is what was not written.
Status WriteAll(int fd, std::string_view data, const std::string& path,
                std::string_view* unwritten = nullptr) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (unwritten != nullptr) *unwritten = data;
      return Error{OpError("write", path, errno)};
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

int64_t CountLineEnds(std::string_view data) {
  return static_cast<int64_t>(std::count(data.begin(), data.end(), '\n'));
}

// Thread-compatible: callers must synchronize.
// Buffers writes to a file descriptor in 4096-byte blocks. The first error sticks: every later
// write reports it again and writes nothing. Counts the complete lines that a failed write
// took down with it.
class BufferedWriter {
 public:
  BufferedWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    buf_.reserve(kIoBufferSize);
  }

  Status Write(std::string_view data) {
    while (err_.ok() && data.size() > kIoBufferSize - buf_.size()) {
      if (buf_.empty()) {
        std::string_view unwritten;
        err_ = WriteAll(fd_, data, path_, &unwritten);  // larger than the buffer: directly
        if (!err_.ok()) lost_lines_ += CountLineEnds(unwritten);
        data = {};
      } else {
        size_t n = kIoBufferSize - buf_.size();
        buf_.append(data.substr(0, n));
        data.remove_prefix(n);
        err_ = Flush();
      }
    }
    if (!err_.ok()) return err_;
    buf_.append(data);
    return Status::Ok();
  }

  Status Flush() {
    if (!err_.ok()) return err_;
    if (buf_.empty()) return Status::Ok();
    std::string_view unwritten;
    err_ = WriteAll(fd_, buf_, path_, &unwritten);
    if (err_.ok()) {
      buf_.clear();
    } else {
      lost_lines_ += CountLineEnds(unwritten);
    }
    return err_;
  }

  // Complete lines handed to Write() that did not reach the file.
  int64_t lost_lines() const { return lost_lines_; }

 private:
  int fd_;
  std::string path_;
  std::string buf_;
  Status err_;
  int64_t lost_lines_ = 0;
};

// Thread-compatible: callers must synchronize.
// Reads a file as lines through a 4096-byte buffer. A line longer than `max_line` is skipped
// whole and reported as such; a last line without a line end comes out as it is.
class LineReader {
 public:
  enum class Kind { kLine, kTooLong, kEof, kError };

  LineReader(int fd, std::string path, size_t max_line)
      : fd_(fd), path_(std::move(path)), max_line_(max_line) {}

  // The next line (without its line feed) in `line`; for kTooLong its length in `skipped`.
  Kind Next(std::string* line, size_t* skipped, std::string* err) {
    line->clear();
    bool too_long = false;
    bool any = false;
    *skipped = 0;
    for (;;) {
      if (r_ < w_) {
        const char* start = buf_ + r_;
        const char* nl = static_cast<const char*>(std::memchr(start, '\n', w_ - r_));
        const size_t len = nl != nullptr ? static_cast<size_t>(nl - start) : w_ - r_;
        any = true;
        if (!too_long && line->size() + len > max_line_) {
          too_long = true;
          *skipped = line->size();
          line->clear();
        }
        if (too_long) {
          *skipped += len;
        } else {
          line->append(start, len);
        }
        r_ += len;
        consumed_ += static_cast<int64_t>(len);
        if (nl != nullptr) {
          ++r_;
          ++consumed_;
          return too_long ? Kind::kTooLong : Kind::kLine;
        }
        continue;
      }
      if (eof_) {
        if (!any) return Kind::kEof;
        return too_long ? Kind::kTooLong : Kind::kLine;
      }
      r_ = w_ = 0;
      ssize_t n = ::read(fd_, buf_, kIoBufferSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        *err = OpError("read", path_, errno);
        return Kind::kError;
      }
      if (n == 0) {
        eof_ = true;
      } else {
        w_ = static_cast<size_t>(n);
      }
    }
  }

  // Bytes of the file consumed so far.
  int64_t consumed() const { return consumed_; }

 private:
  int fd_;
  std::string path_;
  size_t max_line_;
  char buf_[kIoBufferSize];
  size_t r_ = 0;
  size_t w_ = 0;
  bool eof_ = false;
  int64_t consumed_ = 0;
};

// Whether the file open as `fd` is empty or ends with a line feed.
bool EndsWithLineEnd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return true;
  char last = 0;
  return ::pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n';
}

// The size of a regular file, or -1.
int64_t FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// The samples a store file holds: its lines, a last one without a line end included.
int64_t CountSamples(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  int64_t n = 0;
  char buf[kIoBufferSize];
  char last = '\n';
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    n += CountLineEnds(std::string_view(buf, static_cast<size_t>(got)));
    last = buf[got - 1];
  }
  ::close(fd);
  return last == '\n' ? n : n + 1;
}

prometheus::Gauge& DroppedGauge() {
  static prometheus::Gauge& gauge =
      prometheus::BuildGauge()
          .Name("sys_host_resend_dropped_samples")
          .Help("Samples the resend store removed or refused (disk cap, full disk, too long)")
          .Register(MetricsRegistry())
          .Add({});
  return gauge;
}

std::once_flag g_datadir_logged;
std::once_flag g_datadirgray_logged;

}  // namespace

ResendSettings ConfigResendSettings() {
  std::shared_ptr<config::AgentConfig> cfg = config::Config();
  return ResendSettings{cfg->resend.splittime, cfg->resend.retentiontime, ResendDataDir(*cfg),
                        cfg->resend.maxbytes};
}

std::string ResendDataDir(const config::AgentConfig& cfg) {
  if (cfg.resend.datadir.empty()) {
    std::call_once(g_datadir_logged, [] {
      log::WARNF("[cache][ResendDataDir] resend.datadir is empty, using {}", kDefaultDataDir);
    });
  }
  return cfg.resend.DataDir();
}

std::string ResendDataDirGray(const config::AgentConfig& cfg) {
  if (!cfg.resend.datadirgray.empty()) return cfg.resend.datadirgray;
  std::call_once(g_datadirgray_logged, [] {
    log::WARNF("[cache][ResendDataDir] resend.datadirgray is empty, using {}",
               kDefaultDataDirGray);
  });
  return kDefaultDataDirGray;
}

ResendStore::ResendStore(TransferSender& sender, Clock& clock, Random& random,
                         ResendSettingsFn settings, DeliveryStats& stats)
    : sender_(sender),
      clock_(clock),
      random_(random),
      settings_(std::move(settings)),
      stats_(stats),
      file_states_(clock) {}

int64_t ResendStore::NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

void ResendStore::PauseSeconds(int64_t n) {
  if (n > 0) clock_.SleepFor(std::chrono::seconds(n));
}

int64_t ResendStore::Retention(const ResendSettings& settings) {
  if (settings.retentiontime > 0) return settings.retentiontime;
  if (!retention_logged_.exchange(true)) {
    log::WARNF("[cache][getFileNameArr] resend.retentiontime {} is not positive, using {}",
               settings.retentiontime, kDefaultRetention);
  }
  return kDefaultRetention;
}

void ResendStore::countDropped(int64_t samples) {
  if (samples <= 0) return;
  stats_.ResendDroppedNum.fetch_add(samples);
  DroppedGauge().Increment(static_cast<double>(samples));
}

// ---- Storing ----

namespace {

// The lines of `batch` (without line ends); a sample whose line would be longer than a reader
// takes is left out, logged and counted in `refused`.
std::vector<StoreLine> MarshalBatch(const Batch& batch, int64_t* refused) {
  std::vector<StoreLine> lines;
  lines.reserve(batch.size());
  for (const MetricValuePtr& sample : batch) {
    if (sample == nullptr) continue;
    std::string line = MarshalResendLine(*sample);
    if (line.size() > ResendStore::kMaxLineBytes) {
      log::ERRORF("[cache][storeThroughBuff] sample of {} bytes is longer than {}, dropped: {}",
                  line.size(), ResendStore::kMaxLineBytes,
                  log::Shorten(sample->ShortDebugString()));
      ++*refused;
      continue;
    }
    lines.push_back(StoreLine{sample.get(), std::move(line)});
  }
  return lines;
}

}  // namespace

void ResendStore::startToStore(const std::string& dir, const Batch& batch) {
  std::lock_guard lock(store_mu_);
  const ResendSettings settings = settings_();
  int64_t current = store_time_stamp_.load();
  std::string name = std::to_string(current);
  if (current == 0 || NowSeconds() - current > settings.splittime) {
    if (std::optional<std::string> chosen = getDataFileName(dir)) name = std::move(*chosen);
  }
  int64_t refused = 0;
  std::vector<StoreLine> lines = MarshalBatch(batch, &refused);
  countDropped(refused);
  int64_t bytes = 0;
  for (const StoreLine& l : lines) bytes += static_cast<int64_t>(l.text.size()) + 1;
  int64_t cap = settings.maxbytes;
  if (cap < 0) cap = config::kDefaultResendMaxBytes;
  if (cap > 0 && !makeRoom(dir, name, bytes + 1, cap)) {
    log::ERRORF("[cache][startToStore] {} is full ({} bytes allowed): {} samples dropped", dir,
                cap, lines.size());
    countDropped(static_cast<int64_t>(lines.size()));
    return;
  }
  appendLines(dir, name, lines);
}

bool ResendStore::makeRoom(const std::string& dir, const std::string& current, int64_t incoming,
                           int64_t cap) {
  if (incoming > cap) return false;  // removing files would not help
  auto known = dir_bytes_.find(dir);
  if (known != dir_bytes_.end() && known->second + incoming <= cap) {
    known->second += incoming;
    return true;
  }
  // Near the cap (or the first time): measure the directory.
  Result<std::vector<std::string>> names = ListDir(dir);
  std::vector<std::pair<int64_t, std::string>> files;  // (time, name)
  int64_t total = 0;
  if (names.ok()) {
    for (const std::string& name : *names) {
      Result<int64_t> n = ParseFileName(name);
      if (!n.ok()) continue;
      const int64_t size = FileSize(JoinPath(dir, name));
      if (size < 0) continue;
      total += size;
      files.emplace_back(*n, name);
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& [time, name] : files) {
    if (total + incoming <= cap) break;
    if (name == current || file_states_.IsWriting(name)) continue;
    const std::string path = JoinPath(dir, name);
    const int64_t size = FileSize(path);
    const int64_t samples = CountSamples(path);
    std::error_code ec;
    if (!fs::remove(path, ec) || ec) continue;
    total -= std::max<int64_t>(size, 0);
    backlog_.Removed(dir, name);
    log::ERRORF("[cache][startToStore] {} over {} bytes: removed {}, {} samples lost", dir, cap,
                path, samples);
    countDropped(samples);
  }
  if (total + incoming > cap) {
    dir_bytes_[dir] = total;
    return false;
  }
  dir_bytes_[dir] = total + incoming;
  return true;
}

std::optional<std::string> ResendStore::getDataFileName(const std::string& dir) {
  int64_t now = NowSeconds();
  int64_t splittime = settings_().splittime;

  int err = 0;
  if (!Exists(dir, &err) && err == ENOENT) {
    std::error_code ec;
    if (!MakeStoreDir(dir, ec)) {
      log::ERRORF("[cache][getDataFileName] Create directory: {}, err: {}", dir,
                  fmt::format("mkdir {}: {}", dir, ec.message()));
      return std::nullopt;
    }
  }

  Result<std::vector<std::string>> names = ListDir(dir);
  if (!names.ok()) {
    log::ERRORF("[cache][getDataFileName] Find data dir err: {}", names.error());
    return std::nullopt;
  }

  // A directory whose entries all have non-decimal names is treated like an empty one: we start
  // a fresh file named by the current time. Falling back to the current file timestamp would
  // mean appending to a file named "0" before this process has started a file, and any scan
  // deletes "0" unsent as too old.
  std::optional<int64_t> newest;
  for (const std::string& name : *names) {
    Result<int64_t> n = ParseFileName(name);
    if (!n.ok()) {
      log::ERRORF("[cache][getDataFileName] Invalid file Name: {}, err: {}", name, n.error());
      continue;
    }
    if (!newest || *n > *newest) newest = *n;
  }
  if (newest && now - *newest <= splittime) return std::to_string(*newest);

  std::string path = JoinPath(dir, std::to_string(now));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kStoreFileMode);
  if (fd < 0) {
    log::ERRORF("[cache][getDataFileName] Create file {} err: {}", path,
                OpError("open", path, errno));
    return std::nullopt;
  }
  ::close(fd);
  store_time_stamp_.store(now);
  return std::to_string(now);
}

void ResendStore::StoreThroughBuff(const std::string& dir, const std::string& name,
                                   const Batch& batch) {
  int64_t refused = 0;
  std::vector<StoreLine> lines = MarshalBatch(batch, &refused);
  countDropped(refused);
  appendLines(dir, name, lines);
}

void ResendStore::appendLines(const std::string& dir, const std::string& name,
                              const std::vector<StoreLine>& lines) {
  std::string path = JoinPath(dir, name);
  std::unique_lock unlink_guard(unlink_mu_);  // a reader deletes nothing while we open
  file_states_.ModifyFileState(name, true);
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kStoreFileMode);
  if (fd < 0 && errno == ENOENT) {
    // The current name is shared by every directory, so the first store into a directory that
    // does not exist yet skips getDataFileName and its directory creation. Create the directory
    // here rather than losing the batch.
    std::error_code ec;
    if (MakeStoreDir(dir, ec)) {
      fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kStoreFileMode);
    } else {
      errno = ENOENT;
    }
  }
  unlink_guard.unlock();
  if (fd < 0) {
    log::ERRORF("[cache][storeThroughBuff] failed to open write file: {}",
                OpError("open", path, errno));
  } else {
    BufferedWriter out(fd, path);
    int64_t failed = 0;
    // A line cut short by a crash or a full disk must not swallow the first one we add.
    if (!EndsWithLineEnd(fd)) {
      log::WARNF("[cache][storeThroughBuff] {} ends inside a line, starting a new one", path);
      // Written on its own: the buffer counts the line ends it fails to write as lost samples,
      // and this one is none.
      (void)WriteAll(fd, "\n", path);
    }
    std::string line;
    for (const StoreLine& l : lines) {
      line = l.text;
      line += '\n';
      Status st = out.Write(line);
      if (!st.ok()) {
        ++failed;
        log::ERRORF("[cache][storeThroughBuff] Write data: {} error: {}",
                    l.sample->ShortDebugString(), st.error());
      }
    }
    Status st = out.Flush();
    if (!st.ok()) {
      log::ERRORF("[cache][storeThroughBuff] flush file: {} error: {}", path, st.error());
    }
    const int64_t lost = failed + out.lost_lines();
    int64_t bytes = 0;
    for (const StoreLine& l : lines) bytes += static_cast<int64_t>(l.text.size()) + 1;
    backlog_.Appended(dir, name, bytes, static_cast<int64_t>(lines.size()) - lost);
    if (lost > 0) {
      log::ERRORF("[cache][storeThroughBuff] {} of {} samples lost writing {}: {}", lost,
                  lines.size(), path, st.error());
      countDropped(lost);
    }
    ::close(fd);
  }
  file_states_.ModifyFileState(name, false);
}

// ---- Reading ----

std::vector<StoreFile> ResendStore::getFileNameArr(const std::string& dir) {
  return scanDir(dir, nullptr);
}

std::vector<StoreFile> ResendStore::scanDir(const std::string& dir, ScanNotes* notes) {
  ScanNotes unused;
  if (notes == nullptr) notes = &unused;
  std::vector<StoreFile> result;
  int err = 0;
  if (!Exists(dir, &err) && err == ENOENT) return result;
  Result<std::vector<std::string>> names = ListDir(dir);
  if (!names.ok()) {
    log::ERRORF("[cache][getFileNameArr] Find data dir err: {}", names.error());
    return result;
  }
  int64_t now = NowSeconds();
  ResendSettings settings = settings_();
  const int64_t retention = Retention(settings);
  std::vector<std::string> kept;  // the store files still there after the scan
  for (const std::string& name : *names) {
    Result<int64_t> n = ParseFileName(name);
    if (!n.ok()) {
      log::ERRORF("[cache][getFileNameArr] Invalid file Name: {}, err: {}", name, n.error());
      continue;
    }
    kept.push_back(name);
    if (now - *n > retention) {
      std::string path = JoinPath(dir, name);
      std::lock_guard unlink_guard(unlink_mu_);
      // The file being appended to is never deleted by age (a retention shorter than the
      // split time would otherwise delete it under the store).
      const bool current = *n == store_time_stamp_.load() && now - *n <= settings.splittime;
      if (current || file_states_.IsWriting(name)) {
        notes->busy = true;
        continue;
      }
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) {
        notes->busy = true;
        log::ERRORF("[cache][getFileNameArr]  remove file err: {}",
                    fmt::format("remove {}: {}", path, ec.message()));
      } else {
        kept.pop_back();
      }
      continue;
    }
    if (file_states_.IsWriting(name)) {
      notes->busy = true;
    } else if (now - *n > settings.splittime) {
      result.push_back(StoreFile{*n, name});
    } else {
      // Eligible once now - n > splittime, deleted once now - n > retention.
      notes->next_due = std::min(notes->next_due, SaturatingAdd(*n, settings.splittime));
    }
    notes->next_due = std::min(notes->next_due, SaturatingAdd(*n, retention));
  }
  backlog_.Listed(dir, kept, [](const std::string& d, const std::string& name) {
    const std::string path = JoinPath(d, name);
    return ResendBacklog::Tally{FileSize(path), CountSamples(path)};
  });
  std::sort(result.begin(), result.end(), [](const StoreFile& a, const StoreFile& b) {
    return a.time != b.time ? a.time < b.time : a.name < b.name;
  });
  return result;
}

bool ResendStore::RunOnce(const std::string& dir) {
  ScanNotes notes;
  return runCountedPass(dir, &notes);
}

bool ResendStore::runCountedPass(const std::string& dir, ScanNotes* notes) {
  std::vector<StoreFile> files = scanDir(dir, notes);
  if (files.empty()) return true;
  notes->busy = true;  // something was sent or tried: look again after the usual second
  {
    std::lock_guard lock(latest_mu_);
    latest_[dir] = files.back().time;
  }
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (stopped_.load()) return false;
    if (!ReadThroughBuff(JoinPath(dir, it->name), dir)) return false;
  }
  return true;
}

void ResendStore::RunReader(const std::string& dir) {
  std::unique_ptr<DirWatch> watch;
  {
    std::lock_guard lock(watch_mu_);
    if (watch_factory_) watch = watch_factory_(dir);
    if (watch) watches_.push_back(watch.get());
  }
  std::optional<Clock::time_point> idle_until;
  while (!stopped_.load()) {
    backlog_.SetReader(dir, idle_until ? "idle, watching the directory" : "idle");
    clock_.SleepFor(std::chrono::seconds(1));
    if (stopped_.load()) break;
    if (watch && idle_until) watch->Wait(*idle_until);
    if (stopped_.load()) break;
    if (watch) watch->Arm();
    ScanNotes notes;
    runCountedPass(dir, &notes);
    idle_until.reset();
    if (!notes.busy) idle_until = idleUntil(notes);
  }
  backlog_.SetReader(dir, "stopped");
  if (watch) {
    std::lock_guard lock(watch_mu_);
    std::erase(watches_, watch.get());
  }
}

Clock::time_point ResendStore::idleUntil(const ScanNotes& notes) {
  // A file named n falls due in the first second s with s - n > limit, that is at n + limit + 1.
  const int64_t cap = NowSeconds() + kMaxIdleWait.count();
  const int64_t due = std::min(SaturatingAdd(notes.next_due, 1), cap);
  return Clock::time_point(std::chrono::seconds(due));
}

void ResendStore::WatchDirectories(DirWatchFactory factory) {
  std::lock_guard lock(watch_mu_);
  watch_factory_ = std::move(factory);
}

void ResendStore::Stop() {
  stopped_.store(true);
  std::lock_guard lock(watch_mu_);
  for (DirWatch* w : watches_) w->Wake();
}

bool ResendStore::ReadThroughBuff(const std::string& path, const std::string& dir_in) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    log::ERRORF("[cache][ReadThroughBuff]  br err: {}", OpError("open", path, errno));
    return false;
  }
  const bool gray = path.find("gray") != std::string::npos;
  const fs::path as_path(path);
  const std::string dir = dir_in.empty() ? as_path.parent_path().string() : dir_in;
  backlog_.SetReader(dir, "sending " + as_path.filename().string());
  LineReader in(fd, path, kMaxLineBytes);
  Batch chunk;
  chunk.reserve(kChunkSize);
  int read_errors = 0;
  std::string line;
  for (;;) {
    size_t skipped = 0;
    std::string err;
    LineReader::Kind kind = in.Next(&line, &skipped, &err);
    if (kind == LineReader::Kind::kEof) break;
    if (kind == LineReader::Kind::kError) {
      log::ERRORF("[cache][ReadThroughBuff]  read file err: {}", err);
      // A file that keeps failing is left for a later scan (and retention) rather than
      // spinning here forever.
      if (++read_errors >= kMaxReadErrors) {
        ::close(fd);
        return false;
      }
      continue;
    }
    read_errors = 0;
    if (kind == LineReader::Kind::kTooLong) {
      stats_.UnmarshalFailedNum.fetch_add(1);
      log::ERRORF("[receiver][ReadThroughBuff] line of {} bytes in {} is longer than {}, skipped",
                  skipped, path, kMaxLineBytes);
      continue;
    }
    Result<MetricValuePtr> sample = UnmarshalResendLine(line);
    if (!sample.ok()) {
      stats_.UnmarshalFailedNum.fetch_add(1);
      log::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: {}, err={}",
                  log::Shorten(line), sample.error());
      continue;
    }
    chunk.push_back(std::move(sample.value()));
    if (chunk.size() >= kChunkSize) {
      if (!Deliver(chunk, gray, dir)) {
        ::close(fd);
        return false;
      }
      PauseSeconds(random_.Int(kPauseSeconds));
      chunk.clear();
    }
  }
  if (!Deliver(chunk, gray, dir)) {
    ::close(fd);
    return false;
  }
  removeDelivered(dir, path, as_path.filename().string(), fd, in.consumed());
  PauseSeconds(random_.Int(kPauseSeconds));
  int64_t ms = random_.Int(1000);
  if (ms > 0) clock_.SleepFor(std::chrono::milliseconds(ms));
  ::close(fd);
  return true;
}

void ResendStore::removeDelivered(const std::string& dir, const std::string& path,
                                  const std::string& name, int fd, int64_t read_bytes) {
  std::lock_guard unlink_guard(unlink_mu_);
  struct stat st;
  if (file_states_.IsWriting(name) ||
      (::fstat(fd, &st) == 0 && static_cast<int64_t>(st.st_size) != read_bytes)) {
    // A store appended to it after the scan: what it added was not sent. Keep the file; it is
    // sent whole again later (at least once).
    log::WARNF("[cache][ReadThroughBuff] {} was appended to while being sent, kept", path);
    return;
  }
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    log::ERRORF("[cache][ReadThroughBuff]  remove file err: {}",
                fmt::format("remove {}: {}", path, ec.message()));
    return;
  }
  backlog_.Removed(dir, name);
}

bool ResendStore::sendData(Batch& chunk, bool gray) {
  std::atomic<int64_t>& retries = gray ? stats_.TransferGrayRetryNum : stats_.TransferRetryNum;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt == 1) {
      retries.fetch_add(1);
      PauseSeconds(random_.Int(5));
    } else if (attempt == 2) {
      retries.fetch_add(1);
      PauseSeconds(random_.Int(30));
    }
    Status st = gray ? sender_.UpdateGray(chunk) : sender_.Update(chunk, attempt);
    if (st.ok()) return true;
    log::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry {} ({})", attempt,
                gray ? "gray" : "");
  }
  return false;
}

bool ResendStore::persistentSend(Batch& chunk, bool gray, const std::string& dir) {
  backlog_.SetReader(dir, "retrying a chunk the service refused");
  while (!stopped_.load()) {
    if (checkLatestFileChange(dir)) return false;
    PauseSeconds(random_.Int(kPauseSeconds));
    if (sendData(chunk, gray)) return true;
  }
  return false;
}

bool ResendStore::checkLatestFileChange(const std::string& dir) {
  std::vector<StoreFile> files = getFileNameArr(dir);
  return !files.empty() && files.back().time != LatestFileName(dir);
}

int64_t ResendStore::LatestFileName(const std::string& dir) {
  std::lock_guard lock(latest_mu_);
  auto it = latest_.find(dir);
  return it == latest_.end() ? 0 : it->second;
}

// ---- The process-wide store ----

namespace {
std::atomic<ResendStore*> g_store{nullptr};
std::mutex g_store_mu;
}  // namespace

ResendStore& InstallResendStore(TransferSender& sender) {
  std::lock_guard lock(g_store_mu);
  if (ResendStore* s = g_store.load()) return *s;
  // Deliberately never destroyed: detached reader tasks use it until the process ends.
  auto* s = new ResendStore(sender, SystemClock(), SystemRandom(), ConfigResendSettings);
  s->WatchDirectories(InotifyDirWatch);
  g_store.store(s);
  return *s;
}

ResendStore* GlobalResendStore() { return g_store.load(); }

void startToStore(const std::string& dir, const Batch& batch) {
  ResendStore* s = GlobalResendStore();
  if (s == nullptr) {
    log::ERRORF("[cache][startToStore] resend store not started, {} samples dropped", batch.size());
    return;
  }
  s->startToStore(dir, batch);
}

void StartResendReader(const std::string& dir) {
  ResendStore* s = GlobalResendStore();
  if (s == nullptr) {
    log::ERRORF("[cache][FillPointTimmer] resend store not started, no reader for {}", dir);
    return;
  }
  std::thread([s, dir] {
    NameThisThread(dir.find("gray") != std::string::npos ? "k3-resend-gray" : "k3-resend");
    s->RunReader(dir);
  }).detach();
}

}  // namespace k3::delivery

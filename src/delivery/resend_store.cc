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

#include "base/errno_text.h"
#include "core/config.h"
#include "delivery/resend_line.h"
#include "log/logger.h"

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

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{OpError("write", path, errno)};
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

// Thread-compatible: callers must synchronize.
// Buffers writes to a file descriptor in 4096-byte blocks. The first error sticks: every later
// write reports it again and writes nothing.
class BufferedWriter {
 public:
  BufferedWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    buf_.reserve(kIoBufferSize);
  }

  Status Write(std::string_view data) {
    while (err_.ok() && data.size() > kIoBufferSize - buf_.size()) {
      if (buf_.empty()) {
        err_ = WriteAll(fd_, data, path_);  // larger than the buffer: write it directly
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
    err_ = WriteAll(fd_, buf_, path_);
    if (err_.ok()) buf_.clear();
    return err_;
  }

 private:
  int fd_;
  std::string path_;
  std::string buf_;
  Status err_;
};

// Thread-compatible: callers must synchronize.
// Reads a file as lines through a 4096-byte buffer. A line longer than the buffer comes out as
// several pieces of at most 4096 bytes; a last line without a line end comes out as it is.
class PieceReader {
 public:
  enum class Kind { kPiece, kEof, kError };

  PieceReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  // The next piece (valid until the next call), end of file, or a read error in `err`.
  Kind Next(std::string_view* piece, std::string* err) {
    for (;;) {
      if (r_ < w_) {
        const char* start = buf_ + r_;
        const void* nl = std::memchr(start, '\n', w_ - r_);
        if (nl != nullptr) {
          size_t len = static_cast<const char*>(nl) - start;
          *piece = std::string_view(start, len);
          r_ += len + 1;
          return Kind::kPiece;
        }
        if (w_ - r_ == kIoBufferSize || eof_) {
          *piece = std::string_view(start, w_ - r_);
          r_ = w_;
          return Kind::kPiece;
        }
      } else if (eof_) {
        return Kind::kEof;
      }
      if (r_ > 0) {
        std::memmove(buf_, buf_ + r_, w_ - r_);
        w_ -= r_;
        r_ = 0;
      }
      ssize_t n = ::read(fd_, buf_ + w_, kIoBufferSize - w_);
      if (n < 0) {
        if (errno == EINTR) continue;
        *err = OpError("read", path_, errno);
        return Kind::kError;
      }
      if (n == 0) {
        eof_ = true;
      } else {
        w_ += static_cast<size_t>(n);
      }
    }
  }

 private:
  int fd_;
  std::string path_;
  char buf_[kIoBufferSize];
  size_t r_ = 0;
  size_t w_ = 0;
  bool eof_ = false;
};

}  // namespace

ResendSettings ConfigResendSettings() {
  std::shared_ptr<config::GlobalConfig> cfg = config::Config();
  return ResendSettings{cfg->resend.splittime, cfg->resend.retentiontime, cfg->resend.datadir};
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

// ---- Storing ----

void ResendStore::startToStore(const std::string& dir, const Batch& batch) {
  std::lock_guard lock(store_mu_);
  int64_t current = store_time_stamp_.load();
  std::string name = std::to_string(current);
  if (current == 0 || NowSeconds() - current > settings_().splittime) {
    if (std::optional<std::string> chosen = getDataFileName(dir)) name = std::move(*chosen);
  }
  StoreThroughBuff(dir, name, batch);
}

std::optional<std::string> ResendStore::getDataFileName(const std::string& dir) {
  int64_t now = NowSeconds();
  int64_t splittime = settings_().splittime;

  int err = 0;
  if (!Exists(dir, &err) && err == ENOENT) {
    std::error_code ec;
    if (!MakeStoreDir(dir, ec)) {
      log::ERRORF("[cache][getDataFileName] Create directory: {}, err: {}\n", dir,
                  fmt::format("mkdir {}: {}", dir, ec.message()));
      return std::nullopt;
    }
  }

  Result<std::vector<std::string>> names = ListDir(dir);
  if (!names.ok()) {
    log::ERRORF("[cache][getDataFileName] Find data dir err: {}\n", names.error());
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
      log::ERRORF("[cache][getDataFileName] Invalid file Name: {}, err: {}\n", name, n.error());
      continue;
    }
    if (!newest || *n > *newest) newest = *n;
  }
  if (newest && now - *newest <= splittime) return std::to_string(*newest);

  std::string path = JoinPath(dir, std::to_string(now));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kStoreFileMode);
  if (fd < 0) {
    log::ERRORF("[cache][getDataFileName] Create file {} err: {}\n", path,
                OpError("open", path, errno));
    return std::nullopt;
  }
  ::close(fd);
  store_time_stamp_.store(now);
  return std::to_string(now);
}

void ResendStore::StoreThroughBuff(const std::string& dir, const std::string& name,
                                   const Batch& batch) {
  file_states_.ModifyFileState(name, true);
  std::string path = JoinPath(dir, name);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kStoreFileMode);
  if (fd < 0 && errno == ENOENT) {
    // The current name is shared by every directory, so the first store into a directory that
    // does not exist yet skips getDataFileName and its directory creation. Create the directory
    // here rather than losing the batch.
    std::error_code ec;
    if (MakeStoreDir(dir, ec)) {
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kStoreFileMode);
    } else {
      errno = ENOENT;
    }
  }
  if (fd < 0) {
    log::ERRORF("[cache][storeThroughBuff] failed to open write file: {}\n",
                OpError("open", path, errno));
  } else {
    BufferedWriter out(fd, path);
    std::string line;
    for (const MetricValuePtr& sample : batch) {
      if (sample == nullptr) continue;
      line = MarshalResendLine(*sample);
      line += '\n';
      Status st = out.Write(line);
      if (!st.ok()) {
        log::ERRORF("[cache][storeThroughBuff] Write data: {} error: {}\n",
                    sample->ShortDebugString(), st.error());
      }
    }
    Status st = out.Flush();
    if (!st.ok()) {
      log::ERRORF("[cache][storeThroughBuff] flush file: {} error: {}\n", path, st.error());
    }
    ::close(fd);
  }
  file_states_.ModifyFileState(name, false);
}

// ---- Reading ----

std::vector<StoreFile> ResendStore::getFileNameArr(const std::string& dir) {
  std::vector<StoreFile> result;
  int err = 0;
  if (!Exists(dir, &err) && err == ENOENT) return result;
  Result<std::vector<std::string>> names = ListDir(dir);
  if (!names.ok()) {
    log::ERRORF("[cache][getFileNameArr] Find data dir err: {}\n", names.error());
    return result;
  }
  int64_t now = NowSeconds();
  ResendSettings settings = settings_();
  for (const std::string& name : *names) {
    Result<int64_t> n = ParseFileName(name);
    if (!n.ok()) {
      log::ERRORF("[cache][getFileNameArr] Invalid file Name: {}, err: {}\n", name, n.error());
      continue;
    }
    if (now - *n > settings.retentiontime) {
      std::string path = JoinPath(dir, name);
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) {
        log::ERRORF("[cache][getFileNameArr]  remove file err: {}\n",
                    fmt::format("remove {}: {}", path, ec.message()));
      }
      continue;
    }
    if (!file_states_.IsWriting(name) && now - *n > settings.splittime) {
      result.push_back(StoreFile{*n, name});
    }
  }
  std::sort(result.begin(), result.end(), [](const StoreFile& a, const StoreFile& b) {
    return a.time != b.time ? a.time < b.time : a.name < b.name;
  });
  return result;
}

bool ResendStore::RunOnce(const std::string& dir) {
  std::vector<StoreFile> files = getFileNameArr(dir);
  if (files.empty()) return true;
  latest_file_name_.store(files.back().time);
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (stopped_.load()) return false;
    if (!ReadThroughBuff(JoinPath(dir, it->name))) return false;
  }
  return true;
}

void ResendStore::RunReader(const std::string& dir) {
  while (!stopped_.load()) {
    clock_.SleepFor(std::chrono::seconds(1));
    if (stopped_.load()) break;
    RunOnce(dir);
  }
}

bool ResendStore::ReadThroughBuff(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    log::ERRORF("[cache][ReadThroughBuff]  br err: {}\n", OpError("open", path, errno));
    return false;
  }
  const bool gray = path.find("gray") != std::string::npos;
  PieceReader in(fd, path);
  Batch chunk;
  chunk.reserve(kChunkSize);
  int read_errors = 0;
  for (;;) {
    std::string_view piece;
    std::string err;
    PieceReader::Kind kind = in.Next(&piece, &err);
    if (kind == PieceReader::Kind::kEof) break;
    if (kind == PieceReader::Kind::kError) {
      log::ERRORF("[cache][ReadThroughBuff]  read file err: {}\n", err);
      // A file that keeps failing is left for a later scan (and retention) rather than
      // spinning here forever.
      if (++read_errors >= kMaxReadErrors) {
        ::close(fd);
        return false;
      }
      continue;
    }
    read_errors = 0;
    Result<MetricValuePtr> sample = UnmarshalResendLine(piece);
    if (!sample.ok()) {
      stats_.UnmarshalFailedNum.fetch_add(1);
      log::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: {}, err={}\n", piece,
                  sample.error());
      continue;
    }
    chunk.push_back(std::move(sample.value()));
    if (chunk.size() >= kChunkSize) {
      if (!Deliver(chunk, gray)) {
        ::close(fd);
        return false;
      }
      PauseSeconds(random_.Int(kPauseSeconds));
      chunk.clear();
    }
  }
  if (!Deliver(chunk, gray)) {
    ::close(fd);
    return false;
  }
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    log::ERRORF("[cache][ReadThroughBuff]  remove file err: {}\n",
                fmt::format("remove {}: {}", path, ec.message()));
  }
  PauseSeconds(random_.Int(kPauseSeconds));
  int64_t ms = random_.Int(1000);
  if (ms > 0) clock_.SleepFor(std::chrono::milliseconds(ms));
  ::close(fd);
  return true;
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
    Status st = gray ? sender_.UpdateGary(chunk) : sender_.Update(chunk, attempt);
    if (st.ok()) return true;
    log::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry {} ({})", attempt,
                gray ? "gray" : "");
  }
  return false;
}

bool ResendStore::persistentSend(Batch& chunk, bool gray) {
  while (!stopped_.load()) {
    if (checkLatestFileChange()) return false;
    PauseSeconds(random_.Int(kPauseSeconds));
    if (sendData(chunk, gray)) return true;
  }
  return false;
}

bool ResendStore::checkLatestFileChange() {
  std::vector<StoreFile> files = getFileNameArr(settings_().datadir);
  return !files.empty() && files.back().time != latest_file_name_.load();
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
  g_store.store(s);
  return *s;
}

ResendStore* GlobalResendStore() { return g_store.load(); }

void startToStore(const std::string& dir, const Batch& batch) {
  ResendStore* s = GlobalResendStore();
  if (s == nullptr) {
    log::ERRORF("[cache][startToStore] resend store not started, {} samples dropped\n",
                batch.size());
    return;
  }
  s->startToStore(dir, batch);
}

void FillPointTimmer(const std::string& dir) {
  ResendStore* s = GlobalResendStore();
  if (s == nullptr) {
    log::ERRORF("[cache][FillPointTimmer] resend store not started, no reader for {}\n", dir);
    return;
  }
  std::thread([s, dir] { s->RunReader(dir); }).detach();
}

}  // namespace k3::delivery

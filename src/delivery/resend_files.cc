#include "delivery/resend_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "delivery/line_file.h"
#include "delivery/resend_line.h"
#include "delivery/store_names.h"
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

bool Exists(const std::string& path, int* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  *err = errno;
  return false;
}

// The lines of `batch` (without line ends); a sample whose line would be longer than a reader
// takes is left out, logged and counted in `refused`.
std::vector<StoreLine> MarshalBatch(const Batch& batch, int64_t* refused) {
  std::vector<StoreLine> lines;
  lines.reserve(batch.size());
  for (const MetricValuePtr& sample : batch) {
    if (sample == nullptr) continue;
    std::string line = MarshalResendLine(*sample);
    if (line.size() > ResendFiles::kMaxLineBytes) {
      log::ERRORF("[cache][storeThroughBuff] sample of {} bytes is longer than {}, dropped: {}",
                  line.size(), ResendFiles::kMaxLineBytes,
                  log::Shorten(sample->ShortDebugString()));
      ++*refused;
      continue;
    }
    lines.push_back(StoreLine{sample.get(), std::move(line)});
  }
  return lines;
}

}  // namespace

ResendFiles::ResendFiles(Clock& clock, ResendSettingsFn settings, DeliveryStats& stats,
                         FileStateMap& file_states, ResendBacklog& backlog)
    : clock_(clock),
      settings_(std::move(settings)),
      stats_(stats),
      file_states_(file_states),
      backlog_(backlog) {}

int64_t ResendFiles::NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

int64_t ResendFiles::Retention(const ResendSettings& settings) {
  if (settings.retentiontime > 0) return settings.retentiontime;
  if (!retention_logged_.exchange(true)) {
    log::WARNF("[cache][getFileNameArr] resend.retentiontime {} is not positive, using {}",
               settings.retentiontime, kDefaultRetention);
  }
  return kDefaultRetention;
}

void ResendFiles::countDropped(int64_t samples) {
  if (samples <= 0) return;
  stats_.ResendDroppedNum.fetch_add(samples);
  stats_.resend_dropped.Add({}).Increment(static_cast<double>(samples));
}

void ResendFiles::Store(const std::string& dir, const Batch& batch) {
  std::lock_guard lock(store_mu_);
  const ResendSettings settings = settings_();
  int64_t current = store_time_stamp_.load();
  std::string name = std::to_string(current);
  if (current == 0 || NowSeconds() - current > settings.splittime) {
    if (std::optional<std::string> chosen = ChooseFile(dir)) name = std::move(*chosen);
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

bool ResendFiles::makeRoom(const std::string& dir, const std::string& current, int64_t incoming,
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
    const int64_t samples = CountLines(path);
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

std::optional<std::string> ResendFiles::ChooseFile(const std::string& dir) {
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
                FileOpError("open", path, errno));
    return std::nullopt;
  }
  ::close(fd);
  store_time_stamp_.store(now);
  return std::to_string(now);
}

void ResendFiles::Append(const std::string& dir, const std::string& name,
                                   const Batch& batch) {
  int64_t refused = 0;
  std::vector<StoreLine> lines = MarshalBatch(batch, &refused);
  countDropped(refused);
  appendLines(dir, name, lines);
}

void ResendFiles::appendLines(const std::string& dir, const std::string& name,
                              const std::vector<StoreLine>& lines) {
  std::string path = JoinPath(dir, name);
  std::unique_lock unlink_guard(unlink_mu_);  // a reader deletes nothing while we open
  file_states_.ModifyFileState(name, true);
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kStoreFileMode);
  if (fd < 0 && errno == ENOENT) {
    // The current name is shared by every directory, so the first store into a directory that
    // does not exist yet skips ChooseFile and its directory creation. Create the directory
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
                FileOpError("open", path, errno));
  } else {
    LineFileWriter out(fd, path);
    int64_t failed = 0;
    // A line cut short by a crash or a full disk must not swallow the first one we add.
    if (StartNewLineIfCut(fd, path)) {
      log::WARNF("[cache][storeThroughBuff] {} ends inside a line, starting a new one", path);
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

std::vector<StoreFile> ResendFiles::Scan(const std::string& dir, ScanNotes* notes) {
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
      notes->next_due = std::min(notes->next_due, AgeLimitTime(*n, settings.splittime));
    }
    notes->next_due = std::min(notes->next_due, AgeLimitTime(*n, retention));
  }
  backlog_.Listed(dir, kept, [](const std::string& d, const std::string& name) {
    const std::string path = JoinPath(d, name);
    return ResendBacklog::Tally{FileSize(path), CountLines(path)};
  });
  std::sort(result.begin(), result.end(), [](const StoreFile& a, const StoreFile& b) {
    return a.time != b.time ? a.time < b.time : a.name < b.name;
  });
  return result;
}

void ResendFiles::RemoveDelivered(const std::string& dir, const std::string& path,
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

}  // namespace k3::delivery

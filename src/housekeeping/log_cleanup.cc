#include "housekeeping/log_cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <tuple>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "host/host_fs.h"
#include "log/logger.h"

namespace k3::housekeeping {
namespace {

// What a log file name tells about its age. Files whose name has the logger's form sort after
// (are newer than) every file whose name has not.
struct NameKey {
  bool parsed = false;
  int64_t date = 0;  // yyyymmdd as a number: orders like the calendar
  int64_t idx = 0;
  std::string name;

  bool operator<(const NameKey& o) const {
    return std::tie(parsed, date, idx, name) < std::tie(o.parsed, o.date, o.idx, o.name);
  }
};

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int64_t ToNumber(std::string_view digits) {
  int64_t v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

NameKey KeyOf(const std::string& name, std::string_view prefix, std::string_view suffix) {
  NameKey key;
  key.name = name;
  if (!name.starts_with(prefix) || !name.ends_with(suffix) ||
      name.size() < prefix.size() + suffix.size()) {
    return key;
  }
  std::string_view middle(name);
  middle = middle.substr(prefix.size(), middle.size() - prefix.size() - suffix.size());
  // Eight date digits and an index of at least one digit; an index too long for 64 bits is no
  // name the logger writes.
  constexpr size_t kDateDigits = 8;
  if (middle.size() <= kDateDigits || middle.size() > kDateDigits + 18 || !AllDigits(middle)) {
    return key;
  }
  key.parsed = true;
  key.date = ToNumber(middle.substr(0, kDateDigits));
  key.idx = ToNumber(middle.substr(kDateDigits));
  return key;
}

// The absolute, cleaned form of a directory, without a trailing slash (except for "/").
Result<std::string> AbsoluteDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) return Error{ec.message()};
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

void RemoveLog(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    const std::string err = fmt::format("remove {}: {}", path, ErrnoText(errno));
    log::ERRORF("[cron][CleanLog] remove log {} failed: {}", path, err);
    return;
  }
  log::INFOF("[cron][CleanLog] remove log {} success", path);
}

// True when a file changed at `mtime` is older than `retention` seconds at `now`.
bool OlderThan(Clock::time_point mtime, Clock::time_point now, int64_t retention) {
  const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - mtime);
  // A retention beyond what nanoseconds can hold (about 292 years) keeps every file.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;
  if (retention > kMaxSeconds) return false;
  return age > std::chrono::seconds(retention);
}

}  // namespace

bool IsLoggerFileName(const std::string& name, std::string_view prefix, std::string_view suffix) {
  return KeyOf(name, prefix, suffix).parsed;
}

std::map<std::string, int64_t> RankLogFiles(const std::vector<std::string>& names,
                                            std::string_view prefix, std::string_view suffix) {
  std::vector<NameKey> keys;
  keys.reserve(names.size());
  for (const auto& n : names) keys.push_back(KeyOf(n, prefix, suffix));
  std::sort(keys.begin(), keys.end());
  std::map<std::string, int64_t> ranks;
  for (size_t i = 0; i < keys.size(); ++i) ranks[keys[i].name] = static_cast<int64_t>(i);
  return ranks;
}

LogCleaner::LogCleaner(Clock& clock, config::ConfigSource config)
    : clock_(clock), config_(std::move(config)) {}

LogCleaner::~LogCleaner() { Stop(); }

void LogCleaner::StartCleaning(TimerThread& timer) {
  (void)job_.Add(timer, std::chrono::milliseconds::zero(), [this]() -> TimerThread::Pause {
    CleanOnce();
    return kCleanLogPeriod;
  });
}

void LogCleaner::Stop() { job_.Cancel(); }

void LogCleaner::CleanOnce() {
  const std::shared_ptr<config::AgentConfig> cfg = config_();
  if (!cfg) return;
  const config::LogConfig& lc = cfg->log;
  if (lc.logprefix.empty()) return;

  int64_t retention = cfg->LogRetention();
  if (retention < kMinLogRetention) {
    retention = kMinLogRetention;
    cfg->SetLogRetention(retention);
  }

  auto dir = AbsoluteDir(lc.logdir.empty() ? std::string(kDefaultLogDir) : lc.logdir);
  if (!dir) {
    log::ERROR("[cron][CleanLog] can not get absolute path of log", dir.error());
    return;
  }
  auto names = host::HostFs("/").ListDir(*dir);
  if (!names) {
    log::ERROR("[cron][CleanLog] read log dir failed:", names.error());
    return;
  }

  const int64_t file_size = lc.logsize > 0 ? lc.logsize : kDefaultLogSizeMiB;
  const int64_t allowed = std::max<int64_t>(0, lc.logtotalsize / file_size);

  const std::string_view suffix = lc.logsuffix.empty() ? kDefaultLogSuffix : lc.logsuffix;
  const Clock::time_point now = clock_.Now();
  std::vector<std::string> recorded;
  for (const std::string& name : *names) {
    // Only names the logger writes: another program's file that happens to share the prefix
    // in a shared directory is not ours to remove.
    if (!IsLoggerFileName(name, lc.logprefix, suffix)) continue;
    const std::string path = *dir + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone since the listing
    if (S_ISDIR(st.st_mode)) continue;
    const Clock::time_point mtime{std::chrono::duration_cast<Clock::time_point::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    if (OlderThan(mtime, now, retention)) {
      RemoveLog(path);
      continue;
    }
    recorded.push_back(name);
  }
  if (static_cast<int64_t>(recorded.size()) <= allowed) return;

  const std::map<std::string, int64_t> ranks = RankLogFiles(recorded, lc.logprefix, suffix);
  int64_t highest = 0;
  for (const auto& [name, rank] : ranks) highest = std::max(highest, rank);
  for (const auto& [name, rank] : ranks) {
    if (highest - rank > allowed) RemoveLog(*dir + "/" + name);
  }
}

}  // namespace k3::housekeeping

#include "log/logger.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "log/rotate_logger.h"

namespace k3::log {
namespace {

constexpr std::string_view kTags[] = {"", "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]"};

struct LocalTime {
  struct tm tm;
  int64_t micros;
};

LocalTime ToLocal(std::chrono::system_clock::time_point when) {
  auto secs = std::chrono::floor<std::chrono::seconds>(when);
  time_t t = static_cast<time_t>(secs.time_since_epoch().count());
  LocalTime lt{};
  // localtime_r takes a process-wide lock; lines and file names of the same second share one
  // conversion per thread.
  thread_local bool cached = false;
  thread_local time_t cached_t = 0;
  thread_local struct tm cached_tm {};
  if (!cached || t != cached_t) {
    localtime_r(&t, &cached_tm);
    cached_t = t;
    cached = true;
  }
  lt.tm = cached_tm;
  lt.micros = std::chrono::duration_cast<std::chrono::microseconds>(when - secs).count();
  return lt;
}

// The process-wide logger. Never destroyed: nothing is closed at process exit, and
// tasks still logging during exit must not find destroyed locks.
struct Global {
  std::mutex mu;  // guards `logger`
  std::shared_ptr<Logger> logger;
  std::mutex init_mu;  // serialises replacements
};

Global& G() {
  static Global* g = new Global;
  return *g;
}

std::shared_ptr<Logger> Current() {
  Global& g = G();
  std::lock_guard lk(g.mu);
  return g.logger;
}

// With G().init_mu held. Publishes `fresh` at `level`, then stops the old logger (writing out
// its queued lines); see rotate_logger.h for why no line is lost.
void Publish(std::shared_ptr<Logger> fresh, std::string_view level) {
  fresh->SetOutputLevelString(level);
  std::shared_ptr<Logger> old;
  {
    Global& g = G();
    std::lock_guard lk(g.mu);
    old = std::exchange(g.logger, fresh);
  }
  if (old) old->Stop();
}

// With G().init_mu held. Builds the new file logger and publishes it.
Status ReplaceLocked(std::string_view dir, std::string_view prefix, std::string_view suffix,
                     int64_t size_mib, std::string_view level) {
  if (dir.empty()) dir = "log";
  if (prefix.empty()) prefix = "hearth_";
  if (suffix.empty()) suffix = ".log";
  if (size_mib <= 0) size_mib = 50;
  if (level.empty()) level = "DEBUG";
  auto made = NewRotate(dir, prefix, suffix, size_mib);
  if (!made.ok()) return Error{made.error()};
  Publish(std::move(*made), level);
  return Status::Ok();
}

[[noreturn]] void FailInit(const std::string& error) {
  std::printf("Init Logger fail: %s\n", error.c_str());
  std::fflush(stdout);
  std::_Exit(255);
}

}  // namespace

int LevelFromName(std::string_view name) {
  if (name == "DEBUG" || name == "debug") return kDebug;
  if (name == "INFO" || name == "info") return kInfo;
  if (name == "WARN" || name == "warn") return kWarn;
  if (name == "ERROR" || name == "error") return kError;
  return kInfo;
}

std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix,
                    int64_t idx, std::chrono::system_clock::time_point when) {
  LocalTime lt = ToLocal(when);
  return fmt::format("{}/{}{}{:02}{:02}{}{}", dir, prefix, lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                     lt.tm.tm_mday, idx, suffix);
}

std::string TodayLogPrefix(std::string_view dir, std::string_view prefix,
                           std::chrono::system_clock::time_point when) {
  LocalTime lt = ToLocal(when);
  return fmt::format("{}/{}{}{:02}{:02}", dir, prefix, lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                     lt.tm.tm_mday);
}

std::string FormatLine(int level, std::string_view message,
                       std::chrono::system_clock::time_point when) {
  LocalTime lt = ToLocal(when);
  std::string_view tag = (level >= 1 && level <= 4) ? kTags[level] : kTags[0];
  std::string line;
  line.reserve(40 + message.size());
  fmt::format_to(std::back_inserter(line), "[{}-{:02}-{:02} {:02}:{:02}:{:02}.{}] {}",
                 lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min,
                 lt.tm.tm_sec, lt.micros, tag);
  line.append(message);
  if (!message.empty() && message.back() != '\n') line.push_back('\n');
  return line;
}

std::shared_ptr<Logger> Glogger() {
  if (auto l = Current()) return l;
  Global& g = G();
  std::lock_guard init(g.init_mu);
  if (auto l = Current()) return l;
  Status st = ReplaceLocked("", "", "", 0, "");
  if (!st.ok()) FailInit(st.error());
  return Current();
}

Status TryInitLogger(std::string_view dir, std::string_view prefix, std::string_view suffix,
                     int64_t size_mib, std::string_view level) {
  std::lock_guard init(G().init_mu);
  return ReplaceLocked(dir, prefix, suffix, size_mib, level);
}

void InitLogger(std::string_view dir, std::string_view prefix, std::string_view suffix,
                int64_t size_mib, std::string_view level) {
  Status st = TryInitLogger(dir, prefix, suffix, size_mib, level);
  if (!st.ok()) FailInit(st.error());
}

void InitSinkLogger(LineSink sink, std::string_view level) {
  std::lock_guard init(G().init_mu);
  Publish(std::make_shared<Logger>(std::move(sink)), level);
}

void SetLogLevel(std::string_view level) { Glogger()->SetOutputLevelString(level); }

int CurrentLevel() { return Glogger()->Level(); }

void Output(int level, std::string message) {
  // A logger replaced (and stopped) while this call was on it refuses the line; it is then
  // offered to the logger that replaced it. Giving up when the same logger refuses twice
  // cannot happen in the agent (a logger is only stopped after being replaced).
  std::shared_ptr<Logger> refused;
  for (;;) {
    std::shared_ptr<Logger> l = Glogger();
    if (l == refused) return;
    if (l->Output(level, message)) return;
    refused = std::move(l);
  }
}

void Flush() {
  if (auto l = Current()) l->Flush();
}

}  // namespace k3::log

/*
 * Loads the configuration file and holds the process-wide current record. A load reads the text
 * under a size cap, parses it into a separate record, carries the address over if the file has
 * none, and then swaps the record in atomically. Readers take a shared_ptr snapshot, so a record
 * replaced by a reload lives until its last holder lets go. The path of the last good load sits
 * apart, under its own mutex.
 */
#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "core/console_log.h"
#include "core/json.h"

namespace k3::config {

// ---- AgentConfig accessors ----

std::string AgentConfig::Ip() const { return get(ip_); }
// Changes this record in place, so every holder of the same pointer sees it. A later load
// publishes a new record and copies over just the address from the old one.
void AgentConfig::SetIp(std::string v) { set(ip_, std::move(v)); }
std::string AgentConfig::Zk() const { return get(zk_); }
void AgentConfig::SetZk(std::string v) { set(zk_, std::move(v)); }
std::string AgentConfig::TransferNs() const { return get(transfer_ns_); }
void AgentConfig::SetTransferNs(std::string v) { set(transfer_ns_, std::move(v)); }
int64_t AgentConfig::TransferInterval() const { return get(transfer_interval_); }
void AgentConfig::SetTransferInterval(int64_t v) { set(transfer_interval_, std::move(v)); }
int64_t AgentConfig::IntervalNet() const { return get(interval_net_); }
void AgentConfig::SetIntervalNet(int64_t v) { set(interval_net_, std::move(v)); }
int64_t AgentConfig::IntervalAgent() const { return get(interval_agent_); }
void AgentConfig::SetIntervalAgent(int64_t v) { set(interval_agent_, std::move(v)); }
int64_t AgentConfig::LogRetention() const { return get(log_retention_); }
void AgentConfig::SetLogRetention(int64_t v) { set(log_retention_, std::move(v)); }

// ---- The process-wide record ----

namespace {

std::atomic<std::shared_ptr<AgentConfig>>& Current() {
  static std::atomic<std::shared_ptr<AgentConfig>> current{std::make_shared<AgentConfig>()};
  return current;
}

// Thread-safe. The path of the last successful load.
struct ConfigPath {
  std::mutex mu;
  // Guarded by mu.
  std::string path;
};

ConfigPath& LoadedPath() {
  static ConfigPath p;
  return p;
}

// A configuration file is a few KiB; anything far larger is a wrong path (a log, an image),
// refused before it is read into memory.
constexpr size_t kMaxConfigBytes = 16u << 20;

}  // namespace

Result<std::string> ReadConfigText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{StrError(errno)};
  const Error too_large{fmt::format("larger than {} MiB", kMaxConfigBytes >> 20)};
  struct stat st;
  // The size is checked up front for regular files alone, since st_size says nothing useful about
  // a pipe or device; those are caught by the check in the loop.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
    ::close(fd);
    return too_large;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    // Checked before each read, so the text can pass the cap by at most one 64 KiB buffer before
    // it is refused. A file of exactly 16 MiB is accepted.
    if (out.size() > kMaxConfigBytes) {  // grew while read, or not a regular file
      ::close(fd);
      return too_large;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; try again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Error{StrError(err)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status TryLoadConfig(const std::string& path, bool announce) {
  if (path.empty()) {
    return Error{"[ERROR][config][LoadConfig] use -c to specify configuration file"};
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Error{fmt::format("[ERROR][config][LoadConfig] config file: {} is not existent. maybe "
                             "you need `mv cfg.example.json cfg.json`",
                             path)};
  }
  auto text = ReadConfigText(path);
  if (!text.ok()) {
    return Error{fmt::format("[ERROR][config][LoadConfig] read config file: {} fail: {}", path,
                             text.error())};
  }
  // Parsing fills a new record, so a failure here leaves the current record and the remembered
  // path untouched.
  auto config = ParseConfig(text.value());
  if (!config.ok()) {
    return Error{fmt::format("[ERROR][config][LoadConfig] parse config file: {} fail: {}", path,
                             config.error())};
  }
  {
    ConfigPath& p = LoadedPath();
    std::lock_guard lock(p.mu);
    p.path = path;
  }
  // A file without an address (the agent resolved one) keeps the address in use, so a reload
  // does not stamp later samples with an empty endpoint.
  if (std::shared_ptr<AgentConfig> old = Config(); old && config.value()->Ip().empty()) {
    // Set before publishing, while no other thread can see the new record.
    config.value()->SetIp(old->Ip());
  }
  PublishConfig(std::move(config.value()));
  if (announce) {
    console::Print(fmt::format("[INFO][config][LoadConfig] read config file: {} success", path));
  }
  return Status::Ok();
}

void LoadConfig(const std::string& path, bool announce) {
  Status s = TryLoadConfig(path, announce);
  if (!s.ok()) console::Fatal(s.error());
}

std::shared_ptr<AgentConfig> Config() { return Current().load(); }

void PublishConfig(std::shared_ptr<AgentConfig> config) {
  // Swapping null for an empty record lets callers of Config() use the result without a check.
  if (config == nullptr) config = std::make_shared<AgentConfig>();
  Current().store(std::move(config));
}

std::string ConfigFile() {
  ConfigPath& p = LoadedPath();
  // The lock covers the copy into the return value, so a load running at the same time can't
  // change the string midway.
  std::lock_guard lock(p.mu);
  return p.path;
}

std::string ConfigToJsonText(const AgentConfig& config, bool mask_secrets) {
  return json::Write(ConfigToJson(config, mask_secrets));
}

}  // namespace k3::config

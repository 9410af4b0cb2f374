#pragma once

// The agent's configuration: the record read from the JSON configuration file, its loader and
// writer, and the process-wide current record.
//
// The file is one JSON object of sections (plus the top-level texts "ip" and "zk"). Keys are
// matched without regard to letter case, an exact match winning; unknown keys are ignored; a
// missing or null key leaves its field empty, false or zero; a missing or null section is
// filled with empty values, so every section is always present in the record. Defaults are not
// applied here: each reader applies its own at the point of use.
//
// The keys are listed once, in the field tables of config_tables.cc, which drive reading,
// writing (ConfigToJson) and the record's equality.

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace k3::config {

// Thread-compatible: callers must synchronize.
struct PluginConfig {
  std::string dir;
  std::string wget;  // address probed by the address-resolution self metric
  bool operator==(const PluginConfig&) const = default;
};

// Thread-compatible: callers must synchronize.
// TLS to one back-end service ("heartbeat.tls", "transfer.tls"): file paths, all empty for a
// plaintext channel. With `ca` set the channel uses TLS and verifies the server against that
// CA; with `cert` and `key` set too, the agent also presents a client certificate.
struct TlsConfig {
  std::string ca;
  std::string cert;
  std::string key;
  bool Enabled() const { return !ca.empty(); }
  bool operator==(const TlsConfig&) const = default;
};

// `heartbeat.ring_points` when absent or not positive.
inline constexpr int64_t kDefaultRingPoints = 20;
// `transfer.conn_max_age` when absent or negative, in seconds.
inline constexpr int64_t kDefaultConnMaxAge = 600;

// Thread-compatible: callers must synchronize.
struct HeartbeatConfig {
  std::string addr;
  std::string ns;  // name-service name of the heartbeat service
  bool enabled = false;
  int64_t interval = 0;
  int64_t timeout = 0;         // seconds per heartbeat-service call
  int64_t alive_interval = 0;  // seconds between liveness calls
  int64_t lists_interval = 0;  // seconds between monitored-list refreshes (<= 0: 300)
  // The ring that picks this agent's heartbeat-service instance: points per instance (<= 0:
  // kDefaultRingPoints) and the hash placing them, "crc32" (also when empty) or "mix64".
  int64_t ring_points = kDefaultRingPoints;
  std::string ring_hash;
  TlsConfig tls;
  bool operator==(const HeartbeatConfig&) const = default;
};

// Thread-compatible: callers must synchronize.
// `ns` and `interval` of this section change after start and therefore live in AgentConfig
// (TransferNs(), TransferInterval()).
struct TransferConfig {
  std::string addr;   // fixed transfer address; empty: ask the name service
  std::string gray;   // name-service name of the gray transfer service; empty disables gray
  bool enabled = false;
  int64_t timeout = 0;  // seconds per transfer call
  std::string token;    // agent token sent with every batch; a secret
  // Seconds a pooled transfer connection serves before it is retired (each drawn within
  // +-20% of it); 0: never; negative: the default.
  int64_t conn_max_age = kDefaultConnMaxAge;
  TlsConfig tls;
  bool operator==(const TransferConfig&) const = default;
};

// Thread-compatible: callers must synchronize.
// `net` and `agent` of this section change after start and therefore live in AgentConfig
// (IntervalNet(), IntervalAgent()).
struct IntervalConfig {
  int64_t cpu = 0;
  int64_t mem = 0;
  int64_t load = 0;
  int64_t diskio = 0;
  bool operator==(const IntervalConfig&) const = default;
};

// Thread-compatible: callers must synchronize.
// `logretention` of this section changes after start and therefore lives in AgentConfig
// (LogRetention()).
struct LogConfig {
  std::string logdir;
  std::string logprefix;
  std::string logsuffix;
  int64_t logsize = 0;       // MiB
  int64_t logtotalsize = 0;  // in units of logsize
  std::string loglevel;
  bool operator==(const LogConfig&) const = default;
};

// Thread-compatible: callers must synchronize.
struct LimitConfig {
  bool cpu_disable = false;
  bool memory_disable = false;
  double cpu = 0;
  int32_t memory = 0;
  bool operator==(const LimitConfig&) const = default;
};

// Thread-compatible: callers must synchronize.
struct BlackWhiteList {
  std::vector<std::string> whitelist;
  std::vector<std::string> blacklist;
  bool operator==(const BlackWhiteList&) const = default;
};

// Thread-compatible: callers must synchronize.
struct DiskStatsConfig {
  BlackWhiteList device_name;  // "deviceName"
  bool operator==(const DiskStatsConfig&) const = default;
};

// Thread-compatible: callers must synchronize.
struct FileSysConfig {
  BlackWhiteList file_system;   // "fileSystem"
  BlackWhiteList mount_device;  // "mountDevice"
  BlackWhiteList mount_point;   // "mountPoint"
  bool operator==(const FileSysConfig&) const = default;
};

// Thread-compatible: callers must synchronize.
// A process to watch: kind 1 matches the command's base name, kind 2 a text inside the
// arguments ("collector.processes": [{"ProcessName": "nginx", "ProcessType": 1}]).
struct ProcessWatchConfig {
  std::string process_name;
  int32_t process_type = 0;
  bool operator==(const ProcessWatchConfig&) const = default;
};

// Thread-compatible: callers must synchronize.
// A kernel-log keyword rule ("collector.klogrules": [{"Name": "EXT4-fs error",
// "ShortName": "fs"}]): Name is the pattern, ShortName the sample's type tag.
struct KlogRuleConfig {
  int64_t id = 0;
  std::string name;
  std::string content;
  std::string short_name;
  bool operator==(const KlogRuleConfig&) const = default;
};

// Thread-compatible: callers must synchronize.
struct CollectorConfig {
  std::vector<std::string> ifaceprefix;
  DiskStatsConfig diskstats;
  FileSysConfig filesys;
  // Watched locally, merged with the lists the heartbeat service gives for this host.
  std::vector<ProcessWatchConfig> processes;
  std::vector<uint32_t> ports;
  std::vector<KlogRuleConfig> klogrules;
  std::string klogfile;  // system log followed by the kernel-log watch (empty: /var/log/messages)
  // What the kernel-log watch reads: "file" (klogfile), "kmsg" (the kernel's log device) or
  // "auto" (klogfile when it exists at start, else the device). Empty means "auto"; other values
  // fail the load.
  std::string klogsource;
  // How host facts that could come from programs are gathered: "native" (read from the kernel)
  // or "command" (the shell pipelines). Empty means "native"; other values fail the load.
  std::string gather;
  bool operator==(const CollectorConfig&) const = default;
};

// True when `collector.gather` asks for the shell pipelines.
inline bool GatherByCommand(const CollectorConfig& c) { return c.gather == "command"; }

// Thread-compatible: callers must synchronize.
struct HttpConfig {
  bool enabled = false;
  int64_t listen_port = 0;
  // Admin routes (reload, config, the two debug setters, profiling) answer only on the
  // loopback listener. True unless the file says false.
  bool admin_loopback_only = true;
  // Request bodies held at once across all connections of one server (<= 0: 64 MiB).
  int64_t max_inflight_body_bytes = 0;
  bool operator==(const HttpConfig&) const = default;
};

// The `discovery` defaults (taken when a key is absent or negative).
inline constexpr int64_t kDefaultZkSessionTimeoutMs = 3000;
// The pause before a re-lookup after a watch event: a change of a service's instances costs each
// agent about two reads, spread over this pause; 15 s keeps that burst below the rate of the
// five-minute refresh of a fleet with a few dozen instances per service.
inline constexpr int64_t kDefaultWatchJitterMs = 15000;
inline constexpr double kDefaultRefreshJitter = 0.2;

// Thread-compatible: callers must synchronize.
// How the name service spreads its ZooKeeper traffic over time, so that a fleet does not act
// in lock-step. Accessors apply the defaults.
struct DiscoveryConfig {
  int64_t zk_session_timeout_ms = kDefaultZkSessionTimeoutMs;  // asked of the server (<= 0: default)
  // A re-lookup after a watch event, and a new session after one expired, first wait a random
  // 0..this many ms (0: at once).
  int64_t watch_jitter_ms = kDefaultWatchJitterMs;
  // The five-minute refresh pause is drawn within +-this fraction of it (0: exact; capped at 1).
  double refresh_jitter = kDefaultRefreshJitter;

  int64_t SessionTimeoutMs() const {
    return zk_session_timeout_ms > 0 ? zk_session_timeout_ms : kDefaultZkSessionTimeoutMs;
  }
  int64_t WatchJitterMs() const {
    return watch_jitter_ms >= 0 ? watch_jitter_ms : kDefaultWatchJitterMs;
  }
  double RefreshJitter() const {
    if (!(refresh_jitter >= 0)) return kDefaultRefreshJitter;  // negative or NaN
    return refresh_jitter > 1 ? 1 : refresh_jitter;
  }
  bool operator==(const DiscoveryConfig&) const = default;
};

// Thread-compatible: callers must synchronize.
struct PackageConfig {
  int64_t size = 0;
  int64_t frequency = 0;
  int64_t queuelen = 0;
  bool operator==(const PackageConfig&) const = default;
};

// `resend.maxbytes` when the key is missing: 1 GiB per store directory.
inline constexpr int64_t kDefaultResendMaxBytes = int64_t{1} << 30;

// `resend.max_rate` when the key is missing or negative: samples per second one resend reader
// replays at most, so that a fleet coming back from an outage does not flood the back end. A
// fraction, so that the rate can sit just below an agent's live rate (about 1.8 samples/s with
// the default collectors): the back end then takes less than twice its steady rate while the
// backlog of an outage still drains faster than it grew.
inline constexpr double kDefaultResendMaxRate = 1.5;
// `resend.max_replay_pause` when the key is missing or negative: the bound in seconds of the
// random pause before a reader's first replay after start or after the service came back.
inline constexpr int64_t kDefaultResendMaxReplayPause = 60;

// The store directories used when `resend.datadir` / `resend.datadirgray` are empty.
inline constexpr char kDefaultResendDataDir[] = "./var/resend";
inline constexpr char kDefaultResendDataDirGray[] = "./var/resend_gray";

// Thread-compatible: callers must synchronize.
struct ResenderConfig {
  bool enabled = false;
  int64_t splittime = 0;
  int64_t retentiontime = 0;
  std::string datadir;
  std::string datadirgray;
  // Cap on the bytes of each store directory; 0: no cap; negative: the default. A missing key
  // keeps the default, so that an outage cannot fill the disk unless asked to.
  int64_t maxbytes = kDefaultResendMaxBytes;
  // Replay pacing of the resend readers; 0: unpaced / no pause; negative: the default.
  double max_rate = kDefaultResendMaxRate;  // samples/s, fractions allowed
  int64_t max_replay_pause = kDefaultResendMaxReplayPause;
  // `max_rate`, or its default when negative, infinite or not a number.
  double MaxRate() const {
    return std::isfinite(max_rate) && max_rate >= 0 ? max_rate : kDefaultResendMaxRate;
  }
  // `datadir`, or its default when empty.
  std::string DataDir() const { return datadir.empty() ? kDefaultResendDataDir : datadir; }
  bool operator==(const ResenderConfig&) const = default;
};

// Thread-compatible: callers must synchronize.
// Where the host's files are: every /proc, /sys, /etc and kernel-log file the collectors read,
// and every mount point they measure, is taken under `root` (a container that mounts the host's
// root at /host sets "/host"). The agent's own /proc/self readings stay its own.
struct HostConfig {
  std::string root;  // empty: "/"
  std::string Root() const { return root.empty() ? "/" : root; }
  bool operator==(const HostConfig&) const = default;
};

// The agent's configuration record: the file's sections, `ip` and `zk`.
// Thread-safe. The section members are plain and never change once the record is published,
// so any task may read them freely. The few fields that are changed in place
// after start (`ip`, `zk`, `transfer.ns`, `transfer.interval`, `interval.net`,
// `interval.agent`, `log.logretention`) are private and read and written only through the
// accessors below, under mu_. Not copyable; always held by shared_ptr.
class AgentConfig {
 public:
  AgentConfig() = default;
  AgentConfig(const AgentConfig&) = delete;
  AgentConfig& operator=(const AgentConfig&) = delete;

  PluginConfig plugin;  // "Plugin"
  HeartbeatConfig heartbeat;
  TransferConfig transfer;
  IntervalConfig interval;
  LogConfig log;
  LimitConfig limit;
  CollectorConfig collector;
  HttpConfig http;
  PackageConfig package;
  ResenderConfig resend;
  DiscoveryConfig discovery;
  HostConfig host;

  std::string Ip() const;
  void SetIp(std::string ip);
  std::string Zk() const;
  void SetZk(std::string zk);
  std::string TransferNs() const;
  void SetTransferNs(std::string ns);
  int64_t TransferInterval() const;
  void SetTransferInterval(int64_t seconds);
  int64_t IntervalNet() const;
  void SetIntervalNet(int64_t seconds);
  int64_t IntervalAgent() const;
  void SetIntervalAgent(int64_t seconds);
  int64_t LogRetention() const;
  void SetLogRetention(int64_t seconds);

  // Key-by-key equality over the field tables (each guarded field read under its record's lock).
  bool operator==(const AgentConfig& other) const;

 private:
  template <typename T>
  T get(const T& field) const {
    std::lock_guard lock(mu_);
    return field;
  }
  template <typename T>
  void set(T& field, T value) {
    std::lock_guard lock(mu_);
    field = std::move(value);
  }

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::string ip_;
  std::string zk_;
  std::string transfer_ns_;
  int64_t transfer_interval_ = 0;
  int64_t interval_net_ = 0;
  int64_t interval_agent_ = 0;
  int64_t log_retention_ = 0;
};

// Parses a configuration text into a new record. Fails with "the file is empty" on a text of
// blanks only, with the JSON parser's message on malformed JSON, a non-object top level or a value of the wrong type (text or fraction for an
// integer, out-of-range integer, non-boolean for a boolean, non-list or a list holding a
// non-text, non-object section).
Result<std::shared_ptr<AgentConfig>> ParseConfig(std::string_view json_text);

// The text of the configuration file at `path`, refused unread when it is larger than 16 MiB (a
// wrong path: a log, an image); a directory fails with "Is a directory". The error is the reason
// alone, without the path.
Result<std::string> ReadConfigText(const std::string& path);

// Reads and parses the file at `path`; on success publishes the record as the current one and
// remembers `path` as ConfigFile(), and with `announce` writes the success line to the console
// log. On failure nothing changes and the error is the full console line to print.
Status TryLoadConfig(const std::string& path, bool announce);

// TryLoadConfig, ending the process with status 1 (after printing the error) on failure.
void LoadConfig(const std::string& path, bool announce);

// The current record: never null (an empty record before the first load).
std::shared_ptr<AgentConfig> Config();

// Where a component reads the configuration from: Config in the agent, a fixed record in tests.
using ConfigSource = std::function<std::shared_ptr<AgentConfig>()>;

// Replaces the current record as a whole (null publishes an empty record). The loader uses it;
// so may tests that need a particular configuration.
void PublishConfig(std::shared_ptr<AgentConfig> config);

// The path of the last successful load; empty before it.
std::string ConfigFile();

// The record as a JSON object with the file's key spelling. With `mask_secrets` a non-empty
// token is written as "****".
nlohmann::json ConfigToJson(const AgentConfig& config, bool mask_secrets);

// ConfigToJson rendered as text: keys in ascending byte order, no trailing line end.
std::string ConfigToJsonText(const AgentConfig& config, bool mask_secrets);

}  // namespace k3::config

#include "agent/config_check.h"

#include <fmt/format.h>

#include <string_view>

#include "control/heartbeat_loops.h"
#include "control/monitor_list_loader.h"
#include "delivery/receive_data.h"
#include "delivery/resend_store.h"
#include "discovery/channel_credentials.h"
#include "host/host_fs.h"
#include "housekeeping/log_cleanup.h"
#include "http/start_http.h"

namespace k3::agent {
namespace {

using json::Json;

// The period of a collector group or loop whose setting is not positive.
constexpr int64_t kDefaultPeriod = 60;
// The process sampling loop's period when `interval.agent` is not positive (stored back).
constexpr int64_t kDefaultProcessSampling = 10;
// The log level of a logger whose `log.loglevel` is empty.
constexpr char kDefaultLogLevel[] = "DEBUG";

// Changes the JSON in place. The value must already be a number: indexing a missing key creates a
// null, on which get() throws, so callers may name only keys that ConfigToJson writes.
void PositiveOr(Json& value, int64_t fallback) {
  if (value.get<int64_t>() <= 0) value = fallback;
}
void NonEmptyOr(Json& value, std::string_view fallback) {
  if (value.get<std::string>().empty()) value = std::string(fallback);
}

// A record whose lists hold one element each, so that its JSON names every key the loader reads.
Json KnownKeys() {
  // CollectUnknown looks into a list only when the known list has a first element to compare with;
  // without these two, a misspelled key inside a process or log rule entry would go unreported.
  config::AgentConfig all;
  all.collector.processes.emplace_back();
  all.collector.klogrules.emplace_back();
  return config::ConfigToJson(all, /*mask_secrets=*/false);
}

// Walks both trees together and extends the dotted path on the way down: an unknown "extra" inside
// "log" is reported as "log.extra". A known key whose value has another shape than expected gives
// no entry.
void CollectUnknown(const Json& file, const Json& known, const std::string& prefix,
                    std::vector<std::string>& out) {
  for (auto it = file.begin(); it != file.end(); ++it) {
    const std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
    const Json* k = json::FindKey(known, it.key());
    if (k == nullptr) {
      // An unknown object is reported once, by its own path; its children are not listed.
      out.push_back(path);
      continue;
    }
    if (k->is_object() && it->is_object()) {
      CollectUnknown(*it, *k, path, out);
    } else if (k->is_array() && !k->empty() && (*k)[0].is_object() && it->is_array()) {
      for (size_t i = 0; i < it->size(); ++i) {
        if ((*it)[i].is_object()) {
          CollectUnknown((*it)[i], (*k)[0], fmt::format("{}[{}]", path, i), out);
        }
      }
    }
  }
}

// The value of `section`.`key` as written in the file (letter case ignored); null when absent.
const Json* InFile(const Json& file, std::string_view section, std::string_view key) {
  const Json* s = json::FindKey(file, section);
  if (s == nullptr) return nullptr;
  const Json* v = json::FindKey(*s, key);
  // A key written as null counts as left out, so it draws no period warning.
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

void WarnRelative(std::string_view key, const std::string& path,
                  std::vector<std::string>& out) {
  // The empty case matters for collector.klogfile, which is passed as loaded. The directories come
  // from the effective record, so a relative default is reported even when the file does not name
  // it.
  if (path.empty() || path[0] == '/') return;
  out.push_back(fmt::format(
      "{} \"{}\" is a relative path: it is resolved against the agent's working directory", key,
      path));
}

}  // namespace

Json EffectiveConfigJson(const config::AgentConfig& config) {
  Json j = config::ConfigToJson(config, /*mask_secrets=*/true);
  PositiveOr(j["transfer"]["interval"], kDefaultPeriod);
  for (const char* key : {"cpu", "net", "mem", "load", "diskio"}) {
    PositiveOr(j["interval"][key], kDefaultPeriod);
  }
  PositiveOr(j["interval"]["agent"], kDefaultProcessSampling);
  PositiveOr(j["heartbeat"]["alive_interval"], control::kDefaultAlivePeriod.count());
  PositiveOr(j["heartbeat"]["lists_interval"], control::kDefaultListsPeriod.count());
  PositiveOr(j["heartbeat"]["ring_points"], config::kDefaultRingPoints);
  NonEmptyOr(j["heartbeat"]["ring_hash"], "crc32");
  if (config.transfer.conn_max_age < 0) j["transfer"]["conn_max_age"] = config::kDefaultConnMaxAge;
  NonEmptyOr(j["host"]["root"], "/");
  Json& discovery = j["discovery"];
  discovery["zk_session_timeout_ms"] = config.discovery.SessionTimeoutMs();
  discovery["watch_jitter_ms"] = config.discovery.WatchJitterMs();
  discovery["refresh_jitter"] = config.discovery.RefreshJitter();

  Json& log = j["log"];
  NonEmptyOr(log["logdir"], housekeeping::kDefaultLogDir);
  NonEmptyOr(log["logsuffix"], housekeeping::kDefaultLogSuffix);
  NonEmptyOr(log["loglevel"], kDefaultLogLevel);
  PositiveOr(log["logsize"], housekeeping::kDefaultLogSizeMiB);
  if (log["logretention"].get<int64_t>() < housekeeping::kMinLogRetention) {
    log["logretention"] = housekeeping::kMinLogRetention;
  }

  PositiveOr(j["package"]["frequency"], delivery::ReceiveData::kDefaultFlushSeconds);
  j["http"]["max_inflight_body_bytes"] = http::InflightBodyBytes(config);

  Json& resend = j["resend"];
  NonEmptyOr(resend["datadir"], config::kDefaultResendDataDir);
  NonEmptyOr(resend["datadirgray"], config::kDefaultResendDataDirGray);
  PositiveOr(resend["retentiontime"], delivery::ResendStore::kDefaultRetention);
  if (resend["maxbytes"].get<int64_t>() < 0) resend["maxbytes"] = config::kDefaultResendMaxBytes;
  resend["max_rate"] = config.resend.MaxRate();
  if (resend["max_replay_pause"].get<int64_t>() < 0) {
    resend["max_replay_pause"] = config::kDefaultResendMaxReplayPause;
  }
  return j;
}

std::vector<std::string> UnknownKeys(const Json& file) {
  std::vector<std::string> out;
  if (file.is_object()) CollectUnknown(file, KnownKeys(), "", out);
  return out;
}

std::vector<std::string> ConfigWarnings(const config::AgentConfig& config, const Json& file) {
  std::vector<std::string> out;
  const Json effective = EffectiveConfigJson(config);

  WarnRelative("log.logdir", effective["log"]["logdir"].get<std::string>(), out);
  WarnRelative("resend.datadir", effective["resend"]["datadir"].get<std::string>(), out);
  if (!config.transfer.gray.empty()) {
    WarnRelative("resend.datadirgray", effective["resend"]["datadirgray"].get<std::string>(),
                 out);
  }
  WarnRelative("collector.klogfile", config.collector.klogfile, out);

  if (config.http.enabled && !config.http.admin_loopback_only) {
    out.push_back(fmt::format(
        "http.admin_loopback_only is false: the admin routes (/api/config, /api/reload, "
        "/debug/zk, /debug/transfer, /debug/pprof) answer on {}:{}, open to the network, and "
        "let any caller there read the settings and redirect the agent's data",
        config.Ip().empty() ? "the host's address" : config.Ip(), config.http.listen_port));
  }

  // The message follows the other settings: with transfer.addr set only the heartbeat service is
  // named, and the clause about the local address appears only when ip is empty too.
  if (config.Zk().empty()) {
    out.push_back(fmt::format(
        "zk is empty: the name service has no ZooKeeper to find the {} in{}",
        config.transfer.addr.empty() ? "transfer and heartbeat services" : "heartbeat service",
        config.Ip().empty() ? ", and the local address (ip is empty) cannot be resolved" : ""));
  }

  struct Period {
    const char* section;
    const char* key;
  };
  // Each pair must also exist in the effective record: that one is const, and indexing a const
  // object with a missing key is undefined.
  constexpr Period kPeriods[] = {
      {"transfer", "interval"},        {"interval", "cpu"},      {"interval", "net"},
      {"interval", "mem"},             {"interval", "load"},     {"interval", "diskio"},
      {"interval", "agent"},           {"heartbeat", "alive_interval"},
      {"heartbeat", "lists_interval"}, {"package", "frequency"},
  };
  for (const Period& p : kPeriods) {
    const Json* v = InFile(file, p.section, p.key);
    // The file decides whether to warn, the effective record supplies the value used:
    // "interval.cpu" written as 0 gives "interval.cpu is 0 ... the agent uses 60 s". Absent keys
    // and non-integers such as 0.5 are passed over.
    if (v == nullptr || !v->is_number_integer() || v->get<int64_t>() >= 1) continue;
    std::string used = fmt::format("{} s", effective[p.section][p.key].get<int64_t>());
    // This one setting has two readers with different fallbacks, while the effective record can
    // hold just one of them (10), so the text names both.
    if (std::string_view(p.key) == "agent") {
      used = fmt::format("{} s for the self metrics and {} s for the process sampling",
                         kDefaultPeriod, kDefaultProcessSampling);
    }
    out.push_back(fmt::format("{}.{} is {}: a period must be at least 1 s; the agent uses {}",
                              p.section, p.key, v->get<int64_t>(), used));
  }
  return out;
}

Result<ConfigCheckReport> CheckConfigFile(const std::string& path) {
  if (Status loaded = config::TryLoadConfig(path, /*announce=*/false); !loaded.ok()) {
    return Error{loaded.error()};
  }
  const std::shared_ptr<config::AgentConfig> cfg = config::Config();
  for (const auto& [section, tls] : {std::pair<const char*, const config::TlsConfig*>{
                                         "transfer.tls", &cfg->transfer.tls},
                                     {"heartbeat.tls", &cfg->heartbeat.tls}}) {
    if (auto creds = discovery::ChannelCredentials(section, *tls); !creds.ok()) {
      return Error{fmt::format("[ERROR][config][LoadTls] {}", creds.error())};
    }
  }
  if (Status root = host::CheckHostRoot(cfg->host.Root()); !root.ok()) {
    return Error{fmt::format("[ERROR][config][HostRoot] {}", root.error())};
  }
  // The loader read the same text a moment ago; it is read again for what the record cannot
  // show (keys it ignored, periods written as 0 rather than left out).
  Json file = Json::object();
  if (auto text = config::ReadConfigText(path); text.ok()) {
    if (auto parsed = json::Parse(*text); parsed.ok()) file = std::move(*parsed);
  }
  ConfigCheckReport report;
  report.effective = EffectiveConfigJson(*cfg);
  for (const std::string& key : UnknownKeys(file)) {
    report.warnings.push_back(fmt::format("unknown key {}: the agent ignores it", key));
  }
  for (std::string& w : ConfigWarnings(*cfg, file)) report.warnings.push_back(std::move(w));
  return report;
}

int RunConfigCheck(const std::string& path, FILE* out, FILE* err) {
  auto report = CheckConfigFile(path);
  if (!report.ok()) {
    fmt::print(err, "error: {}\n", report.error());
    return 1;
  }
  // With the default error handler, dump() throws on a string that is not valid UTF-8; `replace`
  // prints a substitute character instead.
  fmt::print(out, "{}\n",
             report->effective.dump(2, ' ', false, Json::error_handler_t::replace));
  // Warnings go to `err` so that `out` holds nothing but the JSON document and can be piped to a
  // parser.
  for (const std::string& w : report->warnings) fmt::print(err, "warning: {}\n", w);
  fmt::print(err, "{}: configuration loads, {} warning{}\n", path, report->warnings.size(),
             report->warnings.size() == 1 ? "" : "s");
  return 0;
}

}  // namespace k3::agent

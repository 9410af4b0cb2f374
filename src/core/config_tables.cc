// The configuration file's keys: one table per section. Reading, writing (ConfigToJson) and
// equality of the record all walk these tables. To add a key, add its member to the section in
// config.h, one line to the section's table here, and its row to the configuration reference in
// README.md. Entries are listed in reading order: when a file has several errors, the first one
// in this order is reported.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/config.h"
#include "core/config_field.h"
#include "core/json.h"

namespace k3::config {
namespace {

using json::Json;

// Returns an empty string to accept the value, otherwise the message to report. An empty value
// passes. The comparison is exact, so "Native" is refused and quoted back after the path.
std::string CheckGather(std::string_view path, const std::string& value) {
  if (value.empty() || value == "native" || value == "command") return {};
  return fmt::format("{}: \"{}\" is neither \"native\" nor \"command\"", path, value);
}

std::string CheckKlogSource(std::string_view path, const std::string& value) {
  if (value.empty() || value == "auto" || value == "file" || value == "kmsg") return {};
  return fmt::format("{}: \"{}\" is none of \"auto\", \"file\" and \"kmsg\"", path, value);
}

// Keeps CheckGather's contract. A new hash name belongs in both the condition and the message, or
// the message would list the wrong choices.
std::string CheckRingHash(std::string_view path, const std::string& value) {
  if (value.empty() || value == "crc32" || value == "mix64") return {};
  return fmt::format("{}: \"{}\" is neither \"crc32\" nor \"mix64\"", path, value);
}

// Each string is the key as spelled in the file, and the member pointer says where its value
// lives. A member can be renamed freely, while changing the string changes the file format.
constexpr Field<PluginConfig> kPluginFields[] = {
    Value<&PluginConfig::dir>("dir"),
    Value<&PluginConfig::wget>("wget"),
};
// Pairs the fields with the type name used in type errors. A section's table has to be defined
// above the table that nests it, which takes it as a template argument.
constexpr SectionTable<PluginConfig> kPlugin{"PluginConfig", kPluginFields};

constexpr Field<TlsConfig> kTlsFields[] = {
    Value<&TlsConfig::ca>("ca"),
    Value<&TlsConfig::cert>("cert"),
    Value<&TlsConfig::key>("key"),
};
// Shared by the heartbeat and transfer sections, so a key added here appears in both.
constexpr SectionTable<TlsConfig> kTls{"TlsConfig", kTlsFields};

constexpr Field<HeartbeatConfig> kHeartbeatFields[] = {
    Value<&HeartbeatConfig::addr>("addr"),
    Value<&HeartbeatConfig::ns>("ns"),
    Value<&HeartbeatConfig::enabled>("enabled"),
    Value<&HeartbeatConfig::interval>("interval"),
    Value<&HeartbeatConfig::timeout>("timeout"),
    Value<&HeartbeatConfig::alive_interval>("alive_interval"),
    Value<&HeartbeatConfig::lists_interval>("lists_interval"),
    Value<&HeartbeatConfig::ring_points>("ring_points"),
    Checked<&HeartbeatConfig::ring_hash, CheckRingHash>("ring_hash"),
    Section<&HeartbeatConfig::tls, kTls>("tls"),
};
constexpr SectionTable<HeartbeatConfig> kHeartbeat{"HeartbeatConfig", kHeartbeatFields};

// ns and interval are reached through getters and setters of AgentConfig, not through members of
// TransferConfig, so a walk needs the whole record as well as the section at hand.
constexpr Field<TransferConfig> kTransferFields[] = {
    Value<&TransferConfig::addr>("addr"),
    Accessor<TransferConfig, &AgentConfig::TransferNs, &AgentConfig::SetTransferNs>("ns"),
    Value<&TransferConfig::gray>("gray"),
    Value<&TransferConfig::enabled>("enabled"),
    Accessor<TransferConfig, &AgentConfig::TransferInterval,
             &AgentConfig::SetTransferInterval>("interval"),
    Value<&TransferConfig::timeout>("timeout"),
    Secret<&TransferConfig::token>("token"),
    Value<&TransferConfig::conn_max_age>("conn_max_age"),
    Section<&TransferConfig::tls, kTls>("tls"),
};
constexpr SectionTable<TransferConfig> kTransfer{"TransferConfig", kTransferFields};

// net and agent go through AgentConfig's accessors, as ns and interval do in the transfer table;
// the other four name their members directly.
constexpr Field<IntervalConfig> kIntervalFields[] = {
    Value<&IntervalConfig::cpu>("cpu"),
    Accessor<IntervalConfig, &AgentConfig::IntervalNet, &AgentConfig::SetIntervalNet>("net"),
    Value<&IntervalConfig::mem>("mem"),
    Value<&IntervalConfig::load>("load"),
    Value<&IntervalConfig::diskio>("diskio"),
    Accessor<IntervalConfig, &AgentConfig::IntervalAgent, &AgentConfig::SetIntervalAgent>(
        "agent"),
};
constexpr SectionTable<IntervalConfig> kInterval{"IntervalConfig", kIntervalFields};

constexpr Field<LogConfig> kLogFields[] = {
    Value<&LogConfig::logdir>("logdir"),
    Value<&LogConfig::logprefix>("logprefix"),
    Value<&LogConfig::logsuffix>("logsuffix"),
    Value<&LogConfig::logsize>("logsize"),
    Value<&LogConfig::logtotalsize>("logtotalsize"),
    Value<&LogConfig::loglevel>("loglevel"),
    Accessor<LogConfig, &AgentConfig::LogRetention, &AgentConfig::SetLogRetention>(
        "logretention"),
};
constexpr SectionTable<LogConfig> kLog{"LogConfig", kLogFields};

constexpr Field<LimitConfig> kLimitFields[] = {
    Value<&LimitConfig::cpu_disable>("cpu_disable"),
    Value<&LimitConfig::memory_disable>("memory_disable"),
    Value<&LimitConfig::cpu>("cpu"),
    Value<&LimitConfig::memory>("memory"),
};
constexpr SectionTable<LimitConfig> kLimit{"LimitConfig", kLimitFields};

// One pair of lists serves four keys: deviceName in kDiskStats, and fileSystem, mountDevice and
// mountPoint in kFileSys. A change here reaches all four.
constexpr Field<BlackWhiteList> kBlackWhiteFields[] = {
    Value<&BlackWhiteList::whitelist>("whitelist"),
    Value<&BlackWhiteList::blacklist>("blacklist"),
};
constexpr SectionTable<BlackWhiteList> kBlackWhite{"BlackWhiteList", kBlackWhiteFields};

constexpr Field<DiskStatsConfig> kDiskStatsFields[] = {
    Section<&DiskStatsConfig::device_name, kBlackWhite>("deviceName"),
};
constexpr SectionTable<DiskStatsConfig> kDiskStats{"DiskStatsConfig", kDiskStatsFields};

constexpr Field<FileSysConfig> kFileSysFields[] = {
    Section<&FileSysConfig::file_system, kBlackWhite>("fileSystem"),
    Section<&FileSysConfig::mount_device, kBlackWhite>("mountDevice"),
    Section<&FileSysConfig::mount_point, kBlackWhite>("mountPoint"),
};
constexpr SectionTable<FileSysConfig> kFileSys{"FileSysConfig", kFileSysFields};

// Describes one element of the collector's processes list, not a section of its own.
constexpr Field<ProcessWatchConfig> kProcessWatchFields[] = {
    Value<&ProcessWatchConfig::process_name>("ProcessName"),
    Value<&ProcessWatchConfig::process_type>("ProcessType"),
};
constexpr SectionTable<ProcessWatchConfig> kProcessWatch{"ProcessWatchConfig",
                                                         kProcessWatchFields};

constexpr Field<KlogRuleConfig> kKlogRuleFields[] = {
    Value<&KlogRuleConfig::id>("Id"),
    Value<&KlogRuleConfig::name>("Name"),
    Value<&KlogRuleConfig::content>("Content"),
    Value<&KlogRuleConfig::short_name>("ShortName"),
};
constexpr SectionTable<KlogRuleConfig> kKlogRule{"KlogRuleConfig", kKlogRuleFields};

constexpr Field<CollectorConfig> kCollectorFields[] = {
    Value<&CollectorConfig::ifaceprefix>("ifaceprefix"),
    Section<&CollectorConfig::diskstats, kDiskStats>("diskstats"),
    Section<&CollectorConfig::filesys, kFileSys>("filesys"),
    SectionList<&CollectorConfig::processes, kProcessWatch>("processes"),
    Value<&CollectorConfig::ports>("ports"),
    SectionList<&CollectorConfig::klogrules, kKlogRule>("klogrules"),
    Value<&CollectorConfig::klogfile>("klogfile"),
    Checked<&CollectorConfig::klogsource, CheckKlogSource>("klogsource"),
    Checked<&CollectorConfig::gather, CheckGather>("gather"),
};
constexpr SectionTable<CollectorConfig> kCollector{"CollectorConfig", kCollectorFields};

constexpr Field<HttpConfig> kHttpFields[] = {
    Value<&HttpConfig::enabled>("enabled"),
    Value<&HttpConfig::listen_port>("listen_port"),
    Value<&HttpConfig::admin_loopback_only>("admin_loopback_only"),
    Value<&HttpConfig::max_inflight_body_bytes>("max_inflight_body_bytes"),
};
constexpr SectionTable<HttpConfig> kHttp{"HttpConfig", kHttpFields};

constexpr Field<PackageConfig> kPackageFields[] = {
    Value<&PackageConfig::size>("size"),
    Value<&PackageConfig::frequency>("frequency"),
    Value<&PackageConfig::queuelen>("queuelen"),
};
constexpr SectionTable<PackageConfig> kPackage{"PackageConfig", kPackageFields};

constexpr Field<ResenderConfig> kResendFields[] = {
    Value<&ResenderConfig::enabled>("enabled"),
    Value<&ResenderConfig::splittime>("splittime"),
    Value<&ResenderConfig::retentiontime>("retentiontime"),
    Value<&ResenderConfig::datadir>("datadir"),
    Value<&ResenderConfig::datadirgray>("datadirgray"),
    Value<&ResenderConfig::maxbytes>("maxbytes"),
    Value<&ResenderConfig::max_rate>("max_rate"),
    Value<&ResenderConfig::max_replay_pause>("max_replay_pause"),
};
constexpr SectionTable<ResenderConfig> kResend{"ResenderConfig", kResendFields};

constexpr Field<DiscoveryConfig> kDiscoveryFields[] = {
    Value<&DiscoveryConfig::zk_session_timeout_ms>("zk_session_timeout_ms"),
    Value<&DiscoveryConfig::watch_jitter_ms>("watch_jitter_ms"),
    Value<&DiscoveryConfig::refresh_jitter>("refresh_jitter"),
};
constexpr SectionTable<DiscoveryConfig> kDiscovery{"DiscoveryConfig", kDiscoveryFields};

constexpr Field<HostConfig> kHostFields[] = {
    Value<&HostConfig::root>("root"),
};
constexpr SectionTable<HostConfig> kHost{"HostConfig", kHostFields};

// The file's top level. Type errors name it "GlobalConfig", the name operators have always
// seen in these messages.
constexpr Field<AgentConfig> kRecordFields[] = {
    Accessor<AgentConfig, &AgentConfig::Ip, &AgentConfig::SetIp>("ip"),
    Accessor<AgentConfig, &AgentConfig::Zk, &AgentConfig::SetZk>("zk"),
    Section<&AgentConfig::plugin, kPlugin>("Plugin"),
    Section<&AgentConfig::heartbeat, kHeartbeat>("heartbeat"),
    Section<&AgentConfig::transfer, kTransfer>("transfer"),
    Section<&AgentConfig::interval, kInterval>("interval"),
    Section<&AgentConfig::log, kLog>("log"),
    Section<&AgentConfig::limit, kLimit>("limit"),
    Section<&AgentConfig::collector, kCollector>("collector"),
    Section<&AgentConfig::http, kHttp>("http"),
    Section<&AgentConfig::package, kPackage>("package"),
    Section<&AgentConfig::resend, kResend>("resend"),
    Section<&AgentConfig::discovery, kDiscovery>("discovery"),
    Section<&AgentConfig::host, kHost>("host"),
};
// The root of every walk: ParseConfig, ConfigToJson, operator== and ConfigKeys all start from its
// fields. A section left out of kRecordFields would be neither read, written, compared nor listed.
constexpr SectionTable<AgentConfig> kRecord{"GlobalConfig", kRecordFields};

}  // namespace

// Gives the whole list or an error, never a partial list. Elements are reported under the list's
// own path, without an index: [80, -1] at path p gives "json: cannot unmarshal number -1 into p of
// type uint32". Null is refused here, while json::AsStringList takes it as an empty list.
Result<std::vector<uint32_t>> Codec<std::vector<uint32_t>>::Read(const Json& v,
                                                                 std::string_view path) {
  if (!v.is_array()) return Error{Decoder::TypeError(v, path, "[]uint32")};
  std::vector<uint32_t> list;
  for (const Json& e : v) {
    auto n = json::AsUint32(e, path);
    if (!n.ok()) return Error{n.error()};
    list.push_back(n.value());
  }
  return list;
}

// Uses the same wording as Mistyped in json.cc, so type errors from both read alike.
std::string Decoder::TypeError(const Json& value, std::string_view path, std::string_view type) {
  std::string_view kind = value.type_name();
  // Tested first because is_number() is also true for floats. 1.0 is stored as a float, so it too
  // is called a fraction.
  if (value.is_number_float()) {
    kind = "number (fraction)";
  } else if (value.is_number()) {
    kind = "number";
  }
  return fmt::format("json: cannot unmarshal {} into {} of type {}", kind, path, type);
}

Result<std::shared_ptr<AgentConfig>> ParseConfig(std::string_view json_text) {
  // These four characters are the whitespace JSON allows, so blank text gets this message in place
  // of a syntax error.
  if (json_text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error{"the file is empty"};
  }
  auto parsed = json::Parse(json_text);
  if (!parsed.ok()) return Error{parsed.error()};
  const Json& top = parsed.value();
  // A file holding [] gives "json: cannot unmarshal array into config of type GlobalConfig".
  if (!top.is_object()) return Error{Decoder::TypeError(top, "config", kRecord.type_name)};
  auto config = std::make_shared<AgentConfig>();
  Decoder d;
  // The record is passed twice: as the whole record that accessors such as SetTransferNs work on,
  // and as the section being filled. At the top level both are the same object. Errors gather in
  // d, which has to be checked before config is returned.
  ReadFields(d, top, "", *config, *config, kRecord.fields);
  if (!d.ok()) return Error{d.error()};
  return config;
}

nlohmann::json ConfigToJson(const AgentConfig& config, bool mask_secrets) {
  return WriteFields(config, config, kRecord.fields, mask_secrets);
}

bool AgentConfig::operator==(const AgentConfig& o) const {
  if (this == &o) return true;
  // Each side is passed as record and as section, as in ParseConfig. A member that no table entry
  // reaches takes no part in the comparison.
  return EqualFields(*this, *this, o, o, kRecord.fields);
}

std::vector<ConfigKey> ConfigKeys() {
  std::vector<ConfigKey> out;
  ListKeys("", kRecord.fields, out);
  return out;
}

}  // namespace k3::config

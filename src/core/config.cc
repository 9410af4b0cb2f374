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

using json::Json;

// ---- GlobalConfig accessors ----

std::string GlobalConfig::Ip() const { return get(ip_); }
void GlobalConfig::SetIp(std::string v) { set(ip_, std::move(v)); }
std::string GlobalConfig::Zk() const { return get(zk_); }
void GlobalConfig::SetZk(std::string v) { set(zk_, std::move(v)); }
std::string GlobalConfig::TransferNs() const { return get(transfer_ns_); }
void GlobalConfig::SetTransferNs(std::string v) { set(transfer_ns_, std::move(v)); }
int64_t GlobalConfig::TransferInterval() const { return get(transfer_interval_); }
void GlobalConfig::SetTransferInterval(int64_t v) { set(transfer_interval_, std::move(v)); }
int64_t GlobalConfig::IntervalNet() const { return get(interval_net_); }
void GlobalConfig::SetIntervalNet(int64_t v) { set(interval_net_, std::move(v)); }
int64_t GlobalConfig::IntervalAgent() const { return get(interval_agent_); }
void GlobalConfig::SetIntervalAgent(int64_t v) { set(interval_agent_, std::move(v)); }
int64_t GlobalConfig::LogRetention() const { return get(log_retention_); }
void GlobalConfig::SetLogRetention(int64_t v) { set(log_retention_, std::move(v)); }

bool GlobalConfig::operator==(const GlobalConfig& o) const {
  if (this == &o) return true;
  return plugin == o.plugin && heartbeat == o.heartbeat && transfer == o.transfer &&
         interval == o.interval && log == o.log && limit == o.limit &&
         collector == o.collector && http == o.http && package == o.package &&
         resend == o.resend && Ip() == o.Ip() && Zk() == o.Zk() &&
         TransferNs() == o.TransferNs() && TransferInterval() == o.TransferInterval() &&
         IntervalNet() == o.IntervalNet() && IntervalAgent() == o.IntervalAgent() &&
         LogRetention() == o.LogRetention();
}

namespace {

// ---- Parsing ----

std::string TypeName(const Json& v) {
  if (v.is_number_float()) return "number (fraction)";
  if (v.is_number()) return "number";
  return v.type_name();
}

// Thread-compatible: callers must synchronize. Reads typed fields out of JSON objects, keeping
// the first error; once an error is kept every later read is skipped.
class Decoder {
 public:
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The object under `key` of `obj`; a null value (standing for "absent") when the key is
  // missing or null. A value that is not an object fails.
  const Json& Section(const Json& obj, std::string_view key, std::string_view path,
                      std::string_view type) {
    static const Json kAbsent;
    const Json* v = Find(obj, key);
    if (v == nullptr) return kAbsent;
    if (!v->is_object()) {
      Fail(*v, path, type);
      return kAbsent;
    }
    return *v;
  }

  void Text(const Json& obj, std::string_view key, std::string_view path, std::string& out) {
    Read(obj, key, path, out, json::AsString);
  }
  void Int(const Json& obj, std::string_view key, std::string_view path, int64_t& out) {
    Read(obj, key, path, out, json::AsInt64);
  }
  void Int32(const Json& obj, std::string_view key, std::string_view path, int32_t& out) {
    Read(obj, key, path, out, json::AsInt32);
  }
  void Double(const Json& obj, std::string_view key, std::string_view path, double& out) {
    Read(obj, key, path, out, json::AsDouble);
  }
  void Bool(const Json& obj, std::string_view key, std::string_view path, bool& out) {
    Read(obj, key, path, out, json::AsBool);
  }
  void List(const Json& obj, std::string_view key, std::string_view path,
            std::vector<std::string>& out) {
    Read(obj, key, path, out, json::AsStringList);
  }

  // Each element of the array under `key` (which must be an object) handed to `read`, with
  // its path ("collector.processes[0]").
  template <typename Fn>
  void Objects(const Json& obj, std::string_view key, std::string_view path,
               std::string_view type, Fn read) {
    const Json* v = Find(obj, key);
    if (v == nullptr) return;
    if (!v->is_array()) return Fail(*v, path, "[]" + std::string(type));
    for (size_t i = 0; i < v->size() && ok(); ++i) {
      const std::string elem_path = fmt::format("{}[{}]", path, i);
      if (!(*v)[i].is_object()) return Fail((*v)[i], elem_path, type);
      read((*v)[i], elem_path);
    }
  }
  void Uint32List(const Json& obj, std::string_view key, std::string_view path,
                  std::vector<uint32_t>& out) {
    const Json* v = Find(obj, key);
    if (v == nullptr) return;
    if (!v->is_array()) return Fail(*v, path, "[]uint32");
    std::vector<uint32_t> list;
    for (const Json& e : *v) {
      auto n = json::AsUint32(e, path);
      if (!n.ok()) {
        error_ = n.error();
        return;
      }
      list.push_back(n.value());
    }
    out = std::move(list);
  }

  // Keeps `message` as the error unless one is kept already.
  void Reject(std::string message) {
    if (ok()) error_ = std::move(message);
  }
  void Fail(const Json& v, std::string_view path, std::string_view type) {
    if (ok()) {
      error_ = fmt::format("json: cannot unmarshal {} into {} of type {}", TypeName(v), path, type);
    }
  }

 private:
  // The value under `key`, or nullptr when it is absent or null or an error is already kept.
  const Json* Find(const Json& obj, std::string_view key) const {
    if (!ok()) return nullptr;
    const Json* v = json::FindKey(obj, key);
    return (v == nullptr || v->is_null()) ? nullptr : v;
  }

  template <typename T, typename Conv>
  void Read(const Json& obj, std::string_view key, std::string_view path, T& out, Conv conv) {
    const Json* v = Find(obj, key);
    if (v == nullptr) return;
    auto r = conv(*v, path);
    if (!r.ok()) {
      error_ = r.error();
      return;
    }
    out = std::move(r.value());
  }

  std::string error_;
};

void ReadBlackWhite(Decoder& d, const Json& obj, std::string_view key, const std::string& path,
                    BlackWhiteList& out) {
  const Json& s = d.Section(obj, key, path, "BlackWhiteList");
  d.List(s, "whitelist", path + ".whitelist", out.whitelist);
  d.List(s, "blacklist", path + ".blacklist", out.blacklist);
}

void ReadTls(Decoder& d, const Json& section, const std::string& path, TlsConfig& out) {
  const Json& s = d.Section(section, "tls", path, "TlsConfig");
  d.Text(s, "ca", path + ".ca", out.ca);
  d.Text(s, "cert", path + ".cert", out.cert);
  d.Text(s, "key", path + ".key", out.key);
}

Json TlsJson(const TlsConfig& t) { return Json{{"ca", t.ca}, {"cert", t.cert}, {"key", t.key}}; }

void ReadRecord(Decoder& d, const Json& top, GlobalConfig& c) {
  std::string text;
  int64_t number = 0;

  d.Text(top, "ip", "ip", text);
  c.SetIp(std::exchange(text, {}));
  d.Text(top, "zk", "zk", text);
  c.SetZk(std::exchange(text, {}));

  const Json& plugin = d.Section(top, "Plugin", "Plugin", "PluginConfig");
  d.Text(plugin, "dir", "Plugin.dir", c.plugin.dir);
  d.Text(plugin, "wget", "Plugin.wget", c.plugin.wget);

  const Json& hb = d.Section(top, "heartbeat", "heartbeat", "HeartbeatConfig");
  d.Text(hb, "addr", "heartbeat.addr", c.heartbeat.addr);
  d.Text(hb, "ns", "heartbeat.ns", c.heartbeat.ns);
  d.Bool(hb, "enabled", "heartbeat.enabled", c.heartbeat.enabled);
  d.Int(hb, "interval", "heartbeat.interval", c.heartbeat.interval);
  d.Int(hb, "timeout", "heartbeat.timeout", c.heartbeat.timeout);
  d.Int(hb, "alive_interval", "heartbeat.alive_interval", c.heartbeat.alive_interval);
  d.Int(hb, "lists_interval", "heartbeat.lists_interval", c.heartbeat.lists_interval);
  ReadTls(d, hb, "heartbeat.tls", c.heartbeat.tls);

  const Json& tr = d.Section(top, "transfer", "transfer", "TransferConfig");
  d.Text(tr, "addr", "transfer.addr", c.transfer.addr);
  d.Text(tr, "ns", "transfer.ns", text);
  c.SetTransferNs(std::exchange(text, {}));
  d.Text(tr, "gray", "transfer.gray", c.transfer.gray);
  d.Bool(tr, "enabled", "transfer.enabled", c.transfer.enabled);
  d.Int(tr, "interval", "transfer.interval", number);
  c.SetTransferInterval(std::exchange(number, 0));
  d.Int(tr, "timeout", "transfer.timeout", c.transfer.timeout);
  d.Text(tr, "token", "transfer.token", c.transfer.token);
  ReadTls(d, tr, "transfer.tls", c.transfer.tls);

  const Json& iv = d.Section(top, "interval", "interval", "IntervalConfig");
  d.Int(iv, "cpu", "interval.cpu", c.interval.cpu);
  d.Int(iv, "net", "interval.net", number);
  c.SetIntervalNet(std::exchange(number, 0));
  d.Int(iv, "mem", "interval.mem", c.interval.mem);
  d.Int(iv, "load", "interval.load", c.interval.load);
  d.Int(iv, "diskio", "interval.diskio", c.interval.diskio);
  d.Int(iv, "agent", "interval.agent", number);
  c.SetIntervalAgent(std::exchange(number, 0));

  const Json& lg = d.Section(top, "log", "log", "LogConfig");
  d.Text(lg, "logdir", "log.logdir", c.log.logdir);
  d.Text(lg, "logprefix", "log.logprefix", c.log.logprefix);
  d.Text(lg, "logsuffix", "log.logsuffix", c.log.logsuffix);
  d.Int(lg, "logsize", "log.logsize", c.log.logsize);
  d.Int(lg, "logtotalsize", "log.logtotalsize", c.log.logtotalsize);
  d.Text(lg, "loglevel", "log.loglevel", c.log.loglevel);
  d.Int(lg, "logretention", "log.logretention", number);
  c.SetLogRetention(std::exchange(number, 0));

  const Json& lim = d.Section(top, "limit", "limit", "LimitConfig");
  d.Bool(lim, "cpu_disable", "limit.cpu_disable", c.limit.cpu_disable);
  d.Bool(lim, "memory_disable", "limit.memory_disable", c.limit.memory_disable);
  d.Double(lim, "cpu", "limit.cpu", c.limit.cpu);
  d.Int32(lim, "memory", "limit.memory", c.limit.memory);

  const Json& col = d.Section(top, "collector", "collector", "CollectorConfig");
  d.List(col, "ifaceprefix", "collector.ifaceprefix", c.collector.ifaceprefix);
  const Json& ds = d.Section(col, "diskstats", "collector.diskstats", "DiskStatsConfig");
  ReadBlackWhite(d, ds, "deviceName", "collector.diskstats.deviceName",
                 c.collector.diskstats.device_name);
  const Json& fs = d.Section(col, "filesys", "collector.filesys", "FileSysConfig");
  ReadBlackWhite(d, fs, "fileSystem", "collector.filesys.fileSystem",
                 c.collector.filesys.file_system);
  ReadBlackWhite(d, fs, "mountDevice", "collector.filesys.mountDevice",
                 c.collector.filesys.mount_device);
  ReadBlackWhite(d, fs, "mountPoint", "collector.filesys.mountPoint",
                 c.collector.filesys.mount_point);
  d.Objects(col, "processes", "collector.processes", "ProcessWatchConfig",
            [&](const Json& o, const std::string& path) {
              ProcessWatchConfig p;
              d.Text(o, "ProcessName", path + ".ProcessName", p.process_name);
              d.Int32(o, "ProcessType", path + ".ProcessType", p.process_type);
              c.collector.processes.push_back(std::move(p));
            });
  d.Uint32List(col, "ports", "collector.ports", c.collector.ports);
  d.Objects(col, "klogrules", "collector.klogrules", "KlogRuleConfig",
            [&](const Json& o, const std::string& path) {
              KlogRuleConfig r;
              d.Int(o, "Id", path + ".Id", r.id);
              d.Text(o, "Name", path + ".Name", r.name);
              d.Text(o, "Content", path + ".Content", r.content);
              d.Text(o, "ShortName", path + ".ShortName", r.short_name);
              c.collector.klogrules.push_back(std::move(r));
            });
  d.Text(col, "klogfile", "collector.klogfile", c.collector.klogfile);
  d.Text(col, "gather", "collector.gather", c.collector.gather);
  if (d.ok() && !c.collector.gather.empty() && c.collector.gather != "native" &&
      c.collector.gather != "command") {
    d.Reject(fmt::format("collector.gather: \"{}\" is neither \"native\" nor \"command\"",
                         c.collector.gather));
  }

  const Json& http = d.Section(top, "http", "http", "HttpConfig");
  d.Bool(http, "enabled", "http.enabled", c.http.enabled);
  d.Int(http, "listen_port", "http.listen_port", c.http.listen_port);
  d.Bool(http, "admin_loopback_only", "http.admin_loopback_only", c.http.admin_loopback_only);
  d.Int(http, "max_inflight_body_bytes", "http.max_inflight_body_bytes",
        c.http.max_inflight_body_bytes);

  const Json& pkg = d.Section(top, "package", "package", "PackageConfig");
  d.Int(pkg, "size", "package.size", c.package.size);
  d.Int(pkg, "frequency", "package.frequency", c.package.frequency);
  d.Int(pkg, "queuelen", "package.queuelen", c.package.queuelen);

  const Json& rs = d.Section(top, "resend", "resend", "ResenderConfig");
  d.Bool(rs, "enabled", "resend.enabled", c.resend.enabled);
  d.Int(rs, "splittime", "resend.splittime", c.resend.splittime);
  d.Int(rs, "retentiontime", "resend.retentiontime", c.resend.retentiontime);
  d.Text(rs, "datadir", "resend.datadir", c.resend.datadir);
  d.Text(rs, "datadirgray", "resend.datadirgray", c.resend.datadirgray);
  d.Int(rs, "maxbytes", "resend.maxbytes", c.resend.maxbytes);
}

// ---- Writing ----

Json BlackWhiteJson(const BlackWhiteList& l) {
  Json j = Json::object();
  j["whitelist"] = l.whitelist;
  j["blacklist"] = l.blacklist;
  return j;
}

// ---- The process-wide record ----

std::atomic<std::shared_ptr<GlobalConfig>>& Current() {
  static std::atomic<std::shared_ptr<GlobalConfig>> current{std::make_shared<GlobalConfig>()};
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
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
    ::close(fd);
    return too_large;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    if (out.size() > kMaxConfigBytes) {  // grew while read, or not a regular file
      ::close(fd);
      return too_large;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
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

Result<std::shared_ptr<GlobalConfig>> ParseConfig(std::string_view json_text) {
  if (json_text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error{"the file is empty"};
  }
  auto parsed = json::Parse(json_text);
  if (!parsed.ok()) return Error{parsed.error()};
  const Json& top = parsed.value();
  Decoder d;
  if (!top.is_object()) {
    d.Fail(top, "config", "GlobalConfig");
    return Error{d.error()};
  }
  auto config = std::make_shared<GlobalConfig>();
  ReadRecord(d, top, *config);
  if (!d.ok()) return Error{d.error()};
  return config;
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
  if (std::shared_ptr<GlobalConfig> old = Config(); old && config.value()->Ip().empty()) {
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

std::shared_ptr<GlobalConfig> Config() { return Current().load(); }

void PublishConfig(std::shared_ptr<GlobalConfig> config) {
  if (config == nullptr) config = std::make_shared<GlobalConfig>();
  Current().store(std::move(config));
}

std::string ConfigFile() {
  ConfigPath& p = LoadedPath();
  std::lock_guard lock(p.mu);
  return p.path;
}

nlohmann::json ConfigToJson(const GlobalConfig& c, bool mask_secrets) {
  Json j = Json::object();
  j["ip"] = c.Ip();
  j["zk"] = c.Zk();

  Json& plugin = j["Plugin"] = Json::object();
  plugin["dir"] = c.plugin.dir;
  plugin["wget"] = c.plugin.wget;

  Json& hb = j["heartbeat"] = Json::object();
  hb["addr"] = c.heartbeat.addr;
  hb["ns"] = c.heartbeat.ns;
  hb["enabled"] = c.heartbeat.enabled;
  hb["interval"] = c.heartbeat.interval;
  hb["timeout"] = c.heartbeat.timeout;
  hb["alive_interval"] = c.heartbeat.alive_interval;
  hb["lists_interval"] = c.heartbeat.lists_interval;
  hb["tls"] = TlsJson(c.heartbeat.tls);

  Json& tr = j["transfer"] = Json::object();
  tr["addr"] = c.transfer.addr;
  tr["ns"] = c.TransferNs();
  tr["gray"] = c.transfer.gray;
  tr["enabled"] = c.transfer.enabled;
  tr["interval"] = c.TransferInterval();
  tr["timeout"] = c.transfer.timeout;
  const bool mask = mask_secrets && !c.transfer.token.empty();
  tr["token"] = mask ? std::string("****") : c.transfer.token;
  tr["tls"] = TlsJson(c.transfer.tls);

  Json& iv = j["interval"] = Json::object();
  iv["cpu"] = c.interval.cpu;
  iv["net"] = c.IntervalNet();
  iv["mem"] = c.interval.mem;
  iv["load"] = c.interval.load;
  iv["diskio"] = c.interval.diskio;
  iv["agent"] = c.IntervalAgent();

  Json& lg = j["log"] = Json::object();
  lg["logdir"] = c.log.logdir;
  lg["logprefix"] = c.log.logprefix;
  lg["logsuffix"] = c.log.logsuffix;
  lg["logsize"] = c.log.logsize;
  lg["logtotalsize"] = c.log.logtotalsize;
  lg["loglevel"] = c.log.loglevel;
  lg["logretention"] = c.LogRetention();

  Json& lim = j["limit"] = Json::object();
  lim["cpu_disable"] = c.limit.cpu_disable;
  lim["memory_disable"] = c.limit.memory_disable;
  lim["cpu"] = c.limit.cpu;
  lim["memory"] = c.limit.memory;

  Json& col = j["collector"] = Json::object();
  col["ifaceprefix"] = c.collector.ifaceprefix;
  col["diskstats"] = Json::object();
  col["diskstats"]["deviceName"] = BlackWhiteJson(c.collector.diskstats.device_name);
  Json& fs = col["filesys"] = Json::object();
  fs["fileSystem"] = BlackWhiteJson(c.collector.filesys.file_system);
  fs["mountDevice"] = BlackWhiteJson(c.collector.filesys.mount_device);
  fs["mountPoint"] = BlackWhiteJson(c.collector.filesys.mount_point);
  Json& procs = col["processes"] = Json::array();
  for (const ProcessWatchConfig& p : c.collector.processes) {
    procs.push_back({{"ProcessName", p.process_name}, {"ProcessType", p.process_type}});
  }
  col["ports"] = c.collector.ports;
  Json& rules = col["klogrules"] = Json::array();
  for (const KlogRuleConfig& r : c.collector.klogrules) {
    rules.push_back(
        {{"Id", r.id}, {"Name", r.name}, {"Content", r.content}, {"ShortName", r.short_name}});
  }
  col["klogfile"] = c.collector.klogfile;
  col["gather"] = c.collector.gather;

  Json& http = j["http"] = Json::object();
  http["enabled"] = c.http.enabled;
  http["listen_port"] = c.http.listen_port;
  http["admin_loopback_only"] = c.http.admin_loopback_only;
  http["max_inflight_body_bytes"] = c.http.max_inflight_body_bytes;

  Json& pkg = j["package"] = Json::object();
  pkg["size"] = c.package.size;
  pkg["frequency"] = c.package.frequency;
  pkg["queuelen"] = c.package.queuelen;

  Json& rs = j["resend"] = Json::object();
  rs["enabled"] = c.resend.enabled;
  rs["splittime"] = c.resend.splittime;
  rs["retentiontime"] = c.resend.retentiontime;
  rs["datadir"] = c.resend.datadir;
  rs["datadirgray"] = c.resend.datadirgray;
  rs["maxbytes"] = c.resend.maxbytes;
  return j;
}

std::string ConfigToJsonText(const GlobalConfig& config, bool mask_secrets) {
  return json::Write(ConfigToJson(config, mask_secrets));
}

}  // namespace k3::config

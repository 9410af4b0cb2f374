#include "status/status_record.h"

#include <unistd.h>

#include <fmt/format.h>

#include "core/version.h"
#include "delivery/backoff.h"
#include "host/pid_stat.h"
#include "host/self_usage.h"
#include "status/health.h"

namespace k3::status {
namespace {

using json::Json;

// Null keeps a time that never happened apart from the valid second 0.
Json Time(const std::optional<Clock::time_point>& t) {
  return t ? Json(EpochSeconds(*t)) : Json(nullptr);
}

// The service name's ZooKeeper node path in the name table, empty when it is not looked up.
std::string NodePath(const discovery::NameTable& table, const std::string& short_name) {
  for (const auto& e : table) {
    if (e.short_name == short_name) return e.path;
  }
  return "";
}

// Joins three sources by short name: the name table built from the configuration decides which
// services appear, `names` gives their instances, and the lookups add the times and the last
// error.
Json ZooKeeper(const StatusSources& src, const config::AgentConfig& cfg, Clock::time_point now) {
  Json zk = Json::object();
  const std::string conn_str = cfg.Zk();
  zk["connection"] = conn_str;
  // Stays null when the pool has no session for this connection string; JudgeHealth reports that
  // as no session and the page prints "none".
  Json session = nullptr;
  if (std::optional<discovery::ZkSession> s = src.zk_pool.Session(conn_str)) {
    session = Json{{"state", std::string(discovery::ZkStateName(s->state))},
                   {"age_s", EpochSeconds(now) - EpochSeconds(s->opened)}};
  }
  zk["session"] = session;
  const discovery::NameTable table = discovery::BuildNameTable(cfg);
  const std::map<std::string, discovery::NameLookup> lookups = src.name_service.Lookups();
  Json services = Json::object();
  for (const auto& entry : table) {
    Json instances = Json::array();
    // A batch that fails leaves the instance list empty, and its error is not copied; last_error
    // below comes from the lookups alone.
    if (auto batch = src.names.GetNameBatch(entry.short_name); batch.ok()) {
      for (const auto& c : *batch) instances.push_back(fmt::format("{}:{}", c.ip(), c.port()));
    }
    Json svc{{"path", NodePath(table, entry.short_name)},
             {"instances", instances},
             {"last_lookup", nullptr},
             {"last_error", ""},
             {"last_change", nullptr}};
    // A name with no lookup so far keeps its nulls and the empty error, which JudgeHealth does not
    // take for a failing lookup.
    if (auto it = lookups.find(entry.short_name); it != lookups.end()) {
      svc["last_lookup"] = Time(it->second.last_lookup);
      svc["last_error"] = it->second.last_error;
      svc["last_change"] = Time(it->second.last_change);
    }
    services[entry.short_name] = std::move(svc);
  }
  zk["services"] = std::move(services);
  return zk;
}

Json Backoff(const delivery::ServiceBackoff& b, int64_t now) {
  const int64_t start = b.StartSleepTime.load();
  const int64_t length = b.SleepTime.load();
  const bool open = b.InBackoff(now);
  // With start 1000 and length 30 an open window has until 1030. Once it is closed, until is null,
  // while length_s still shows the stored length.
  return Json{{"open", open},
              {"until", open ? Json(start + length) : Json(nullptr)},
              {"length_s", length}};
}

// `configured` is decided by the caller: when it is false, JudgeHealth skips the service and the
// page prints a short row, whatever the summary holds. A percentile without a value becomes null,
// not 0, so it cannot be read as a very fast call.
Json Service(const CallSummary& s, bool configured) {
  Json latency{{"p50", s.p50_ms ? Json(*s.p50_ms) : Json(nullptr)},
               {"p99", s.p99_ms ? Json(*s.p99_ms) : Json(nullptr)}};
  return Json{{"configured", configured},
              {"instance", s.instance},
              {"last_success", Time(s.last_success)},
              {"last_failure", Time(s.last_failure)},
              {"last_error", s.last_error},
              {"consecutive_failures", s.consecutive_failures},
              {"calls_last_minute", s.calls_last_minute},
              {"samples_last_minute", s.samples_last_minute},
              {"latency_ms_last_minute", std::move(latency)}};
}

// The age is held at 0 when the oldest sample is stamped later than `now`, as after a clock set
// back. With no oldest sample it is null, which the page shows as a dash.
Json Resend(const StatusSources& src, const std::string& dir, int64_t cap, int64_t now) {
  const delivery::DirBacklog b = src.resend.backlog().Summary(dir);
  return Json{{"dir", dir},
              {"files", b.files},
              {"samples", b.samples},
              {"bytes", b.bytes},
              {"oldest_age_s", b.oldest ? Json(std::max<int64_t>(now - *b.oldest, 0)) : Json(nullptr)},
              {"reader", b.reader},
              {"cap_bytes", cap}};
}

Json Collectors(const StatusSources& src) {
  Json groups = Json::array();
  for (const collect::GroupStatus& g : src.scheduler.Groups()) {
    groups.push_back(Json{{"name", g.name},
                          {"period_s", g.period_seconds},
                          {"last_run", Time(g.last_run)},
                          {"last_duration_ms", g.last_duration_ms},
                          {"last_samples", g.last_samples},
                          {"failures", g.failures},
                          {"last_error", g.last_error}});
  }
  return groups;
}

// A failed read puts an error member in place of the numbers, so the rest of the record is still
// built.
Json Process(const StatusSources& src) {
  auto usage = host::ReadSelfUsage(src.fs, sysconf(_SC_PAGESIZE), host::ClockTicksPerSecond());
  if (!usage.ok()) return Json{{"error", usage.error()}};
  return Json{{"cpu_seconds", usage->cpu_seconds},
              {"rss_bytes", usage->rss_bytes},
              {"threads", usage->threads},
              {"open_fds", usage->open_fds}};
}

// Asks for ten minutes; the page charts these values and makes one table row for each.
Json PerMinute(const EventWindow& w, Clock::time_point now) {
  return Json(w.PerMinute(now, 10));
}

}  // namespace

json::Json BuildStatus(const StatusSources& src) {
  const Clock::time_point now_tp = src.clock.Now();
  const int64_t now = EpochSeconds(now_tp);
  const std::shared_ptr<config::AgentConfig> cfg_ptr = src.config();
  const config::AgentConfig& cfg = *cfg_ptr;

  Json r = Json::object();
  r["version"] = kVersion;
  r["now"] = now;
  r["started"] = EpochSeconds(src.started);
  r["uptime_s"] = std::max<int64_t>(now - EpochSeconds(src.started), 0);
  r["config_file"] = src.config_file;
  r["local_ip"] = cfg.Ip();
  r["zookeeper"] = ZooKeeper(src, cfg, now_tp);

  const delivery::Backoff& backoff = src.receive.backoff();
  Json transfer = Service(src.transfer.transfer_calls().Summary(), true);
  transfer["backoff"] = Backoff(backoff.Transfer, now);
  Json gray = Service(src.transfer.gray_calls().Summary(), !cfg.transfer.gray.empty());
  gray["backoff"] = Backoff(backoff.Gray, now);
  Json heartbeat = Service(src.hbs.calls().Summary(), !cfg.heartbeat.ns.empty());
  heartbeat["backoff"] = Json{{"open", false}, {"until", nullptr}, {"length_s", 0}};
  r["services"] = Json{{"transfer", std::move(transfer)},
                       {"gray", std::move(gray)},
                       {"heartbeat", std::move(heartbeat)}};

  const delivery::ReceiveData::Throughput& tp = src.receive.throughput();
  const auto minute = std::chrono::seconds(60);
  r["queue"] = Json{{"depth", src.receive.QueueSize()},
                    {"capacity", src.receive.QueueCapacity()},
                    {"batches_sent_last_minute", tp.batches_sent.Sum(now_tp, minute)},
                    {"batches_stored_last_minute", tp.batches_stored.Sum(now_tp, minute)}};

  int64_t cap = cfg.resend.maxbytes;
  if (cap < 0) cap = config::kDefaultResendMaxBytes;
  Json resend{{"transfer", Resend(src, delivery::ResendDataDir(cfg), cap, now)}};
  if (!cfg.transfer.gray.empty()) {
    resend["gray"] = Resend(src, delivery::ResendDataDirGray(cfg), cap, now);
  }
  r["resend"] = std::move(resend);

  r["collectors"] = Collectors(src);
  const collect::KernelLogState klog = src.klog.State();
  Json kernel_log{{"file", klog.file},
                  {"following", klog.following},
                  {"line", klog.line},
                  {"source", klog.source},
                  {"lines_read", klog.lines_read},
                  {"kernel_lines", klog.kernel_lines},
                  {"unrecognised", klog.unrecognised}};
  if (!klog.problem.empty()) kernel_log["problem"] = klog.problem;
  r["kernel_log"] = std::move(kernel_log);
  r["process"] = Process(src);
  r["per_minute"] = Json{{"produced", PerMinute(src.scheduler.produced(), now_tp)},
                         {"delivered", PerMinute(tp.samples_delivered, now_tp)},
                         {"stored", PerMinute(tp.samples_stored, now_tp)}};

  const Health health = JudgeHealth(r);
  r["health"] = Json{{"state", health.state}, {"reasons", health.reasons}};
  return r;
}

}  // namespace k3::status

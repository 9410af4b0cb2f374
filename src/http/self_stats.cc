/*
 * Builds the agent's statistics answer from scratch on each request. MakeStatsHandler captures the
 * sources and calls StatsSnapshot, which loads counters one by one, copies the plugin maps under
 * their locks, asks both connection pools for their state and reads the process facts through the
 * host helpers. No lock spans the whole pass, so figures that change meanwhile may come from
 * slightly different moments. Key and FillConnGroup shape the labelled names, and LocalRfc3339
 * formats the start time.
 */
#include "http/self_stats.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "host/self_usage.h"
#include "log/logger.h"

namespace k3::http {
namespace {

using json::Json;

// The suffix goes in as an argument and not as part of the format string, so its own braces are
// copied literally instead of being parsed as a placeholder.
std::string Key(std::string_view dotted) { return fmt::format("{}{}", dotted, kStatsSuffix); }

// Starts from an explicit object, so an empty map still gives an object with no members.
Json MapObject(const std::map<std::string, int64_t>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

Json ListMapObject(const std::map<std::string, std::vector<std::string>>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// The pool name becomes part of each key: "hbs" gives "kestrel3.create.grpc.hbs.connections" plus
// the suffix. The creation count is passed in because it comes from the agent's own counters,
// while the other two values are asked of the pool.
void FillConnGroup(Json& group, std::string_view pool_name, int64_t created,
                   const discovery::GrpcCache& pool) {
  group[Key(fmt::format("kestrel3.create.grpc.{}.connections", pool_name))] = created;
  group[Key(fmt::format("kestrel3.current.grpc.{}.connections.num", pool_name))] =
      MapObject(pool.GetConnNums());
  group[Key(fmt::format("kestrel3.current.grpc.{}.connections.time", pool_name))] =
      ListMapObject(pool.GetConnInfo());
}

}  // namespace

// The returned copy is made before the lock is released, so the caller can walk it without holding
// anything. The shared lock lets several snapshots read at once.
std::map<std::string, int64_t> PluginStats::GetCurrentLatencyMap() const {
  std::shared_lock lock(latency_mu_);
  return PluginLatencyMap;
}

std::map<std::string, int64_t> PluginStats::MaxLatencyMap() const {
  std::shared_lock lock(max_latency_mu_);
  return PluginMaxLatencyMap;
}

// These values are published as the plugin group's "failed.num" entry.
std::map<std::string, int64_t> PluginStats::GetFailedNumMap() const {
  std::shared_lock lock(failed_mu_);
  return PluginFailedLatencyMap;
}

// Works in whole seconds; a time that cannot be broken down into local fields gives an empty
// string.
std::string LocalRfc3339(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  if (::localtime_r(&secs, &tm) == nullptr) return "";
  char buf[40];
  size_t n = ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  // Any zone whose offset is zero at that moment gets "Z", not just UTC itself.
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first, since dividing a negative offset would put a minus into both
  // parts. For -12600 seconds: 12600 / 3600 is 3, the remaining 1800 / 60 is 30, giving "-03:30".
  off = std::labs(off);
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off % 3600 / 60);
}

json::Json StatsSnapshot(const StatsSources& src) {
  const SelfStatCounters& self = src.self;
  const collect::CollectStats& collect = src.collect;
  const delivery::DeliveryStats& delivery = src.delivery;
  const PluginStats& plugins = src.plugins;
  const PushCounters& push = src.push;
  Clock& clock = src.clock;

  Json snap = Json::object();

  // Each group is filled through its reference before the next group is added to the snapshot, so
  // no reference has to outlive a later insertion. Keep that order when adding groups.
  Json& transfer_conn = snap["transferconninfo"] = Json::object();
  FillConnGroup(transfer_conn, "transfer", self.TransferCreateGrpcConnections.load(),
                src.transfer_pool);

  Json& hbs_conn = snap["hbsconninfo"] = Json::object();
  FillConnGroup(hbs_conn, "hbs", self.HbsCreateGrpcConnections.load(),
                src.hbs_pool);

  Json& buildin = snap["buildin"] = Json::object();
  buildin[Key("kestrel3.collect.build.in.data")] = collect.BuiltInSampleCount.load();
  buildin[Key("kestrel3.collect.build.current.latency")] = collect.BuiltInCurrentLatency.load();
  buildin[Key("kestrel3.collect.build.max.latency")] = collect.BuiltInMaxLatency.load();

  Json& plugin = snap["plugin"] = Json::object();
  plugin[Key("kestrel3.collect.plugin.current.latency")] =
      MapObject(plugins.GetCurrentLatencyMap());
  plugin[Key("kestrel3.collect.plugin.max.latency")] = MapObject(plugins.MaxLatencyMap());
  plugin[Key("kestrel3.collect.plugin.failed.num")] = MapObject(plugins.GetFailedNumMap());

  Json& data = snap["data"] = Json::object();
  // Loaded once into locals so that the total and the failed figure below rest on the same
  // numbers. With 100 built-in samples, 0 from plugins and 130 successes, the total is 100 and the
  // failed figure is |100 - 130| = 30.
  const int64_t built_in = collect.BuiltInSampleCount.load();
  const int64_t plugin_num = plugins.PluginSampleCount.load();
  const int64_t success = delivery.TransferSuccessNum.load();
  data[Key("kestrel3.collect.total.data")] = built_in + plugin_num;
  data[Key("kestrel3.collect.success.data")] = success;
  // Pushes through /api/update are counted as accepted but not as collected, so the
  // difference can go either way; the absolute value is what is reported.
  data[Key("kestrel3.collect.failed.data")] =
      std::abs(static_cast<double>(built_in + plugin_num - success));
  data[Key("kestrel3.collect.plugin.data")] = plugins.PluginSampleCount.load();
  data[Key("kestrel3.retry.request")] = delivery.TransferRetryNum.load();
  data[Key("kestrel3.gray.retry.request")] = delivery.TransferGrayRetryNum.load();
  data[Key("kestrel3.fill.point.unmarshall.failed.nums")] = delivery.UnmarshalFailedNum.load();
  data[Key("kestrel3.fill.point.dropped.nums")] = delivery.ResendDroppedNum.load();

  // Draws on two owners: the failed request counts come from the push counters, the remaining
  // figures from the delivery counters.
  Json& third = snap["thirdpart"] = Json::object();
  third[Key("kestrel3.thirdpart.success.data")] = delivery.ThirdPartSuccessNum.load();
  third[Key("kestrel3.thirdpart.failed.req")] = push.ThirdPartFailedNum.load();
  third[Key("kestrel3.thirdpart.invalid.points")] = delivery.ThirdPartInvalidPoints.load();
  third[Key("kestrel3.thirdpart.transfer.current.latency")] =
      delivery.ThirdPartCurrentLatency.load();
  third[Key("kestrel3.thirdpart.transfer.max.latency")] = delivery.ThirdPartMaxLatency.load();
  third[Key("kestrel3.thirdpart.gray.success.data")] = delivery.ThirdPartGraySuccessNum.load();
  third[Key("kestrel3.thirdpart.gray.transfer.current.latency")] =
      delivery.ThirdPartGrayCurrentLatency.load();
  third[Key("kestrel3.thirdpart.gray.transfer.max.latency")] =
      delivery.ThirdPartGrayMaxLatency.load();
  third[Key("kestrel3.thirdpart.gray.failed.req")] = push.ThirdPartGrayFailedNum.load();
  third[Key("kestrel3.thirdpart.gray.invalid.points")] = delivery.ThirdPartGrayInvalidPoints.load();

  Json& transfer = snap["transfer"] = Json::object();
  transfer[Key("kestrel3.collect.transfer.current.latency")] =
      delivery.TransferCurrentLatency.load();
  transfer[Key("kestrel3.collect.transfer.max.latency")] = delivery.TransferMaxLatency.load();

  Json& proc = snap["proc"] = Json::object();
  proc[Key("kestrel3.collect.LastUploadTime")] = collect.LastUploadTime.load();
  // Each process fact is read on its own. A failed read is logged and its key left out, so a
  // reader must expect missing keys here, while the other facts are still reported.
  if (Result<uint32_t> mem = k3::host::ReadSelfRssMiB(src.fs, src.page_size); mem.ok()) {
    proc[Key("kestrel3.collect.memUsage(m)")] = *mem;
  } else {
    log::ERRORF("[http][setStatsuntime] get memory usage failed:{}", mem.error());
  }
  if (Result<double> cpu = k3::host::ReadSelfCpuPercent(src.fs, clock); cpu.ok()) {
    proc[Key("kestrel3.collect.cpuPercent")] = *cpu;
  } else {
    log::ERRORF("[http][setStatsuntime] get cpu percent failed:{}", cpu.error());
  }
  if (Result<int64_t> threads = k3::host::CountSelfThreads(src.fs); threads.ok()) {
    proc[Key(kThreadsKey)] = *threads;
  } else {
    log::ERRORF("[http][setStatsuntime] get thread count failed:{}", threads.error());
  }
  // The start time is published as text, unlike the numeric facts above.
  if (auto created = k3::host::ReadSelfStartTime(src.fs); created.ok()) {
    proc[Key("kestrel3.collect.startTime")] = LocalRfc3339(*created);
  } else {
    log::ERRORF("[http][setStatsuntime] get create time failed:{}", created.error());
  }

  return snap;
}

// The handler owns its copy of the struct, but the reference members still point at the caller's
// objects, which must outlive the handler. The request is ignored, so query parameters change
// nothing, and the status is 200 even when some process facts could not be read.
Handler MakeStatsHandler(StatsSources sources) {
  return [sources = std::move(sources)](const Request&) {
    return Response::Json(200, json::Write(StatsSnapshot(sources)));
  };
}

}  // namespace k3::http

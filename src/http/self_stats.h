#pragma once

// The agent's self statistics: GET /api/stats gathers the agent's counters kept by the
// collection, delivery, discovery and push code, the contents of the two connection pools and
// a few facts about the agent process itself (memory, CPU, tasks, start time) into one
// snapshot. Every key carries the same label suffix so the snapshot reads like a set of
// gauges of the agent module.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

#include "base/result.h"
#include "collect/collect_stats.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/self_stats.h"
#include "delivery/delivery_stats.h"
#include "discovery/grpc_cache.h"
#include "host/host_fs.h"
#include "http/http_types.h"
#include "http/push_counters.h"

namespace k3::http {

// Appended to every dotted key of the snapshot.
inline constexpr char kStatsSuffix[] = "{module=agent,type=gauge,interface=Update,protocol=grpc}";
// The proc group's key for the number of tasks (threads) of the agent process.
inline constexpr char kThreadsKey[] = "kestrel3.collect.threads";

// Per-plugin statistics. The agent runs no plugins, so the maps stay empty and the counter
// stays 0; they are kept so the snapshot has the same shape as on agents that do.
// Thread-safe: each map is guarded by its own lock, the counter is atomic.
class PluginStats {
 public:
  // Copies of the maps, each taken under its read lock.
  std::map<std::string, int64_t> GetCurrentLatencyMap() const;
  std::map<std::string, int64_t> MaxLatencyMap() const;
  std::map<std::string, int64_t> GetFailedNumMap() const;

  // Samples produced by plugins.
  std::atomic<int64_t> PluginSampleCount{0};

 private:
  mutable std::shared_mutex latency_mu_;
  std::map<std::string, int64_t> PluginLatencyMap;  // guarded by latency_mu_
  mutable std::shared_mutex max_latency_mu_;
  std::map<std::string, int64_t> PluginMaxLatencyMap;  // guarded by max_latency_mu_
  mutable std::shared_mutex failed_mu_;
  std::map<std::string, int64_t> PluginFailedLatencyMap;  // guarded by failed_mu_
};

// Where a snapshot reads from. The counters and pools are required: the agent's, built by the
// start sequence, or a test's own. The referenced objects must outlive every snapshot built
// from them.
struct StatsSources {
  const collect::CollectStats& collect;
  const delivery::DeliveryStats& delivery;
  const PluginStats& plugins;
  const PushCounters& push;
  const discovery::GrpcCache& transfer_pool;
  const discovery::GrpcCache& hbs_pool;
  const SelfStatCounters& self;                         // the pools' creation counters
  Clock& clock;                                         // the snapshot's time and uptime
  host::HostFs fs{"/"};                                 // the process table
  int64_t page_size = 0;                                // bytes; 0: the system's page size
};

// RFC 3339 text of `t` in the local zone ("2024-05-01T10:00:00+08:00"; "Z" for UTC).
std::string LocalRfc3339(std::chrono::system_clock::time_point t);

// Builds a new snapshot (eight groups of suffixed keys) from `sources` and returns it. Each
// request builds its own, so no request sees a snapshot another one is still filling.
json::Json StatsSnapshot(const StatsSources& sources);

// GET /api/stats: a new snapshot from `sources` as a JSON object, status 200.
Handler MakeStatsHandler(StatsSources sources);

}  // namespace k3::http

/*
 * Builds zeroed counters and renders them as JSON. Seeding the maps from kMethods makes methods
 * that were never called show up as 0, and assigning a fresh SinkStats resets the counters without
 * losing those entries.
 */
#include "sink/sink_stats.h"

namespace k3::sink {

SinkStats::SinkStats() {
  for (const char* m : kMethods) {
    calls[m] = 0;
    refused[m] = 0;
  }
}

// Reads `s` without locking, so pass a copy such as the one SinkService::Stats returns.
json::Json StatsJson(const SinkStats& s) {
  json::Json calls = json::Json::object();
  for (const auto& [m, n] : s.calls) calls[m] = n;
  json::Json refused = json::Json::object();
  for (const auto& [m, n] : s.refused) refused[m] = n;
  return json::Json{{"batches", s.batches},
                    {"samples", s.samples},
                    {"calls", std::move(calls)},
                    {"refused", std::move(refused)},
                    {"heartbeats", s.heartbeats},
                    {"lastHeartbeatCount", s.last_heartbeat_count},
                    {"lastHeartbeatIp", s.last_heartbeat_ip},
                    {"versionReports", s.version_reports},
                    {"lastVersion", s.last_version}};
}

}  // namespace k3::sink

#pragma once

// What the sink has received so far.

#include <cstdint>
#include <map>
#include <string>

#include "core/json.h"

namespace k3::sink {

// Method names as counted in `calls` and `refused`.
inline constexpr const char* kMethods[] = {"Update",        "StringUpdate",  "HeartbeatAlive",
                                           "ReportVersion", "KernelLogConf", "MonitorItems"};

// Thread-compatible: callers must synchronize.
struct SinkStats {
  int64_t batches = 0;                     // accepted Update and StringUpdate batches
  int64_t samples = 0;                     // samples in those batches
  std::map<std::string, int64_t> calls;    // method -> every call received
  std::map<std::string, int64_t> refused;  // method -> calls answered with an error status
  int64_t heartbeats = 0;                  // accepted HeartbeatAlive calls
  int64_t last_heartbeat_count = 0;        // Count of the latest accepted HeartbeatAlive
  std::string last_heartbeat_ip;
  int64_t version_reports = 0;  // accepted ReportVersion calls
  std::string last_version;

  SinkStats();  // every method present in calls and refused, at 0
};

// {"batches", "samples", "calls": {method: n}, "refused": {method: n}, "heartbeats",
//  "lastHeartbeatCount", "lastHeartbeatIp", "versionReports", "lastVersion"}
json::Json StatsJson(const SinkStats& s);

}  // namespace k3::sink

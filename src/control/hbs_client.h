#pragma once

// The heartbeat-service client: the four HeartBeater calls the agent makes.
//
// Every call takes a connection from the heartbeat pool (whose hash ring keeps one agent on
// one heartbeat-service instance while the set of instances holds), sends one request with a
// new session identifier under the configured deadline (heartbeat.timeout, whole seconds, read
// at call time; 0 or less fails at once with a deadline error), logs the request and the
// outcome, gives the connection back and returns the answer as received. Nothing is retried
// here: the loops and the bare-metal routes decide what follows a failure.

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "core/call_record.h"
#include "core/clock.h"
#include "core/config.h"
#include "discovery/grpc_cache.h"
#include "kestrel3.pb.h"

namespace k3::control {

// Thread-safe: holds references to thread-safe collaborators (the pool, the creation counter
// cells, the clock) and the call record, which guards itself; the loops and the HTTP handlers
// may call at the same time.
class HbsClient {
 public:
  // `meter` is bumped once for every call whose connection the pool created for it.
  HbsClient(discovery::GrpcCache& pool, config::ConfigSource config, discovery::CreationMeter meter,
            Clock& clock);
  HbsClient(const HbsClient&) = delete;
  HbsClient& operator=(const HbsClient&) = delete;

  // Liveness signal number `count` on behalf of the host `ip`.
  Result<kestrel3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count, const std::string& ip);

  // Reports the version text of the host `ip`; the answer carries nothing the agent uses.
  Status ReportVersion(const std::string& ip, const std::string& version);

  // The kernel-log keyword rules for the host `ip`.
  Result<kestrel3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip);

  // The monitor items, processes and ports for the host `ip`.
  Result<kestrel3::MonitorItemsResponse> MinePlugins(const std::string& ip);

  // The outcomes of the four calls, for the status route.
  const CallRecord& calls() const { return calls_; }

 private:
  // Takes a connection for the call logged under `tag` and counts it when it was created; a
  // failure is noted in calls_ for the call started at `started`.
  Result<discovery::TakenConn> takeConn(const char* tag, Clock::time_point started);
  // heartbeat.timeout of the current configuration record (0 when there is none).
  int64_t timeoutSeconds() const;
  int64_t nowSeconds() const;

  discovery::GrpcCache& pool_;
  const config::ConfigSource config_;
  const discovery::CreationMeter meter_;
  Clock& clock_;
  CallRecord calls_;
};

}  // namespace k3::control

#pragma once

// The bare-metal listener's routes: a companion system on the host's private network learns
// the agent's address, pushes its samples and relays heartbeat-service calls through the
// agent, under the agent's address with a suffix.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/config.h"
#include "delivery/transfer_client.h"
#include "http/http_types.h"
#include "http/push_counters.h"
#include "kestrel3.pb.h"

namespace k3::http {

// Suffixes of the companion's names: uploaded batches, heartbeat-service calls; the
// kernel-log call always names this fixed host.
inline constexpr char kMiniHostSuffix[] = "-minihost";
inline constexpr char kMiniSuffix[] = "-mini";
inline constexpr char kMiniHostName[] = "minihost";

// A pushed batch to the transfer service (ThirdPartUpload of the transfer client).
using ThirdPartUploadFn =
    std::function<delivery::UploadResult(kestrel3::TransferRequest& req, int attempt)>;
// Heartbeat-service calls made in the companion's name.
using HeartbeatAliveFn =
    std::function<Result<kestrel3::HeartbeatAliveResponse>(int64_t count, const std::string& ip)>;
using MinePluginsFn = std::function<Result<kestrel3::MonitorItemsResponse>(const std::string& ip)>;
using KernelLogKeywordsFn =
    std::function<Result<kestrel3::KernelLogConfResponse>(const std::string& host)>;

// Thread-safe once built: only read by the handlers. Every function must be thread-safe.
struct BareMetalDeps {
  config::ConfigSource config;  // required: `ip` is read at request time
  ThirdPartUploadFn third_part_upload{};
  HeartbeatAliveFn heartbeat_alive{};
  MinePluginsFn mine_plugins{};
  KernelLogKeywordsFn kernel_log_keywords{};
  PushCounters& counters;  // required: the pushed batches' outcome counters
};

// GET /host: the configured ip as a JSON string.
Response Host4MiniHost(const Request& req, const BareMetalDeps& deps);
// POST /upload: validates (metric, endpoint, timestamp only) and forwards under ip-minihost.
Response Upload4MiniHost(const Request& req, const BareMetalDeps& deps);
// POST /heartbeat: relays the companion's liveness count under ip-mini.
Response Heartbeat4MiniHost(const Request& req, const BareMetalDeps& deps);
// POST /process: the monitored ports and processes of ip-mini.
Response ProcessCollectTask4MiniHost(const Request& req, const BareMetalDeps& deps);
// POST /klog: the kernel-log keyword configuration for companions.
Response KLogConfMiniHost(const Request& req, const BareMetalDeps& deps);

// The five routes of the bare-metal listener over `deps` (copied into the handlers).
std::vector<Route> BareMetalRoutes(BareMetalDeps deps);

}  // namespace k3::http

#pragma once

// The host facts that can come either from programs (`ss`, `top`, `ls`, `grep`, `du`) or
// straight from the kernel, switched by `collector.gather` at every pass: TCP connection
// states and the watched ports. The
// samples, tags, gauges and success log lines are the same both ways; a gathering that fails or
// times out gives no sample either way (never a made-up 0).

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "collect/collector.h"
#include "collect/collectors/command_collectors.h"
#include "collect/monitor_lists.h"
#include "core/clock.h"
#include "core/config.h"
#include "host/command_runner.h"
#include "host/host_fs.h"
#include "host/socket_table.h"

namespace k3::collect {

// The three TCP states counted, from a table of sockets (other states are ignored).
SocketStatCounts CountTcpStates(const std::vector<host::SocketRecord>& sockets);
// The states asked of the kernel for them.
inline constexpr uint32_t kCountedTcpStates = host::StateBit(host::kTcpEstablished) |
                                              host::StateBit(host::kTcpTimeWait) |
                                              host::StateBit(host::kTcpCloseWait);

// Sockets per local port, for the ports asked (a port above 65535 has none).
std::map<uint32_t, uint64_t> CountPorts(const std::vector<host::SocketRecord>& sockets,
                                        const std::vector<uint32_t>& ports);

// The rest of what a HostGathering reads besides the monitored lists; unset members take the
// defaults noted.
struct GatheringDeps {
  host::HostFs fs{"/"};
  config::ConfigSource config;          // empty: config::Config
  host::ShellRunner run;                // empty: RunShell
  bool netlink = true;                  // false: only the /proc/net tables
};

// Thread-safe: immutable apart from the socket table, which is thread-safe.
class HostGathering {
 public:
  // `lists`: the monitored lists (the ports to check).
  explicit HostGathering(const MonitorLists& lists, GatheringDeps deps = {});

  CollectResult SocketStatSummaryMetrics();
  CollectResult PortMetrics();

  bool Native() const;

 private:
  Result<SocketStatCounts> nativeTcpStates();

  const config::ConfigSource config_;
  const host::ShellRunner run_;
  const MonitorLists& lists_;
  host::SocketTable sockets_;
};

}  // namespace k3::collect

#pragma once

// TCP connection states: how many of the host's TCP sockets are established, in TIME-WAIT and
// in CLOSE-WAIT, from an `ss` pipeline or from the kernel's socket tables, as `collector.gather`
// says at every pass. The samples and gauges are the same both ways; a gathering that fails or
// times out gives no sample either way (never a made-up 0).

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "collect/collector.h"
#include "collect/host_gauges.h"
#include "core/config.h"
#include "host/command_runner.h"
#include "host/socket_table.h"

namespace k3::collect {

struct SocketStatCounts {
  uint64_t established = 0;  // "ESTAB"
  uint64_t time_wait = 0;    // "TIME-WAIT"
  uint64_t close_wait = 0;   // "CLOSE-WAIT"
};

// ---- The command way ----

// Prints one line per TCP state: the state name, a blank and the number of sockets in it.
inline constexpr char kSocketStatCmd[] =
    "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'";

// Reads the output of kSocketStatCmd. A line starting with one of the three state names sets
// that count to its second field; a second field that is missing or not a number counts 0.
// Other lines are ignored, so states absent from the output stay 0.
SocketStatCounts ParseSocketStatSummary(std::string_view text);

// Runs kSocketStatCmd (3 s). Fails (logged) when the command fails or times out.
Result<SocketStatCounts> SocketStatSummary(const host::ShellRunner& run);

// Samples "sys.host.tcp.establish.count", "sys.host.tcp.timewait.count",
// "sys.host.tcp.closewait.count"; sets the connection-count gauge per state. No list on
// failure.
CollectResult SocketStatSummaryMetrics(const host::ShellRunner& run, HostGaugeSet& gauges);
// The same from counts gathered any way; logs a failure and gives no list.
CollectResult SocketStatSamples(const Result<SocketStatCounts>& counts, HostGaugeSet& gauges);

// ---- Read from the kernel ----

// The three TCP states counted, from a table of sockets (other states are ignored).
SocketStatCounts CountTcpStates(const std::vector<host::SocketRecord>& sockets);
// The states asked of the kernel for them.
inline constexpr uint32_t kCountedTcpStates = host::StateBit(host::kTcpEstablished) |
                                              host::StateBit(host::kTcpTimeWait) |
                                              host::StateBit(host::kTcpCloseWait);

// ---- The collector ----

// Thread-safe: the socket table is thread-safe, the rest is immutable.
class TcpStates {
 public:
  // `sockets` (which must outlive this) is the host's socket table; `config` gives the
  // gathering way; `run` runs the command way; `gauges` (which must outlive this) are set.
  TcpStates(host::SocketTable& sockets, config::ConfigSource config, host::ShellRunner run,
            HostGaugeSet& gauges);

  // Collector: the three samples, gathered the configured way.
  CollectResult SocketStatSummaryMetrics();

 private:
  Result<SocketStatCounts> fromKernel();

  host::SocketTable& sockets_;
  const config::ConfigSource config_;
  const host::ShellRunner run_;
  HostGaugeSet& gauges_;
};

}  // namespace k3::collect

#pragma once

// Collectors that learn host facts from short shell pipelines: TCP connection states (ss) and
// whether watched ports have sockets (ss). Each takes the runner it uses, so tests can feed canned command output;
// the parsing of each command's output is a pure function.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "collect/collector.h"
#include "collect/monitor_lists.h"
#include "core/config.h"
#include "host/command_runner.h"

namespace k3::collect {

// ---- TCP connection states ----

// Prints one line per TCP state: the state name, a blank and the number of sockets in it.
inline constexpr char kSocketStatCmd[] =
    "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'";

struct SocketStatCounts {
  uint64_t established = 0;  // "ESTAB"
  uint64_t time_wait = 0;    // "TIME-WAIT"
  uint64_t close_wait = 0;   // "CLOSE-WAIT"
};

// Reads the output of kSocketStatCmd. A line starting with one of the three state names sets
// that count to its second field; a second field that is missing or not a number counts 0.
// Other lines are ignored, so states absent from the output stay 0.
SocketStatCounts ParseSocketStatSummary(std::string_view text);

// Runs kSocketStatCmd (3 s). Fails (logged) when the command fails or times out.
Result<SocketStatCounts> SocketStatSummary(const host::ShellRunner& run = host::RunShell);

// Samples "sys.host.tcp.establish.count", "sys.host.tcp.timewait.count",
// "sys.host.tcp.closewait.count"; sets the connection-count gauge per state. No list on
// failure.
CollectResult SocketStatSummaryMetrics(const host::ShellRunner& run = host::RunShell);
// The same from counts gathered any way; logs a failure and gives no list.
CollectResult SocketStatSamples(const Result<SocketStatCounts>& counts);

// ---- Port check ----

// One sample "sys.host.port.alive" (1 when any socket's local address ends in ":PORT", else 0,
// tag "port=PORT") per port of `lists`, in order; sets the port gauge to the socket count. A
// failing or timed-out command ends the pass with the samples gathered so far; output that is
// not a count costs that port its sample. No ports: an empty list.
CollectResult PortMetrics(const MonitorLists& lists = GlobalMonitorLists(),
                          const host::ShellRunner& run = host::RunShell);
// Appends the sample of one port and sets its gauge to the socket count.
void AddPortSample(uint32_t port, uint64_t sockets, Samples& out);

}  // namespace k3::collect

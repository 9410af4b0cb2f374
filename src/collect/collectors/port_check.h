#pragma once

// The port check: whether each watched port has sockets, one sample "sys.host.port.alive" per
// port (1 when any socket's local port is PORT, else 0, tag "port=PORT") with the port gauge
// set to the socket count. Gathered by one `ss` pipeline per port or from one reading of the
// kernel's TCP and UDP socket tables, as `collector.gather` says at every pass. A gathering
// that fails says nothing about the port: not "down", just unknown.

#include <cstdint>
#include <map>
#include <vector>

#include "collect/collector.h"
#include "collect/host_gauges.h"
#include "collect/monitor_lists.h"
#include "core/config.h"
#include "host/command_runner.h"
#include "host/socket_table.h"

namespace k3::collect {

// ---- The command way ----

// One sample per port of `lists`, in order. A failing or timed-out command ends the pass with
// the samples gathered so far; output that is not a count costs that port its sample. No
// ports: an empty list.
CollectResult PortMetrics(const MonitorLists& lists, const host::ShellRunner& run,
                          HostGaugeSet& gauges);

// Appends the sample of one port and sets its gauge to the socket count.
void AddPortSample(uint32_t port, uint64_t sockets, HostGaugeSet& gauges, Samples& out);

// ---- Read from the kernel ----

// Sockets per local port, for the ports asked (a port above 65535 has none).
std::map<uint32_t, uint64_t> CountPorts(const std::vector<host::SocketRecord>& sockets,
                                        const std::vector<uint32_t>& ports);

// ---- The collector ----

// Thread-safe: the socket table and the lists are thread-safe, the rest is immutable.
class PortCheck {
 public:
  // `sockets` and `lists` (which must outlive this) are the host's socket table and the
  // watched lists; `config` gives the gathering way; `run` runs the command way; `gauges`
  // (which must outlive this) are set.
  PortCheck(host::SocketTable& sockets, const MonitorLists& lists, config::ConfigSource config,
            host::ShellRunner run, HostGaugeSet& gauges);

  // Collector: the samples of the watched ports, gathered the configured way. Read from the
  // kernel, a failed reading gives no list.
  CollectResult PortMetrics();

 private:
  host::SocketTable& sockets_;
  const MonitorLists& lists_;
  const config::ConfigSource config_;
  const host::ShellRunner run_;
  HostGaugeSet& gauges_;
};

}  // namespace k3::collect

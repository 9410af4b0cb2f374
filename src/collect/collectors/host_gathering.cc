/*
 * Produces TCP state samples and per-port socket counts, either from the socket tables or through
 * the shell pipelines. Both metrics methods choose the way anew on each call by asking the
 * configuration source. On the native way, records from `sockets_` are tallied by the counting
 * functions and then turned into samples.
 */
#include "collect/collectors/host_gathering.h"

#include "collect/host_gauges.h"
#include "log/logger.h"

namespace k3::collect {

SocketStatCounts CountTcpStates(const std::vector<host::SocketRecord>& sockets) {
  SocketStatCounts c;
  for (const host::SocketRecord& s : sockets) {
    if (s.state == host::kTcpEstablished) ++c.established;
    if (s.state == host::kTcpTimeWait) ++c.time_wait;
    if (s.state == host::kTcpCloseWait) ++c.close_wait;
  }
  return c;
}

std::map<uint32_t, uint64_t> CountPorts(const std::vector<host::SocketRecord>& sockets,
                                        const std::vector<uint32_t>& ports) {
  // One slot per 16-bit port lets a single pass count all sockets, however many ports are asked
  // for. The index is unchecked, so local_port must be below 65536.
  std::vector<uint64_t> by_port(65536, 0);
  for (const host::SocketRecord& s : sockets) ++by_port[s.local_port];
  std::map<uint32_t, uint64_t> out;
  // A listed port beyond the table, such as 70000, gets 0 instead of an out-of-range read.
  for (uint32_t p : ports) out[p] = p < by_port.size() ? by_port[p] : 0;
  return out;
}

HostGathering::HostGathering(const MonitorLists& lists, GatheringDeps deps)
    : config_(deps.config ? std::move(deps.config) : config::ConfigSource(config::Config)),
      run_(deps.run ? std::move(deps.run) : host::ShellRunner(host::RunShell)),
      lists_(lists),
      sockets_(deps.fs, deps.netlink) {}

bool HostGathering::Native() const {
  std::shared_ptr<config::AgentConfig> cfg = config_();
  return cfg == nullptr || !config::GatherByCommand(cfg->collector);
}

Result<SocketStatCounts> HostGathering::nativeTcpStates() {
  Result<std::vector<host::SocketRecord>> s =
      sockets_.Sockets(host::SocketProtocol::kTcp, kCountedTcpStates);
  if (!s.ok()) {
    log::ERRORF("[sys][SocketStatSummary] read tcp sockets failed, error:{}", s.error());
    return Error{s.error()};
  }
  return CountTcpStates(*s);
}

CollectResult HostGathering::SocketStatSummaryMetrics() {
  if (!Native()) return k3::collect::SocketStatSummaryMetrics(run_);
  return SocketStatSamples(nativeTcpStates());
}

CollectResult HostGathering::PortMetrics() {
  if (!Native()) return k3::collect::PortMetrics(lists_, run_);
  Samples out;
  std::shared_ptr<const PortList> ports = lists_.Ports();
  // An empty list gives an empty sample set without reading sockets, unlike the nullopt of a
  // failed reading.
  if (ports->empty()) return out;
  // One reading of the socket tables for every port of the list.
  Result<std::vector<host::SocketRecord>> tcp =
      sockets_.Sockets(host::SocketProtocol::kTcp, host::kAllSocketStates);
  // A TCP failure is carried over into `udp`, so the one check below covers both readings.
  Result<std::vector<host::SocketRecord>> udp =
      tcp.ok() ? sockets_.Sockets(host::SocketProtocol::kUdp, host::kAllSocketStates)
               : Result<std::vector<host::SocketRecord>>(Error{tcp.error()});
  if (!udp.ok()) {
    log::ERRORF("[sys][PortMetrics] read sockets failed, error:{}", udp.error());
    return std::nullopt;
  }
  tcp->insert(tcp->end(), udp->begin(), udp->end());
  const std::map<uint32_t, uint64_t> counts = CountPorts(*tcp, *ports);
  // at() finds every port because CountPorts makes an entry for each, even with no sockets.
  for (uint32_t port : *ports) AddPortSample(port, counts.at(port), out);
  return out;
}

}  // namespace k3::collect

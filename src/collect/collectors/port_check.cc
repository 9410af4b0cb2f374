/*
 * Counts the sockets bound to each watched port and turns each count into an alive sample and a
 * gauge. PortCheck::PortMetrics asks the configuration on each pass and either hands over to the
 * free PortMetrics, which runs one shell pipeline per port, or reads the TCP and UDP tables once
 * and tallies them with CountPorts. Both ways end in AddPortSample, so their output has the same
 * form.
 */
#include "collect/collectors/port_check.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "collect/collectors/gather_way.h"
#include "collect/collectors/run_pipeline.h"
#include "collect/host_gauges.h"
#include "host/text.h"
#include "log/logger.h"

namespace k3::collect {
namespace {

using std::chrono::seconds;

}  // namespace

// ---- The command way ----

CollectResult PortMetrics(const MonitorLists& lists, const host::ShellRunner& run,
                          HostGaugeSet& gauges) {
  Samples out;
  std::shared_ptr<const PortList> ports = lists.Ports();
  for (uint32_t port : *ports) {
    // The colon and the end anchor make the match exact: 80 matches an address ending in ":80" but
    // not ":8080" or ":180". When nothing matches, wc still prints 0, so a closed port yields a
    // count and not a failure.
    const std::string cmd = fmt::format("ss -tlnua 2>/dev/null|awk '$(NF-1)~/:{}$/'|wc -l", port);
    // A killed or failed pipeline says nothing about the port: not "down", just unknown.
    Result<std::string> printed = RunPipeline(run, cmd, seconds(5), "PortMetrics");
    if (!printed.ok()) return out;
    Result<uint64_t> n = host::ParseUint64(host::TrimSpace(*printed));
    if (!n.ok()) {
      log::ERRORF("[sys][PortMetrics] exec cmd:{} printed no count: {}", cmd, n.error());
      continue;
    }
    AddPortSample(port, *n, gauges, out);
  }
  return out;
}

// The sample is reduced to 0 or 1 while the gauge keeps the count: three sockets give a sample of
// 1 and a gauge of 3.
void AddPortSample(uint32_t port, uint64_t sockets, HostGaugeSet& gauges, Samples& out) {
  out.push_back(NewMetricValue("sys.host.port.alive", sockets != 0 ? 1 : 0, "gauge",
                               fmt::format("port={}", port)));
  gauges.port_alive.Set({{"port", std::to_string(port)}}, static_cast<double>(sockets));
}

// ---- Read from the kernel ----

std::map<uint32_t, uint64_t> CountPorts(const std::vector<host::SocketRecord>& sockets,
                                        const std::vector<uint32_t>& ports) {
  // One slot per 16-bit port lets a single walk over the sockets serve the whole list, however
  // many ports are watched.
  std::vector<uint64_t> by_port(65536, 0);
  for (const host::SocketRecord& s : sockets) ++by_port[s.local_port];
  std::map<uint32_t, uint64_t> out;
  // Watched ports are 32-bit values, so the bound is checked before indexing. Ports without
  // sockets still get an entry of 0.
  for (uint32_t p : ports) out[p] = p < by_port.size() ? by_port[p] : 0;
  return out;
}

// ---- The collector ----

PortCheck::PortCheck(host::SocketTable& sockets, const MonitorLists& lists,
                     config::ConfigSource config, host::ShellRunner run, HostGaugeSet& gauges)
    : sockets_(sockets),
      lists_(lists),
      config_(std::move(config)),
      run_(std::move(run)),
      gauges_(gauges) {}

CollectResult PortCheck::PortMetrics() {
  if (!GatherNatively(config_)) return k3::collect::PortMetrics(lists_, run_, gauges_);
  Samples out;
  std::shared_ptr<const PortList> ports = lists_.Ports();
  // An empty list means there was nothing to check, unlike the nullopt below, which reports a
  // failed reading.
  if (ports->empty()) return out;
  // One reading of the socket tables for every port of the list.
  Result<std::vector<host::SocketRecord>> tcp =
      sockets_.Sockets(host::SocketProtocol::kTcp, host::kAllSocketStates);
  // UDP is read only after TCP succeeded; otherwise the TCP error is carried over, so the one
  // check below covers both tables.
  Result<std::vector<host::SocketRecord>> udp =
      tcp.ok() ? sockets_.Sockets(host::SocketProtocol::kUdp, host::kAllSocketStates)
               : Result<std::vector<host::SocketRecord>>(Error{tcp.error()});
  if (!udp.ok()) {
    log::ERRORF("[sys][PortMetrics] read sockets failed, error:{}", udp.error());
    return std::nullopt;
  }
  tcp->insert(tcp->end(), udp->begin(), udp->end());
  const std::map<uint32_t, uint64_t> counts = CountPorts(*tcp, *ports);
  // The lookup with at() cannot throw, because CountPorts enters every port it was asked for.
  for (uint32_t port : *ports) AddPortSample(port, counts.at(port), gauges_, out);
  return out;
}

}  // namespace k3::collect

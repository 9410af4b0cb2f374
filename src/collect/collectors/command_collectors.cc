/*
 * Runs short `ss` pipelines through the given runner and turns their output into samples and host
 * gauges. For TCP states, the text passes from SocketStatSummary through ParseSocketStatSummary to
 * SocketStatSamples, with a failure carried along as an Error until it becomes a missing list. The
 * port check runs one command per port and keeps what it gathered before a failure.
 */
#include "collect/collectors/command_collectors.h"

#include <fmt/format.h>

#include "collect/host_gauges.h"
#include "host/text.h"
#include "log/logger.h"

namespace k3::collect {
namespace {

using std::chrono::seconds;

// The second field of a state line, 0 when it is missing or not a count.
uint64_t CountField(std::string_view line) {
  std::vector<std::string_view> fields = host::SplitFields(line);
  if (fields.size() < 2) return 0;
  Result<uint64_t> n = host::ParseUint64(fields[1]);
  return n.ok() ? *n : 0;
}

}  // namespace

// ---- TCP connection states ----

SocketStatCounts ParseSocketStatSummary(std::string_view text) {
  SocketStatCounts c;
  for (std::string_view line : host::SplitLines(text)) {
    // The command's awk table prints each state once, so a count is assigned, not added up.
    if (line.starts_with("ESTAB")) {
      c.established = CountField(line);
    } else if (line.starts_with("TIME-WAIT")) {
      c.time_wait = CountField(line);
    } else if (line.starts_with("CLOSE-WAIT")) {
      c.close_wait = CountField(line);
    }
  }
  return c;
}

Result<SocketStatCounts> SocketStatSummary(const host::ShellRunner& run) {
  host::CmdResult r = run(kSocketStatCmd, seconds(3));
  // What a killed pipeline printed is a part of the table at best: no counts from it.
  if (r.timed_out) {
    log::ERRORF("[sys][SocketStatSummary] exec cmd:{} timeout, killed", kSocketStatCmd);
    return Error{"timed out"};
  }
  if (!r.error.ok()) {
    log::ERRORF("[sys][SocketStatSummary] exec cmd:{} failed, error:{}", kSocketStatCmd,
                r.error.error());
    return Error{r.error.error()};
  }
  return ParseSocketStatSummary(r.out);
}

CollectResult SocketStatSummaryMetrics(const host::ShellRunner& run) {
  return SocketStatSamples(SocketStatSummary(run));
}

CollectResult SocketStatSamples(const Result<SocketStatCounts>& c) {
  if (!c.ok()) {
    // A failure from SocketStatSummary is logged there with its command and once more here. The
    // gauges are not touched, so they keep their earlier values.
    log::ERRORF("[funcs][SocketStatSummaryMetrics] get ss info failed:{}", c.error());
    return std::nullopt;
  }
  GaugeFamily& gauge = HostGauges().tcp_connection_count;
  gauge.Set({{"status", "ESTAB"}}, static_cast<double>(c->established));
  gauge.Set({{"status", "TIME-WAIT"}}, static_cast<double>(c->time_wait));
  gauge.Set({{"status", "CLOSE-WAIT"}}, static_cast<double>(c->close_wait));
  Samples out;
  out.push_back(
      NewMetricValue("sys.host.tcp.establish.count", static_cast<double>(c->established), "gauge"));
  out.push_back(
      NewMetricValue("sys.host.tcp.timewait.count", static_cast<double>(c->time_wait), "gauge"));
  out.push_back(
      NewMetricValue("sys.host.tcp.closewait.count", static_cast<double>(c->close_wait), "gauge"));
  return out;
}

// ---- Port check ----

CollectResult PortMetrics(const MonitorLists& lists, const host::ShellRunner& run) {
  Samples out;
  // Holding the shared pointer keeps this list alive for the whole loop, however long the commands
  // take.
  std::shared_ptr<const PortList> ports = lists.Ports();
  for (uint32_t port : *ports) {
    const std::string cmd = fmt::format("ss -tlnua 2>/dev/null|awk '$(NF-1)~/:{}$/'|wc -l", port);
    host::CmdResult r = run(cmd, seconds(5));
    // A killed or failed pipeline says nothing about the port: not "down", just unknown.
    if (r.timed_out) {
      log::ERRORF("[sys][PortMetrics] exec cmd:{} timeout, killed", cmd);
      // Leaving the loop bounds the pass: otherwise each remaining port could wait its own 5 s.
      return out;
    }
    if (!r.error.ok()) {
      log::ERRORF("[sys][PortMetrics] exec cmd:{} failed, error:{}", cmd, r.error.error());
      return out;
    }
    Result<uint64_t> n = host::ParseUint64(host::TrimSpace(r.out));
    if (!n.ok()) {
      log::ERRORF("[sys][PortMetrics] exec cmd:{} printed no count: {}", cmd, n.error());
      continue;
    }
    AddPortSample(port, *n, out);
  }
  return out;
}

void AddPortSample(uint32_t port, uint64_t sockets, Samples& out) {
  // The sample and the gauge differ: 3 sockets give a sample of 1 but a gauge of 3.
  out.push_back(NewMetricValue("sys.host.port.alive", sockets != 0 ? 1 : 0, "gauge",
                               fmt::format("port={}", port)));
  HostGauges().port_alive.Set({{"port", std::to_string(port)}}, static_cast<double>(sockets));
}

}  // namespace k3::collect

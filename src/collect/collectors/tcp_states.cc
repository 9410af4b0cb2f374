/*
 * Turns the host's TCP sockets into three counts and those into samples and gauge values.
 * TcpStates chooses the source at the start of a pass: the text of a shell pipeline, or records
 * taken from the socket table. Both ways end in a Result of SocketStatCounts handed to
 * SocketStatSamples, so sample names, labels and the handling of failure are shared. A failed
 * gathering travels as the error in that Result and becomes "no list" there.
 */
#include "collect/collectors/tcp_states.h"

#include <utility>

#include "collect/collectors/gather_way.h"
#include "collect/collectors/run_pipeline.h"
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

// ---- The command way ----

SocketStatCounts ParseSocketStatSummary(std::string_view text) {
  SocketStatCounts c;
  for (std::string_view line : host::SplitLines(text)) {
    // The line "ESTAB 42" sets established to 42. A count is assigned, not added, which fits a
    // pipeline that prints one line per state.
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
  Result<std::string> out = RunPipeline(run, kSocketStatCmd, seconds(3), "SocketStatSummary");
  if (!out.ok()) return Error{out.error()};
  return ParseSocketStatSummary(*out);
}

CollectResult SocketStatSummaryMetrics(const host::ShellRunner& run, HostGaugeSet& gauges) {
  return SocketStatSamples(SocketStatSummary(run), gauges);
}

CollectResult SocketStatSamples(const Result<SocketStatCounts>& c, HostGaugeSet& gauges) {
  // Leaving before the first Set keeps the gauges at the values of the last good pass.
  if (!c.ok()) {
    log::ERRORF("[funcs][SocketStatSummaryMetrics] get ss info failed:{}", c.error());
    return std::nullopt;
  }
  GaugeFamily& gauge = gauges.tcp_connection_count;
  // Counts of 0 are set too, so a state that has emptied does not keep its old gauge value.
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

// ---- Read from the kernel ----

SocketStatCounts CountTcpStates(const std::vector<host::SocketRecord>& sockets) {
  SocketStatCounts c;
  for (const host::SocketRecord& s : sockets) {
    if (s.state == host::kTcpEstablished) ++c.established;
    if (s.state == host::kTcpTimeWait) ++c.time_wait;
    if (s.state == host::kTcpCloseWait) ++c.close_wait;
  }
  return c;
}

// ---- The collector ----

TcpStates::TcpStates(host::SocketTable& sockets, config::ConfigSource config, host::ShellRunner run,
                     HostGaugeSet& gauges)
    : sockets_(sockets), config_(std::move(config)), run_(std::move(run)), gauges_(gauges) {}

CollectResult TcpStates::SocketStatSummaryMetrics() {
  // The qualified name is needed: unqualified, it would find this member, which takes no
  // arguments.
  if (!GatherNatively(config_)) return k3::collect::SocketStatSummaryMetrics(run_, gauges_);
  return SocketStatSamples(fromKernel(), gauges_);
}

Result<SocketStatCounts> TcpStates::fromKernel() {
  // The mask asks for the counted states only; CountTcpStates still tests the state of each record
  // it gets.
  Result<std::vector<host::SocketRecord>> s =
      sockets_.Sockets(host::SocketProtocol::kTcp, kCountedTcpStates);
  if (!s.ok()) {
    log::ERRORF("[sys][SocketStatSummary] read tcp sockets failed, error:{}", s.error());
    return Error{s.error()};
  }
  return CountTcpStates(*s);
}

}  // namespace k3::collect

#include "collect/collectors/host_gathering.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "collect/collectors/native_top.h"
#include "collect/host_gauges.h"
#include "host/dir_size.h"
#include "log/logger.h"

namespace k3::collect {
namespace {

using namespace std::chrono_literals;

constexpr auto kScanReuse = 20s;

}  // namespace

SocketStatCounts CountTcpStates(const std::vector<SocketRecord>& sockets) {
  SocketStatCounts c;
  for (const SocketRecord& s : sockets) {
    if (s.state == kTcpEstablished) ++c.established;
    if (s.state == kTcpTimeWait) ++c.time_wait;
    if (s.state == kTcpCloseWait) ++c.close_wait;
  }
  return c;
}

std::map<uint32_t, uint64_t> CountPorts(const std::vector<SocketRecord>& sockets,
                                        const std::vector<uint32_t>& ports) {
  std::vector<uint64_t> by_port(65536, 0);
  for (const SocketRecord& s : sockets) ++by_port[s.local_port];
  std::map<uint32_t, uint64_t> out;
  for (uint32_t p : ports) out[p] = p < by_port.size() ? by_port[p] : 0;
  return out;
}

ProcessScanner& GlobalProcessScanner() {
  static ProcessScanner* scanner = new ProcessScanner(HostFs("/"), SystemClock(), kScanReuse);
  return *scanner;
}

HostGathering::HostGathering(GatheringDeps deps)
    : fs_(deps.fs),
      config_(deps.config ? std::move(deps.config) : config::ConfigSource(config::Config)),
      run_(deps.run ? std::move(deps.run) : ShellRunner(RunShell)),
      lists_(deps.lists ? *deps.lists : GlobalMonitorLists()),
      scanner_(deps.scanner ? *deps.scanner : GlobalProcessScanner()),
      sockets_(deps.fs, deps.netlink),
      page_size_(static_cast<uint64_t>(std::max<long>(1, ::sysconf(_SC_PAGESIZE)))),
      top_series_({&HostGauges().top_process_cpu, &HostGauges().top_process_memory,
                   &HostGauges().top_process_open_file_num}) {}

bool HostGathering::Native() const {
  std::shared_ptr<config::AgentConfig> cfg = config_();
  return cfg == nullptr || !config::GatherByCommand(cfg->collector);
}

Result<SocketStatCounts> HostGathering::nativeTcpStates() {
  Result<std::vector<SocketRecord>> s = sockets_.Sockets(SocketProtocol::kTcp, kCountedTcpStates);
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
  if (ports->empty()) return out;
  // One reading of the socket tables for every port of the list.
  Result<std::vector<SocketRecord>> tcp = sockets_.Sockets(SocketProtocol::kTcp, kAllSocketStates);
  Result<std::vector<SocketRecord>> udp =
      tcp.ok() ? sockets_.Sockets(SocketProtocol::kUdp, kAllSocketStates)
               : Result<std::vector<SocketRecord>>(Error{tcp.error()});
  if (!udp.ok()) {
    log::ERRORF("[sys][PortMetrics] read sockets failed, error:{}", udp.error());
    return std::nullopt;
  }
  tcp->insert(tcp->end(), udp->begin(), udp->end());
  const std::map<uint32_t, uint64_t> counts = CountPorts(*tcp, *ports);
  for (uint32_t port : *ports) AddPortSample(port, counts.at(port), out);
  return out;
}

Result<std::vector<TopUsage>> HostGathering::nativeTop() {
  Result<std::shared_ptr<const ProcessSnapshot>> snap = scanner_.Latest();
  if (!snap.ok()) {
    log::ERRORF("[sys][Top] scan /proc failed, error:{}", snap.error());
    return Error{snap.error()};
  }
  return NativeTop(**snap, fs_, page_size_);
}

CollectResult HostGathering::TopMetrics() {
  const Result<std::vector<TopUsage>> entries = Native() ? nativeTop() : Top(run_);
  CollectResult out = TopSamples(entries);
  if (!out) return out;  // nothing learned: the series stay as they were
  std::lock_guard lock(top_mu_);
  for (const TopUsage& e : *entries) {
    top_series_.Keep({{"process", e.Process}, {"pid", std::to_string(e.Pid)}});
  }
  top_series_.EndPass();
  return out;
}

CollectResult HostGathering::FilledDataMetrics() {
  if (!Native()) return k3::collect::FilledDataMetrics(config_, run_);
  std::shared_ptr<config::AgentConfig> cfg = config_();
  const std::string dir = cfg ? cfg->resend.DataDir() : std::string();
  std::error_code ec;
  if (dir.empty() || !std::filesystem::exists(dir, ec)) return FilledDataSample(0);
  Result<TreeSize> size = ApparentSize(dir);
  if (!size.ok()) {
    log::ERRORF("[funcs][FilledDataMetrics] measure {} failed, error:{}", dir, size.error());
    return std::nullopt;
  }
  if (size->unreadable > 0) {
    log::WARNF(
        "[funcs][FilledDataMetrics] {} directories under {} could not be read; their "
        "contents are not counted",
        size->unreadable, dir);
  }
  return FilledDataSample(static_cast<double>(size->bytes / (1024 * 1024)));
}

}  // namespace k3::collect

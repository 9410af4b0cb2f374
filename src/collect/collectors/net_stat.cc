#include "collect/collectors/net_stat.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "base/wrapping_int.h"
#include "collect/host_gauges.h"
#include "log/logger.h"

namespace k3::collect {
namespace {

constexpr size_t kCounters = 16;

bool MatchesPrefix(std::string_view name, const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return true;
  for (const std::string& p : prefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

int64_t CounterOr0(std::string_view text) {
  Result<int64_t> v = host::ParseInt64(text);
  return v.ok() ? *v : 0;
}

// Link speed in Mb/s, or 0 when the kernel has none to tell: virtual devices fail the read, and
// -1 (SPEED_UNKNOWN) is what virtio and many virtual NICs, and links that are down, report.
int64_t SpeedMbps(const host::HostFs& fs, const std::string& iface) {
  Result<std::string> text = fs.ReadFile(fmt::format("/sys/class/net/{}/speed", iface));
  if (!text.ok()) return 0;
  Result<int64_t> speed = host::ParseInt64(host::TrimSpace(*text));
  return speed.ok() && *speed > 0 ? *speed : 0;
}

// newer minus older of one counter.
int64_t Delta(const NetIf& newer, const NetIf& older, int64_t NetIf::*counter) {
  return WrappingSub(newer.*counter, older.*counter);
}

// dropped * 100 / packets in integer arithmetic, truncated; 0 when no packet moved.
double DroppedPercent(int64_t dropped, int64_t packets) {
  if (packets == 0) return 0.0;
  return static_cast<double>(WrappingDiv(WrappingMul(dropped, 100), packets));
}

}  // namespace

std::vector<NetIf> ParseNetDev(std::string_view text, const std::vector<std::string>& prefixes) {
  std::vector<NetIf> out;
  for (std::string_view line : host::SplitLines(text)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two header lines
    std::string_view name = host::TrimSpace(line.substr(0, colon));
    if (!MatchesPrefix(name, prefixes)) continue;
    std::vector<std::string_view> f = host::SplitFields(line.substr(colon + 1));
    if (f.size() != kCounters) continue;
    // Never a packet either way: nothing to report, and virtual devices come and go in numbers.
    if (f[1] == "0" && f[9] == "0") continue;
    NetIf n;
    n.Iface = std::string(name);
    int64_t* counters[kCounters] = {
        &n.InBytes,     &n.InPackages,    &n.InErrors,       &n.InDropped,
        &n.InFifoErrs,  &n.InFrameErrs,   &n.InCompressed,   &n.InMulticast,
        &n.OutBytes,    &n.OutPackages,   &n.OutErrors,      &n.OutDropped,
        &n.OutFifoErrs, &n.OutCollisions, &n.OutCarrierErrs, &n.OutCompressed};
    for (size_t i = 0; i < kCounters; ++i) *counters[i] = CounterOr0(f[i]);
    n.TotalBytes = WrappingAdd(n.InBytes, n.OutBytes);
    n.TotalPackages = WrappingAdd(n.InPackages, n.OutPackages);
    n.TotalErrors = WrappingAdd(n.InErrors, n.OutErrors);
    n.TotalDropped = WrappingAdd(n.InDropped, n.OutDropped);
    out.push_back(std::move(n));
  }
  return out;
}

Result<std::vector<NetIf>> NetIfs(const host::HostFs& fs, Clock& clock,
                                  const std::vector<std::string>& prefixes) {
  Result<std::string> text = fs.ReadFile("/proc/net/dev");
  if (!text.ok()) return Error{text.error()};
  std::vector<NetIf> ifs = ParseNetDev(*text, prefixes);
  for (NetIf& n : ifs) {
    const int64_t speed = SpeedMbps(fs, n.Iface);
    if (speed != 0) {
      const double capacity = static_cast<double>(WrappingMul(speed, 1000000));  // bits per second
      n.InPercent = 100 * static_cast<double>(WrappingMul(n.InBytes, 8)) / capacity;
      n.OutPercent = static_cast<double>(WrappingMul(n.OutBytes, 8)) * 100 / capacity;
    }
    n.TS = clock.Now();
  }
  return ifs;
}

int64_t NetInBytes(const NetIf& a, const NetIf& b) { return Delta(a, b, &NetIf::InBytes); }
int64_t NetOutBytes(const NetIf& a, const NetIf& b) { return Delta(a, b, &NetIf::OutBytes); }
int64_t NetInPackages(const NetIf& a, const NetIf& b) { return Delta(a, b, &NetIf::InPackages); }
int64_t NetOutPackages(const NetIf& a, const NetIf& b) { return Delta(a, b, &NetIf::OutPackages); }
int64_t NetInDropped(const NetIf& a, const NetIf& b) { return Delta(a, b, &NetIf::InDropped); }
int64_t NetOutDropped(const NetIf& a, const NetIf& b) { return Delta(a, b, &NetIf::OutDropped); }
int64_t NetInErrors(const NetIf& a, const NetIf& b) { return Delta(a, b, &NetIf::InErrors); }
int64_t NetOutErrors(const NetIf& a, const NetIf& b) { return Delta(a, b, &NetIf::OutErrors); }
int64_t NetTS(const NetIf& a, const NetIf& b) {
  return std::chrono::duration_cast<std::chrono::seconds>(a.TS - b.TS).count();
}

NetStats::NetStats(host::HostFs fs, Clock& clock, config::ConfigSource config,
                   HostGaugeSet& gauges)
    : fs_(std::move(fs)), clock_(clock), config_(std::move(config)), gauges_(gauges) {}

Status NetStats::UpdateIfStats() {
  Result<std::vector<NetIf>> ifs = NetIfs(fs_, clock_, config_()->collector.ifaceprefix);
  if (!ifs.ok()) {
    log::ERRORF("[funcs][UpdateIfStats] collect iface stats failed:{}", ifs.error());
    return Error{ifs.error()};
  }
  std::unique_lock lock(isLock);
  // Interfaces gone from the file (or no longer chosen by the prefixes) leave the table, so it
  // stays the size of the live set on hosts where container interfaces come and go.
  std::map<std::string, History> next;
  for (NetIf& n : *ifs) {
    auto old = ifaceStatsMap.find(n.Iface);
    History& h = next[n.Iface];
    if (old != ifaceStatsMap.end()) h[1] = std::move(old->second[0]);
    h[0] = std::move(n);
  }
  ifaceStatsMap = std::move(next);
  return Status::Ok();
}

int64_t NetStats::NetDelta(const std::string& iface, NetDiff fn) const {
  std::shared_lock lock(isLock);
  return netDeltaLocked(iface, fn);
}

int64_t NetStats::netDeltaLocked(const std::string& iface, NetDiff fn) const {
  auto it = ifaceStatsMap.find(iface);
  if (it == ifaceStatsMap.end() || !it->second[0] || !it->second[1]) return 0;
  return fn(*it->second[0], *it->second[1]);
}

CollectResult NetStats::NetMetrics() const {
  std::shared_lock lock(isLock);
  HostGaugeSet& g = gauges_;
  Samples out;
  bool any = false;
  for (const auto& [name, h] : ifaceStatsMap) {
    if (!h[0] || !h[1]) continue;
    any = true;
    const std::string tag = "iface=" + name;
    const int64_t in_bytes = netDeltaLocked(name, NetInBytes);
    const int64_t out_bytes = netDeltaLocked(name, NetOutBytes);
    const int64_t in_packets = netDeltaLocked(name, NetInPackages);
    const int64_t out_packets = netDeltaLocked(name, NetOutPackages);
    const int64_t in_errors = netDeltaLocked(name, NetInErrors);
    const int64_t out_errors = netDeltaLocked(name, NetOutErrors);
    const int64_t in_dropped = netDeltaLocked(name, NetInDropped);
    const int64_t out_dropped = netDeltaLocked(name, NetOutDropped);
    const double in_percent = h[0]->InPercent - h[1]->InPercent;
    const double out_percent = h[0]->OutPercent - h[1]->OutPercent;
    // Two readings within one second give a zero duration; the rates are then infinite (or
    // NaN), which is what the counters say about so short an interval.
    const double duration = static_cast<double>(netDeltaLocked(name, NetTS));
    auto rate = [duration](int64_t d) { return static_cast<double>(d) / duration; };
    auto add = [&](std::string_view metric, double value) {
      out.push_back(NewMetricValue(metric, value, "gauge", tag));
    };
    add("sys.host.net.in.bytes", rate(in_bytes));
    add("sys.host.net.out.bytes", rate(out_bytes));
    add("sys.host.net.in.packets", rate(in_packets));
    add("sys.host.net.out.packets", rate(out_packets));
    add("sys.host.net.in.errors", rate(in_errors));
    add("sys.host.net.out.errors", rate(out_errors));
    add("sys.host.net.in.dropped", static_cast<double>(in_dropped));
    add("sys.host.net.out.dropped", static_cast<double>(out_dropped));
    // Interfaces whose name holds "vent" are virtual: their speed file tells nothing about a
    // real link, so their utilisation stays out of the samples (the gauges still carry it).
    const bool vent = name.find("vent") != std::string::npos;
    if (!vent) {
      add("sys.host.net.in.percent", in_percent / duration);
      add("sys.host.net.out.percent", out_percent / duration);
    }
    add("sys.host.net.in.dropped.percent", DroppedPercent(in_dropped, in_packets));
    add("sys.host.net.out.dropped.percent", DroppedPercent(out_dropped, out_packets));

    const prometheus::Labels labels{{"iface", name}};
    g.net_in_bytes.Set(labels, rate(in_bytes));
    g.net_out_bytes.Set(labels, rate(out_bytes));
    g.net_in_percent.Set(labels, in_percent / duration);
    g.net_out_percent.Set(labels, out_percent / duration);
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace k3::collect

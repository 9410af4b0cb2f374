/*
 * Turns the memory figures that host::MemInfo reads into eight samples and four gauges. Used
 * memory is derived here, as the total less the free figure, while the swap amounts are reported
 * as read. Swap goes out as samples only and has no gauge here.
 */
#include "collect/collectors/memory.h"

#include <fmt/format.h>

#include "collect/host_gauges.h"
#include "log/logger.h"

namespace k3::collect {

namespace {

// Percentages are shown with one decimal, and the gauges must carry the same figure as the
// samples, so the value is printed with one decimal and read back rather than rounded apart.
double Percent(uint64_t part, uint64_t whole) {
  // On a host without swap SwapTotal is 0, and both swap percentages come out as 0 instead of
  // dividing by zero.
  if (whole == 0) return 0;
  const double percent = 100 * static_cast<double>(part) / static_cast<double>(whole);
  // For 1 part of 3 the quotient 33.333... is printed as "33.3" and read back as 33.3.
  Result<double> back = host::ParseDouble(fmt::format("{:.1f}", percent));
  return back.ok() ? *back : percent;
}

}  // namespace

CollectResult MemMetrics(const host::HostFs& fs, HostGaugeSet& g) {
  Result<host::Mem> mem = host::MemInfo(fs);
  if (!mem.ok()) {
    log::ERRORF("[funcs][MemMetrics] get memory info failed:{}", mem.error());
    return std::nullopt;
  }
  // A MemAvailable of 0 is taken as not reported, as on old kernels that lack the line; the sum of
  // free, buffers and page cache then stands in for it.
  const uint64_t free =
      mem->MemAvailable != 0 ? mem->MemAvailable : mem->MemFree + mem->Buffers + mem->Cached;
  const uint64_t used = mem->MemTotal - free;
  const double free_percent = Percent(free, mem->MemTotal);
  const double used_percent = Percent(used, mem->MemTotal);
  const double swap_free_percent = Percent(mem->SwapFree, mem->SwapTotal);
  const double swap_used_percent = Percent(mem->SwapUsed, mem->SwapTotal);

  g.memory_used.Set({}, static_cast<double>(used));
  g.memory_free.Set({}, static_cast<double>(free));
  g.memory_used_percent.Set({}, used_percent);
  g.memory_free_percent.Set({}, free_percent);
  // exchange returns the earlier flag, so only the first pass to get here exposes the gauges, even
  // if two passes overlap. A pass that could not read the memory figures returns before this and
  // leaves the flag unset.
  if (!g.memory_exposed.exchange(true)) ExposeMemoryGauges(g);

  Samples out;
  out.push_back(NewMetricValue("sys.host.memory.used", static_cast<double>(used), "gauge"));
  out.push_back(NewMetricValue("sys.host.memory.free", static_cast<double>(free), "gauge"));
  out.push_back(
      NewMetricValue("sys.host.memory.swap.used", static_cast<double>(mem->SwapUsed), "gauge"));
  out.push_back(
      NewMetricValue("sys.host.memory.swap.free", static_cast<double>(mem->SwapFree), "gauge"));
  out.push_back(NewMetricValue("sys.host.memory.free.percent", free_percent, "gauge"));
  out.push_back(NewMetricValue("sys.host.memory.used.percent", used_percent, "gauge"));
  out.push_back(NewMetricValue("sys.host.memory.swap.free.percent", swap_free_percent, "gauge"));
  out.push_back(NewMetricValue("sys.host.memory.swap.used.percent", swap_used_percent, "gauge"));
  return out;
}

}  // namespace k3::collect

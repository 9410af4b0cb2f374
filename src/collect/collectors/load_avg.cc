/*
 * Turns the text of /proc/loadavg into three samples and three host gauges. LoadAvgMetrics calls
 * LoadAvg, which reads the file and hands its text to ParseLoadAvg; a read or parse error travels
 * back up the same way and is logged once, at the top.
 */
#include "collect/collectors/load_avg.h"

#include <fmt/format.h>

#include "collect/host_gauges.h"
#include "log/logger.h"

namespace k3::collect {

Result<Loadavg> ParseLoadAvg(std::string_view text) {
  std::vector<std::string_view> fields = host::SplitFields(host::TrimSpace(text));
  // Fields after the third are ignored: "0.52 0.58 0.59 1/389 4242" has five, and the result is
  // 0.52, 0.58 and 0.59.
  if (fields.size() < 3) {
    return Error{fmt::format("/proc/loadavg holds {} fields, want at least 3", fields.size())};
  }
  Loadavg load;
  double* slots[] = {&load.Avg1min, &load.Avg5min, &load.Avg15min};
  for (size_t i = 0; i < 3; ++i) {
    Result<double> v = host::ParseDouble(fields[i]);
    if (!v.ok()) return Error{v.error()};
    *slots[i] = *v;
  }
  return load;
}

Result<Loadavg> LoadAvg(const host::HostFs& fs) {
  Result<std::string> text = fs.ReadFile("/proc/loadavg");
  if (!text.ok()) return Error{text.error()};
  return ParseLoadAvg(*text);
}

CollectResult LoadAvgMetrics(const host::HostFs& fs, HostGaugeSet& g) {
  Result<Loadavg> load = LoadAvg(fs);
  if (!load.ok()) {
    log::ERRORF("[funcs][LoadAvgMetrics] get loadavg failed:{}", load.error());
    return std::nullopt;
  }
  // Reached only when all three values have parsed, so a failed pass sets none of the gauges.
  g.loadavg1min.Set({}, load->Avg1min);
  g.loadavg5min.Set({}, load->Avg5min);
  g.loadavg15min.Set({}, load->Avg15min);
  Samples out;
  out.push_back(NewMetricValue("sys.host.loadavg1min", load->Avg1min, "gauge"));
  out.push_back(NewMetricValue("sys.host.loadavg5min", load->Avg5min, "gauge"));
  out.push_back(NewMetricValue("sys.host.loadavg15min", load->Avg15min, "gauge"));
  return out;
}

}  // namespace k3::collect

#pragma once

// Small readers of collector output shared by the collector tests.

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "collect/collector.h"
#include "collect/host_gauges.h"

namespace k3::collect {

// Metric name -> value of the samples carrying exactly `tag`.
inline std::map<std::string, double> ByMetric(const Samples& samples, const std::string& tag) {
  std::map<std::string, double> out;
  for (const auto& s : samples) {
    if (s->tags() == tag) out[s->metric()] = s->value();
  }
  return out;
}

// "metric value tags" for each sample, in order (values in their shortest form).
inline std::vector<std::string> Describe(const Samples& samples) {
  std::vector<std::string> out;
  for (const auto& s : samples) out.push_back(fmt::format("{} {} {}", s->metric(), s->value(), s->tags()));
  return out;
}

// The value of the series of `family` with exactly these labels; NaN when there is none.
inline double GaugeValue(const GaugeFamily& family, const prometheus::Labels& labels) {
  for (const auto& fam : family.registry()->Collect()) {
    for (const auto& m : fam.metric) {
      prometheus::Labels got;
      for (const auto& l : m.label) got[l.name] = l.value;
      if (got == labels) return m.gauge.value;
    }
  }
  return std::nan("");
}

}  // namespace k3::collect

#pragma once

// Small readers of collector output shared by the collector tests.

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "collect/collector.h"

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

}  // namespace k3::collect

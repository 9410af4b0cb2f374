#pragma once

// Small readers of collector output shared by the collector tests.

#include <map>
#include <string>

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

}  // namespace k3::collect

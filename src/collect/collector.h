#pragma once

// What a collector is: a routine without arguments that returns the samples of one reading, or
// no list at all when it failed. The scheduler stamps endpoint, time and period on the samples.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/metric_value.h"

namespace k3::collect {

using Samples = std::vector<MetricValuePtr>;
// std::nullopt: the collector failed (it has logged why); an empty list: nothing to report.
using CollectResult = std::optional<Samples>;

struct Collector {
  std::string name;  // shown in the scheduler's log lines
  std::function<CollectResult()> fn;
};

}  // namespace k3::collect

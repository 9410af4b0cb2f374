#pragma once

// The metric sample: every measurement travels as one TransferRequest_MetricValue, the
// generated wire message itself, so batching never converts or copies a sample.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel3.pb.h"

namespace k3 {

using TransferRequest_MetricValue = kestrel3::TransferRequest_MetricValue;
using MetricValuePtr = std::unique_ptr<TransferRequest_MetricValue>;

// Rounds to one decimal: printed with exactly one fractional digit (exact decimal rounding of
// the binary value, ties to even) and parsed back. NaN and infinities are kept.
double RoundOneDecimal(double value);

// Joins tag texts with ",".
std::string JoinTags(const std::vector<std::string_view>& tags);

// A new sample with Metric, Value (rounded), MetricType and Tags set; Endpoint, Timestamp and
// Frequency are stamped later by whoever queues it.
MetricValuePtr NewMetricValue(std::string_view metric, double value, std::string_view metric_type,
                              const std::vector<std::string_view>& tags = {});

template <typename... Tags>
MetricValuePtr NewMetricValue(std::string_view metric, double value, std::string_view metric_type,
                              std::string_view first_tag, Tags&&... more_tags) {
  return NewMetricValue(metric, value, metric_type,
                        std::vector<std::string_view>{first_tag, std::string_view(more_tags)...});
}

}  // namespace k3

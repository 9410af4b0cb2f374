/*
 * Builds metric samples: NewMetricValue rounds the value, joins the tags and returns a new message
 * owned by the caller.
 */
#include "core/metric_value.h"

#include <charconv>
#include <cmath>

namespace k3 {

double RoundOneDecimal(double value) {
  if (!std::isfinite(value)) return value;
  char buf[512];  // enough for the largest double in fixed notation
  // 0.25 is exact in binary, a tie, and prints as "0.2"; 0.75 prints as "0.8".
  auto printed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  double out = value;
  std::from_chars(buf, printed.ptr, out);
  return out;
}

std::string JoinTags(const std::vector<std::string_view>& tags) {
  std::string out;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ',';
    out += tags[i];
  }
  return out;
}

MetricValuePtr NewMetricValue(std::string_view metric, double value, std::string_view metric_type,
                              const std::vector<std::string_view>& tags) {
  auto mv = std::make_unique<TransferRequest_MetricValue>();
  mv->set_metric(std::string(metric));
  mv->set_value(RoundOneDecimal(value));
  mv->set_metrictype(std::string(metric_type));
  // Without tags the setter is not called and the field keeps its default.
  if (!tags.empty()) mv->set_tags(JoinTags(tags));
  return mv;
}

}  // namespace k3

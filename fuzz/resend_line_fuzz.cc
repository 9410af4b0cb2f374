// Fuzzes the resend-store line decoder. A line that decodes must encode to one line (no line
// feed, so it cannot split into two samples in the file) that decodes to the same sample, and
// encoding that sample again must give the same text.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "delivery/resend_line.h"

namespace {

using Sample = k3::TransferRequest_MetricValue;

bool SameSample(const Sample& a, const Sample& b) {
  return a.metric() == b.metric() && a.endpoint() == b.endpoint() && a.tags() == b.tags() &&
         a.value() == b.value() && a.timestamp() == b.timestamp() &&
         a.metrictype() == b.metrictype() && a.frequency() == b.frequency();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto decoded = k3::delivery::UnmarshalResendLine(line);
  if (!decoded.ok()) {
    if (decoded.error().empty()) std::abort();  // the message is logged with the line
    return 0;
  }
  const Sample& sample = **decoded;
  std::string text = k3::delivery::MarshalResendLine(sample);
  if (!std::isfinite(sample.value())) {
    if (!text.empty()) std::abort();
    return 0;
  }
  if (text.find('\n') != std::string::npos || text.find('\r') != std::string::npos) std::abort();
  auto again = k3::delivery::UnmarshalResendLine(text);
  if (!again.ok() || !SameSample(sample, **again)) std::abort();
  if (k3::delivery::MarshalResendLine(**again) != text) std::abort();
  return 0;
}

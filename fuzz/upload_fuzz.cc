// Fuzzes the /api/upload body decoder and the sample rules. The hand-written metric-name check
// is compared with the regular expression it stands for, on every metric that decodes and on
// the raw input itself. A body past the JSON bounds (nesting, value count) never decodes.

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.h"
#include "http/push_upload.h"

namespace {

const re2::RE2& MetricPattern() {
  static const re2::RE2 re("^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$");
  return re;
}

void CheckMetric(std::string_view metric) {
  bool want = re2::RE2::FullMatch(re2::StringPiece(metric.data(), metric.size()), MetricPattern());
  if (k3::http::ValidMetricName(metric) != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  CheckMetric(body);
  (void)k3::http::ValidTags(body);

  auto decoded = k3::http::DecodeUploadBody(body);
  if (!k3::json::CheckLimits(body, k3::json::Limits{}).ok() && decoded) std::abort();
  if (!decoded) return 0;
  for (const auto& mv : decoded->metricvalues()) CheckMetric(mv.metric());
  auto all = k3::http::ValidateUpload(*decoded, k3::http::UploadRules::kAll);
  auto loose = k3::http::ValidateUpload(*decoded, k3::http::UploadRules::kBareMetal);
  // The bare-metal rules are a subset: a batch they refuse is refused by the full rules, at the
  // same sample or an earlier one.
  if (loose && (!all || all->index > loose->index)) std::abort();
  if (all && (all->index < 0 || all->index >= decoded->metricvalues_size())) std::abort();
  return 0;
}

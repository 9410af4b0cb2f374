// Fuzzes the /api/update body decoder: it must never crash, and whatever it accepts must
// satisfy the checks it promises (every sample named); a refusal must be one of the three
// answer texts; the streaming decoding (into heap samples, and into a request on an arena) must
// give exactly what decoding the tree gives, and reading through the tape exactly what the SAX
// parser reads. A body past the JSON bounds (nesting, value count) is always refused, as a body
// that is not samples.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "http/numeric_update_reader.h"
#include "http/push_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  k3::http::UpdateBody decoded = k3::http::DecodeUpdateBody(body);
  const std::string from_tree =
      k3::http::DescribeDecoding(k3::http::DecodeUpdateBodyFromTree(body));
  if (k3::http::DescribeDecoding(decoded) != from_tree ||
      k3::http::DescribeDecoding(k3::http::DecodePushedUpdate(body)) != from_tree) {
    std::abort();
  }
  // The tape and the SAX parser read alike.
  using Parser = k3::http::NumericUpdateReader::Parser;
  if (k3::http::DescribeNumericRead(body, Parser::kAny) !=
      k3::http::DescribeNumericRead(body, Parser::kSaxOnly)) {
    std::abort();
  }
  if (!k3::json::CheckLimits(body, k3::json::Limits{}, /*first_value_only=*/true).ok()) {
    auto* refusal = std::get_if<k3::http::UpdateRefusal>(&decoded);
    if (refusal == nullptr || refusal->text != k3::http::kUpdateNotFloatOrString ||
        refusal->why.empty()) {
      std::abort();
    }
    return 0;
  }
  if (auto* refusal = std::get_if<k3::http::UpdateRefusal>(&decoded)) {
    const std::string& t = refusal->text;
    if (t != k3::http::kUpdateNotFloatOrString && t != k3::http::kUpdateNotUnique &&
        t != k3::http::kUpdateMetricEndpointNull) {
      std::abort();
    }
  } else if (auto* batch = std::get_if<k3::delivery::Batch>(&decoded)) {
    for (const auto& mv : *batch) {
      if (!mv || mv->metric().empty() || mv->endpoint().empty()) std::abort();
    }
  } else {
    for (const auto& mv : std::get<k3::delivery::StringValues>(decoded)) {
      if (mv.metric().empty() || mv.endpoint().empty()) std::abort();
    }
  }
  return 0;
}

#pragma once

// The text form of one sample in a resend file: a JSON object on one line with the keys
// "Metric", "Endpoint", "Tags", "Value", "Timestamp", "MetricType" and "Frequency" in this
// order, each left out when its value is empty text or zero.

#include <string>
#include <string_view>

#include "base/result.h"
#include "core/metric_value.h"

namespace k3::delivery {

// The line for `sample`, without the line end. A sample whose value is NaN or infinite has no
// JSON form and yields an empty text (written to the file as an empty line).
std::string MarshalResendLine(const TransferRequest_MetricValue& sample);

// Parses one line back into a sample. Keys are matched without regard to letter case, unknown
// keys are ignored, missing or null keys leave their field empty or zero. Fails with the
// parser's message on malformed JSON, a value that is not an object, or a field of the wrong
// type (a fraction for an integer field, text for the value, ...).
Result<MetricValuePtr> UnmarshalResendLine(std::string_view line);

}  // namespace k3::delivery

#pragma once

// POST /api/upload: one whole batch record pushed by a local program, every sample checked
// against the naming rules, then forwarded with the program's own token; the answer is a JSON
// result record with a numeric return code.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/config.h"
#include "core/json.h"
#include "http/http_types.h"
#include "http/push_counters.h"
#include "http/push_forwarder.h"
#include "kestrel3.pb.h"

namespace k3::http {

// Return codes of the result record (the transfer client adds 110104-110109).
inline constexpr int kRetOk = 0;
inline constexpr int kRetErrorData = 110101;
inline constexpr int kRetInvalidFormat = 110102;
inline constexpr int kRetMetricEndpointNull = 110103;
inline constexpr int kRetBadEndpoint = 110110;
inline constexpr int kRetBadMetric = 110111;
inline constexpr int kRetBadTimestamp = 110112;
inline constexpr int kRetBadTags = 110113;
inline constexpr int kRetServiceFailed = 110114;

inline constexpr char kMsgOk[] = "ok";
inline constexpr char kMsgErrorData[] = "Error data";
inline constexpr char kMsgInvalidFormat[] = "Invalid data Format";
inline constexpr char kMsgMetricEndpointNull[] = "metric or endpoint is null";
inline constexpr char kMsgBadEndpoint[] = "Endpoint contains invalid character, /n or |";
inline constexpr char kMsgBadMetric[] = "metric invalid";
inline constexpr char kMsgBadTimestamp[] = "timestamp invalid, less than or equal zero";
inline constexpr char kMsgBadTags[] = "tags invalid, not in a=b format";

// Which sample rules apply: all of them on /api/upload; the bare-metal upload skips the metric
// name pattern and the tag rule.
enum class UploadRules { kAll, kBareMetal };

// Thread-compatible: callers must synchronize.
// The first sample that broke a rule.
struct UploadRefusal {
  int ret_code = 0;
  std::string message;
  int index = 0;  // position of the sample in the batch
};

// Decodes the whole body as one message of the schema (keys without regard to letter case),
// within the JSON bounds and a DocumentTurn; json::kDocumentBusy when the turn is taken.
Status DecodeJsonMessage(std::string_view body, google::protobuf::Message* msg);

// Decodes the whole body as one batch record: keys matched without regard to letter case,
// unknown keys and nulls ignored; malformed JSON, trailing data or a wrong type fail.
// A body of more than json::kBigDocumentValues values while another such body is being decoded
// fails with json::kDocumentBusy (answered 503).
Result<kestrel3::TransferRequest> DecodeUploadBody(std::string_view body);

// At least three non-empty runs of [a-z0-9] joined by single "." or "_".
bool ValidMetricName(std::string_view metric);
// Empty, or: no ":", and a first "=" that is neither the first nor the last character.
bool ValidTags(std::string_view tags);

// Checks the samples in order; the rules per sample: metric and endpoint present (110103),
// endpoint without line feed or "|" (110110), metric name (110111, kAll only), timestamp at
// least 1 (110112), tags (110113, kAll only). Nothing when every sample passes.
std::optional<UploadRefusal> ValidateUpload(const kestrel3::TransferRequest& req,
                                            UploadRules rules);

// {"Message": message, "RetCode": code}.
json::Json ResultRecord(std::string_view message, int ret_code);

// The record as an answer: status 200 when it carries RetCode 0, else 400.
Response RecordResponse(const json::Json& record);

// Whether a pushed-batch forwarding call failed: an error, or a record carrying a return code
// other than 0 (the transfer client refuses an empty batch that way without an error).
bool UploadFailed(const delivery::UploadResult& result);

// The handler: decode (110102), validate, forward with ThirdPartUpload and, when
// `transfer.gray` is set, ThirdPartGrayUpload; counts refusals and failures in `counters`.
Response Upload(const Request& req, PushForwarder& forwarder, const config::ConfigSource& config,
                PushCounters& counters);

}  // namespace k3::http

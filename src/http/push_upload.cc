/*
 * Handles a pushed batch from JSON body to answer. The body is checked against the parse limits,
 * decoded into a transfer request and validated sample by sample, then sent to the transfer
 * service and, when one is configured, to the gray service. The first step that fails ends the
 * request and decides the answer. Apart from the plain-text busy answer, replies are JSON records,
 * and failures are counted per service.
 */
#include "http/push_upload.h"

#include <utility>

#include "core/rpc_json.h"
#include "log/logger.h"

namespace k3::http {
namespace {

bool IsRunChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

Status DecodeJsonMessage(std::string_view body, google::protobuf::Message* msg) {
  // The turn covers the tree and the message decoded from it.
  Result<size_t> values = json::CheckLimits(body, json::Limits{});
  if (!values.ok()) return Error{values.error()};
  // Does not wait for a turn: the busy text goes up unchanged through DecodeUploadBody, and Upload
  // compares against it to tell a 503 from a format error.
  json::DocumentTurn turn(*values, /*wait=*/false);
  if (!turn.held()) return Error{json::kDocumentBusy};
  auto doc = json::Parse(body);
  if (!doc) return Error{doc.error()};
  return rpcjson::JsonToMessage(*doc, msg);
}

Result<kestrel3::TransferRequest> DecodeUploadBody(std::string_view body) {
  kestrel3::TransferRequest req;
  if (Status s = DecodeJsonMessage(body, &req); !s.ok()) return Error{s.error()};
  return req;
}

// Equivalent to matching ^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$, without a regex engine on
// the request path.
bool ValidMetricName(std::string_view metric) {
  // Counts only runs closed by a separator; the last run is still open when the loop ends.
  int runs = 0;
  size_t run_len = 0;
  for (char c : metric) {
    if (IsRunChar(c)) {
      ++run_len;
    } else if (c == '.' || c == '_') {
      if (run_len == 0) return false;
      ++runs;
      run_len = 0;
    } else {
      return false;
    }
  }
  // Refuses an empty name and one ending in a separator.
  if (run_len == 0) return false;
  // The open last run adds one: "cpu.idle_total" closes two runs and passes with three, "cpu.idle"
  // reaches only two and fails.
  return runs + 1 >= 3;
}

bool ValidTags(std::string_view tags) {
  if (tags.empty()) return true;
  if (tags.find(':') != std::string_view::npos) return false;
  size_t eq = tags.find('=');
  // Needs text before the first '=' and something after it: "host=a" passes, "=a" and "host=" do
  // not.
  return eq != std::string_view::npos && eq != 0 && eq != tags.size() - 1;
}

// Stops at the first bad sample, and within a sample the order of the checks decides which code is
// reported. Rules other than kAll skip the metric name and tag forms. The returned index lets the
// caller log the offending sample.
std::optional<UploadRefusal> ValidateUpload(const kestrel3::TransferRequest& req,
                                            UploadRules rules) {
  const bool all = rules == UploadRules::kAll;
  for (int i = 0; i < req.metricvalues_size(); ++i) {
    const auto& mv = req.metricvalues(i);
    if (mv.metric().empty() || mv.endpoint().empty()) {
      return UploadRefusal{kRetMetricEndpointNull, kMsgMetricEndpointNull, i};
    }
    if (mv.endpoint().find_first_of("\n|") != std::string::npos) {
      return UploadRefusal{kRetBadEndpoint, kMsgBadEndpoint, i};
    }
    if (all && !ValidMetricName(mv.metric())) {
      return UploadRefusal{kRetBadMetric, kMsgBadMetric, i};
    }
    // Also refuses a sample sent without a timestamp, which reads as 0.
    if (mv.timestamp() < 1) return UploadRefusal{kRetBadTimestamp, kMsgBadTimestamp, i};
    if (all && !ValidTags(mv.tags())) return UploadRefusal{kRetBadTags, kMsgBadTags, i};
  }
  return std::nullopt;
}

json::Json ResultRecord(std::string_view message, int ret_code) {
  return json::Json{{"Message", message}, {"RetCode", ret_code}};
}

Response RecordResponse(const json::Json& record) {
  const json::Json* code = json::FindKey(record, "RetCode");
  // A record with a missing or non-integer code is answered 400.
  bool ok = code && code->is_number_integer() && code->get<int64_t>() == kRetOk;
  return Response::Json(ok ? 200 : 400, json::Write(record));
}

bool UploadFailed(const delivery::UploadResult& result) {
  if (!result.status.ok()) return true;
  auto it = result.record.find("RetCode");
  // Unlike in RecordResponse, a missing code is no failure here: the status was already good. A
  // code that is present must be the integer kRetOk.
  return it != result.record.end() && !(it->is_number_integer() && it->get<int64_t>() == kRetOk);
}

Response Upload(const Request& req, PushForwarder& forwarder, const config::ConfigSource& config,
                PushCounters& counters) {
  // The server hands over the whole body or does not call the handler, so "Error data"
  // (110101) cannot arise here.
  auto decoded = DecodeUploadBody(req.body);
  // Checked before the failure branch, so a busy refusal is not counted as a failed batch.
  if (!decoded && decoded.error() == json::kDocumentBusy) {
    return Response::Text(503, json::kDocumentBusy);
  }
  if (!decoded) {
    counters.ThirdPartFailedNum.fetch_add(1, std::memory_order_relaxed);
    log::ERRORF("[http][Upload] Invalid data Format: {}", log::Excerpt(decoded.error()));
    return RecordResponse(ResultRecord(kMsgInvalidFormat, kRetInvalidFormat));
  }
  kestrel3::TransferRequest& batch = *decoded;

  json::Json record = json::Json::object();
  // Both fields are read before forwarding, which takes the batch by non-const reference.
  record["Total"] = batch.metricvalues_size();
  record["SessionId"] = batch.sessionid();

  if (auto refusal = ValidateUpload(batch, UploadRules::kAll)) {
    record["Message"] = refusal->message;
    record["RetCode"] = refusal->ret_code;
    counters.ThirdPartFailedNum.fetch_add(1, std::memory_order_relaxed);
    log::ERRORF("[http][Upload] {}, SessionId: {}, sample: {}", refusal->message,
                log::Excerpt(batch.sessionid()),
                log::Excerpt(rpcjson::ShortText(batch.metricvalues(refusal->index))));
    return RecordResponse(record);
  }

  delivery::UploadResult sent = forwarder.ThirdPartUpload(batch, 0);
  if (UploadFailed(sent)) {
    counters.ThirdPartFailedNum.fetch_add(1, std::memory_order_relaxed);
    // The pusher gets the record from the forwarding call, not the one started above.
    return Response::Json(400, json::Write(sent.record));
  }
  auto cfg = config ? config() : nullptr;
  // Reached only once the transfer service call has succeeded, so a 400 from the gray step does
  // not mean that nothing was forwarded.
  if (cfg && !cfg->transfer.gray.empty()) {
    delivery::UploadResult gray = forwarder.ThirdPartGrayUpload(batch, 0);
    if (UploadFailed(gray)) {
      counters.ThirdPartGrayFailedNum.fetch_add(1, std::memory_order_relaxed);
      return Response::Json(400, json::Write(gray.record));
    }
  }

  record["Message"] = kMsgOk;
  record["RetCode"] = kRetOk;
  return RecordResponse(record);
}

}  // namespace k3::http

#pragma once

// POST /api/update: a bare JSON array of samples, all with numeric values or all with text
// values, forwarded at once to the transfer service; plain-text answers.

#include <string>
#include <string_view>
#include <variant>

#include "core/config.h"
#include "delivery/batch.h"
#include "delivery/pushed_batch.h"
#include "delivery/transfer_client.h"
#include "http/http_types.h"
#include "http/push_forwarder.h"

namespace k3::http {

// Answer texts of refused bodies (status 400).
inline constexpr char kUpdateNotFloatOrString[] = "value type is not float64 or string";
inline constexpr char kUpdateNotUnique[] = "value type is not unique,valid is float64 or string";
inline constexpr char kUpdateMetricEndpointNull[] = "metric and endpoint is null";

// Thread-compatible: callers must synchronize.
// A body that cannot be forwarded: `text` is the exact answer body.
struct UpdateRefusal {
  std::string text;
  std::string why;  // for the log: what was wrong beyond `text`, when known
};

// A decoded body: numeric samples, text samples, or the refusal.
using UpdateBody = std::variant<delivery::Batch, delivery::StringValues, UpdateRefusal>;

// Decodes the first JSON value of `body`. The body is first read as numeric samples; it is
// read again as text samples only when that failed solely on types and the first wrong type in
// document order is a text in a sample's "Value". Keys are matched without regard to letter
// case, unknown keys and nulls are ignored. Every sample must then carry a metric and an
// endpoint. A body of more than json::kBigDocumentValues values while another such body is
// being decoded is refused with the text json::kDocumentBusy (answered 503). Pure: no logging,
// no forwarding.
// Numeric bodies are read in one streaming pass (NumericUpdateReader); the rest from a tree.
UpdateBody DecodeUpdateBody(std::string_view body);

// The same decoding, with numeric samples read straight into the request that will carry them,
// on an arena of its own.
using PushedUpdate = std::variant<delivery::PushedBatch, delivery::StringValues, UpdateRefusal>;
PushedUpdate DecodePushedUpdate(std::string_view body);

// The same decoding done wholly on the tree of the body: the reference the streaming pass is
// checked against.
UpdateBody DecodeUpdateBodyFromTree(std::string_view body);

// A canonical text of a decoding (the refusal, or every sample's fields), for comparing two.
std::string DescribeDecoding(const UpdateBody& decoded);
std::string DescribeDecoding(const PushedUpdate& decoded);

// The handler: decodes, then forwards numeric samples with Update (attempt 0) and, when
// `transfer.gray` is set, UpdateGray; text samples with StringUpdate. 200 "success", or 400
// with the refusal or the forwarding error's text.
Response Update(const Request& req, PushForwarder& forwarder, const config::ConfigSource& config);

// The same answers, deferred: numeric samples without a gray service go out with UpdateAsync,
// so that no worker waits for the transfer service; everything else is answered in place.
void UpdateDeferred(const Request& req, PushForwarder& forwarder,
                    const config::ConfigSource& config, Responder respond);

}  // namespace k3::http

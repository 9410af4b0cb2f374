#include "http/push_update.h"

#include <cstdint>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "http/numeric_update_reader.h"
#include "log/logger.h"

namespace k3::http {
namespace {

// Object keys are kept in document order: which wrong type comes first decides between the
// two answers, and that order is lost in a sorted object.
using OrderedJson = nlohmann::ordered_json;

// The first JSON value of the body; whatever follows it is not read. The caller has checked
// it against the parse bounds. Read in place: no copy of the body.
std::optional<OrderedJson> ParseFirstValue(std::string_view body) {
  OrderedJson v;
  nlohmann::detail::json_sax_dom_parser<OrderedJson> dom(v, /*allow_exceptions_=*/false);
  try {
    if (!OrderedJson::sax_parse(body.begin(), body.end(), &dom, OrderedJson::input_format_t::json,
                                /*strict=*/false)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return v;
}

bool IsInt64(const OrderedJson& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return true;
  return v.is_number_unsigned() &&
         v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}

int64_t Int64Of(const OrderedJson& v) {
  return v.is_number_unsigned() ? static_cast<int64_t>(v.get<uint64_t>()) : v.get<int64_t>();
}

// How reading the body as numeric samples went.
enum class NumericOutcome { kOk, kTextValueFirst, kOtherFailure };

// Reads one numeric sample; returns false on the first wrong type, with `text_value` telling
// whether that was a text in "Value". Later keys are not examined: only the first wrong type
// in document order matters.
bool ReadNumericSample(const OrderedJson& obj, TransferRequest_MetricValue* mv, bool* text_value) {
  for (const auto& item : obj.items()) {
    // Plain references, not a structured binding: the lambdas below capture them.
    const std::string& key = item.key();
    const OrderedJson& v = item.value();
    if (v.is_null()) continue;
    auto text = [&](std::string* field) {
      if (!v.is_string()) return false;
      *field = v.get<std::string>();
      return true;
    };
    auto integer = [&](int64_t* field) {
      if (!IsInt64(v)) return false;
      *field = Int64Of(v);
      return true;
    };
    bool ok = true;
    std::string s;
    int64_t n = 0;
    if (json::EqualFold(key, "Metric")) {
      if ((ok = text(&s))) mv->set_metric(std::move(s));
    } else if (json::EqualFold(key, "Endpoint")) {
      if ((ok = text(&s))) mv->set_endpoint(std::move(s));
    } else if (json::EqualFold(key, "Tags")) {
      if ((ok = text(&s))) mv->set_tags(std::move(s));
    } else if (json::EqualFold(key, "MetricType")) {
      if ((ok = text(&s))) mv->set_metrictype(std::move(s));
    } else if (json::EqualFold(key, "Timestamp")) {
      if ((ok = integer(&n))) mv->set_timestamp(n);
    } else if (json::EqualFold(key, "Frequency")) {
      if ((ok = integer(&n))) mv->set_frequency(n);
    } else if (json::EqualFold(key, "Value")) {
      if (v.is_number()) {
        mv->set_value(v.get<double>());
      } else {
        ok = false;
        *text_value = v.is_string();
      }
    }
    if (!ok) return false;
  }
  return true;
}

NumericOutcome ReadNumeric(const OrderedJson& doc, delivery::Batch* out) {
  if (!doc.is_array()) return NumericOutcome::kOtherFailure;
  for (const auto& e : doc) {
    auto mv = std::make_unique<TransferRequest_MetricValue>();
    if (!e.is_null()) {
      if (!e.is_object()) return NumericOutcome::kOtherFailure;
      bool text_value = false;
      if (!ReadNumericSample(e, mv.get(), &text_value)) {
        return text_value ? NumericOutcome::kTextValueFirst : NumericOutcome::kOtherFailure;
      }
    }
    out->push_back(std::move(mv));
  }
  return NumericOutcome::kOk;
}

// Reads the body as text samples: any wrong type fails. Keys other than the five of a text
// sample are ignored whatever their type.
bool ReadText(const OrderedJson& doc, delivery::StringValues* out) {
  for (const auto& e : doc) {
    auto* mv = out->Add();
    if (e.is_null()) continue;
    if (!e.is_object()) return false;
    for (const auto& [key, v] : e.items()) {
      if (v.is_null()) continue;
      std::string* field = nullptr;
      if (json::EqualFold(key, "Metric")) {
        field = mv->mutable_metric();
      } else if (json::EqualFold(key, "Endpoint")) {
        field = mv->mutable_endpoint();
      } else if (json::EqualFold(key, "Tags")) {
        field = mv->mutable_tags();
      } else if (json::EqualFold(key, "Value")) {
        field = mv->mutable_value();
      } else if (json::EqualFold(key, "Timestamp")) {
        if (!IsInt64(v)) return false;
        mv->set_timestamp(Int64Of(v));
        continue;
      } else {
        continue;
      }
      if (!v.is_string()) return false;
      *field = v.get<std::string>();
    }
  }
  return true;
}

// Whether every sample carries both a metric and an endpoint.
bool AllNamed(const delivery::Batch& samples) {
  for (const auto& mv : samples) {
    if (mv->metric().empty() || mv->endpoint().empty()) return false;
  }
  return true;
}

template <typename Samples>
bool AllNamed(const Samples& samples) {
  for (const auto& mv : samples) {
    if (mv.metric().empty() || mv.endpoint().empty()) return false;
  }
  return true;
}

}  // namespace

namespace {

// Decodes the tree of the first value, which the caller has checked against the bounds.
// `numeric_failed_on_text` skips the numeric reading when it is known to stop at a text value.
UpdateBody DecodeTree(std::string_view body, size_t values, bool numeric_failed_on_text) {
  json::DocumentTurn turn(values, /*wait=*/false);
  if (!turn.held()) return UpdateRefusal{json::kDocumentBusy, {}};
  auto doc = ParseFirstValue(body);
  if (!doc) return UpdateRefusal{kUpdateNotFloatOrString, {}};

  if (!numeric_failed_on_text) {
    delivery::Batch numeric;
    switch (ReadNumeric(*doc, &numeric)) {
      case NumericOutcome::kOk:
        if (!AllNamed(numeric)) return UpdateRefusal{kUpdateMetricEndpointNull, {}};
        return numeric;
      case NumericOutcome::kOtherFailure:
        return UpdateRefusal{kUpdateNotFloatOrString, {}};
      case NumericOutcome::kTextValueFirst:
        break;
    }
  }
  delivery::StringValues text;
  if (!ReadText(*doc, &text)) return UpdateRefusal{kUpdateNotUnique, {}};
  if (!AllNamed(text)) return UpdateRefusal{kUpdateMetricEndpointNull, {}};
  return text;
}

// The numeric samples of a decoded body are in the request it was decoded into.
struct SamplesInRequest {};
using DecodedInto = std::variant<SamplesInRequest, delivery::StringValues, UpdateRefusal>;

// Decodes `body` as DecodeUpdateBody does; numeric samples end up in `into` (which has none),
// read there directly or taken over from the tree.
DecodedInto DecodeInto(std::string_view body, kestrel3::TransferRequest& into) {
  NumericUpdateReader reader(json::Limits{}, into);
  using Outcome = NumericUpdateReader::Outcome;
  UpdateBody tree = UpdateRefusal{kUpdateNotFloatOrString, {}};
  switch (reader.Read(body)) {
    case Outcome::kSamples:
      if (!AllNamed(into.metricvalues())) return UpdateRefusal{kUpdateMetricEndpointNull, {}};
      return SamplesInRequest{};
    case Outcome::kOverLimits:
      return UpdateRefusal{kUpdateNotFloatOrString, reader.limit_error()};
    case Outcome::kNotSamples:
    case Outcome::kSyntaxError:
      return UpdateRefusal{kUpdateNotFloatOrString, {}};
    case Outcome::kBusy:
      return UpdateRefusal{json::kDocumentBusy, {}};
    case Outcome::kTextValueFirst:
      tree = DecodeTree(body, reader.values(), /*numeric_failed_on_text=*/true);
      break;
    case Outcome::kRepeatedKey:
      tree = DecodeTree(body, reader.values(), /*numeric_failed_on_text=*/false);
      break;
  }
  into.clear_metricvalues();  // what the reader built before it stopped
  if (auto* refusal = std::get_if<UpdateRefusal>(&tree)) return std::move(*refusal);
  if (auto* text = std::get_if<delivery::StringValues>(&tree)) return std::move(*text);
  auto* values = into.mutable_metricvalues();
  // A heap sample added to a request on an arena is owned by the arena from then on.
  for (auto& sample : std::get<delivery::Batch>(tree)) values->AddAllocated(sample.release());
  return SamplesInRequest{};
}

}  // namespace

UpdateBody DecodeUpdateBody(std::string_view body) {
  kestrel3::TransferRequest into;
  DecodedInto decoded = DecodeInto(body, into);
  if (auto* refusal = std::get_if<UpdateRefusal>(&decoded)) return std::move(*refusal);
  if (auto* text = std::get_if<delivery::StringValues>(&decoded)) return std::move(*text);
  // The request is on the heap, so its samples are handed over without a copy.
  const int n = into.metricvalues_size();
  std::vector<TransferRequest_MetricValue*> taken(static_cast<size_t>(n));
  into.mutable_metricvalues()->ExtractSubrange(0, n, taken.data());
  delivery::Batch batch;
  batch.reserve(taken.size());
  for (auto* sample : taken) batch.emplace_back(sample);
  return batch;
}

PushedUpdate DecodePushedUpdate(std::string_view body) {
  delivery::PushedBatch pushed(body.size());
  DecodedInto decoded = DecodeInto(body, pushed.request());
  if (auto* refusal = std::get_if<UpdateRefusal>(&decoded)) return std::move(*refusal);
  if (auto* text = std::get_if<delivery::StringValues>(&decoded)) return std::move(*text);
  return pushed;
}

UpdateBody DecodeUpdateBodyFromTree(std::string_view body) {
  Result<size_t> values = json::CheckLimits(body, json::Limits{}, /*first_value_only=*/true);
  if (!values.ok()) return UpdateRefusal{kUpdateNotFloatOrString, values.error()};
  return DecodeTree(body, *values, /*numeric_failed_on_text=*/false);
}

std::string DescribeDecoding(const UpdateBody& decoded) {
  if (const auto* refusal = std::get_if<UpdateRefusal>(&decoded)) {
    return "refused: " + refusal->text + " (" + refusal->why + ")";
  }
  std::string out;
  if (const auto* batch = std::get_if<delivery::Batch>(&decoded)) {
    out = "numeric:";
    for (const auto& mv : *batch) out += "\n" + mv->ShortDebugString();
  } else {
    out = "text:";
    for (const auto& mv : std::get<delivery::StringValues>(decoded)) {
      out += "\n" + mv.ShortDebugString();
    }
  }
  return out;
}

std::string DescribeDecoding(const PushedUpdate& decoded) {
  if (const auto* pushed = std::get_if<delivery::PushedBatch>(&decoded)) {
    return DescribeDecoding(UpdateBody(pushed->CopyToBatch()));
  }
  if (const auto* text = std::get_if<delivery::StringValues>(&decoded)) {
    return DescribeDecoding(UpdateBody(*text));
  }
  return DescribeDecoding(UpdateBody(std::get<UpdateRefusal>(decoded)));
}

namespace {

// Logs a refused body and gives its answer.
Response Refuse(const UpdateRefusal& refusal, const Request& req) {
  if (refusal.text == json::kDocumentBusy) return Response::Text(503, refusal.text);
  if (refusal.text == kUpdateNotFloatOrString) {
    if (!refusal.why.empty()) {
      log::ERRORF("[http][Update] value type is not float64 or string ({}), body: {}",
                  refusal.why, log::Excerpt(req.body));
    } else {
      log::ERRORF("[http][Update] value type is not float64 or string, body: {}",
                  log::Excerpt(req.body));
    }
  } else if (refusal.text == kUpdateNotUnique) {
    log::ERROR("[http][Update] value type is not unique", log::Excerpt(req.body));
  }
  return Response::Text(400, refusal.text);
}

Response Forwarded(const Status& s) {
  return s.ok() ? Response::Text(200, "success") : Response::Text(400, s.error());
}

// Both services get the same samples, one after the other: answered in place.
Response UpdateBoth(const Request& req, PushForwarder& forwarder) {
  UpdateBody decoded = DecodeUpdateBody(req.body);
  if (auto* refusal = std::get_if<UpdateRefusal>(&decoded)) return Refuse(*refusal, req);
  if (auto* text = std::get_if<delivery::StringValues>(&decoded)) {
    return Forwarded(forwarder.StringUpdate(std::move(*text)));
  }
  auto& batch = std::get<delivery::Batch>(decoded);
  if (Status s = forwarder.Update(batch, 0); !s.ok()) return Forwarded(s);
  return Forwarded(forwarder.UpdateGray(batch));
}

}  // namespace

void UpdateDeferred(const Request& req, PushForwarder& forwarder,
                    const config::ConfigSource& config, Responder respond) {
  auto cfg = config ? config() : nullptr;
  if (cfg && !cfg->transfer.gray.empty()) return respond(UpdateBoth(req, forwarder));

  PushedUpdate decoded = DecodePushedUpdate(req.body);
  if (auto* refusal = std::get_if<UpdateRefusal>(&decoded)) return respond(Refuse(*refusal, req));
  if (auto* text = std::get_if<delivery::StringValues>(&decoded)) {
    return respond(Forwarded(forwarder.StringUpdate(std::move(*text))));
  }
  forwarder.UpdateAsync(std::move(std::get<delivery::PushedBatch>(decoded)),
                        [respond](Status s) { respond(Forwarded(s)); });
}

Response Update(const Request& req, PushForwarder& forwarder, const config::ConfigSource& config) {
  std::promise<Response> answer;
  std::future<Response> answered = answer.get_future();
  UpdateDeferred(req, forwarder, config,
                 Responder([&answer](Response r) { answer.set_value(std::move(r)); }));
  return answered.get();
}

}  // namespace k3::http

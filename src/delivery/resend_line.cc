/*
 * Turns samples into the JSON lines of a resend file and back. Writing goes through small append
 * helpers that grow one string and drop empty fields; reading parses the line once and hands each
 * field present to a setter. Since both directions treat a missing field as empty or zero, a
 * finite sample survives the round trip although its line omits such fields.
 */
#include "delivery/resend_line.h"

#include <cmath>

#include "core/json.h"

namespace k3::delivery {
namespace {

void AppendKey(std::string& out, std::string_view key) {
  // The text starts as a lone brace, so a length of 1 means no key has been written yet. Any
  // longer text already holds a field and needs a comma first, whichever fields were left out.
  out += out.size() > 1 ? ",\"" : "\"";
  // Keys go in unescaped, so they must be plain literals like those passed below; values are
  // quoted by AppendQuoted.
  out += key;
  out += "\":";
}

void AppendText(std::string& out, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  AppendKey(out, key);
  json::AppendQuoted(out, value);
}

void AppendInt(std::string& out, std::string_view key, int64_t value) {
  if (value == 0) return;
  AppendKey(out, key);
  out += std::to_string(value);
}

// Reads the text field `key` into `set` when present and not null.
template <typename Setter>
Status ReadText(const json::Json& obj, std::string_view key, Setter set) {
  const json::Json* v = json::FindKey(obj, key);
  // The setter is not called for a missing or null key, which leaves the sample's default in
  // place.
  if (v == nullptr || v->is_null()) return Status::Ok();
  Result<std::string> s = json::AsString(*v, key);
  if (!s.ok()) return Error{s.error()};
  set(std::move(s.value()));
  return Status::Ok();
}

template <typename Setter>
Status ReadInt(const json::Json& obj, std::string_view key, Setter set) {
  const json::Json* v = json::FindKey(obj, key);
  if (v == nullptr || v->is_null()) return Status::Ok();
  Result<int64_t> i = json::AsInt64(*v, key);
  if (!i.ok()) return Error{i.error()};
  set(i.value());
  return Status::Ok();
}

}  // namespace

std::string MarshalResendLine(const TransferRequest_MetricValue& sample) {
  if (!std::isfinite(sample.value())) return std::string();
  std::string out = "{";
  AppendText(out, "Metric", sample.metric());
  AppendText(out, "Endpoint", sample.endpoint());
  AppendText(out, "Tags", sample.tags());
  if (sample.value() != 0) {
    AppendKey(out, "Value");
    out += json::FormatDouble(sample.value());
  }
  AppendInt(out, "Timestamp", sample.timestamp());
  AppendText(out, "MetricType", sample.metrictype());
  AppendInt(out, "Frequency", sample.frequency());
  out += '}';
  return out;
}

Result<MetricValuePtr> UnmarshalResendLine(std::string_view line) {
  Result<json::Json> parsed = json::Parse(line);
  if (!parsed.ok()) return Error{parsed.error()};
  const json::Json& obj = parsed.value();
  auto sample = std::make_unique<TransferRequest_MetricValue>();
  if (obj.is_null()) return sample;  // "null" decodes to an empty sample
  if (!obj.is_object()) {
    return Error{"json: cannot unmarshal " + std::string(obj.type_name()) + " into a sample"};
  }
  // The lambdas keep this plain pointer while the unique_ptr stays the owner. Each later field is
  // read only while the status is ok, so the first bad field decides the error and the partly
  // filled sample is discarded.
  TransferRequest_MetricValue* s = sample.get();
  Status st = ReadText(obj, "Metric", [s](std::string v) { s->set_metric(std::move(v)); });
  if (st.ok()) {
    st = ReadText(obj, "Endpoint", [s](std::string v) { s->set_endpoint(std::move(v)); });
  }
  if (st.ok()) st = ReadText(obj, "Tags", [s](std::string v) { s->set_tags(std::move(v)); });
  if (st.ok()) {
    const json::Json* v = json::FindKey(obj, "Value");
    if (v != nullptr && !v->is_null()) {
      Result<double> d = json::AsDouble(*v, "Value");
      if (d.ok()) {
        s->set_value(d.value());
      } else {
        st = Error{d.error()};
      }
    }
  }
  if (st.ok()) st = ReadInt(obj, "Timestamp", [s](int64_t v) { s->set_timestamp(v); });
  if (st.ok()) {
    st = ReadText(obj, "MetricType", [s](std::string v) { s->set_metrictype(std::move(v)); });
  }
  if (st.ok()) st = ReadInt(obj, "Frequency", [s](int64_t v) { s->set_frequency(v); });
  if (!st.ok()) return Error{st.error()};
  return sample;
}

}  // namespace k3::delivery

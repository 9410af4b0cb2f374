#include "http/numeric_update_reader.h"

#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

namespace k3::http {

// Parser events into the reader. Counting comes first: a bound crossed ends the pass.
class NumericUpdateSax final : public nlohmann::json_sax<json::Json> {
 public:
  explicit NumericUpdateSax(NumericUpdateReader& r) : r_(r) {}

  bool null() override { return Scalar([&] { r_.OtherScalar(/*null=*/true); }); }
  bool boolean(bool) override { return Scalar([&] { r_.OtherScalar(/*null=*/false); }); }
  bool number_integer(number_integer_t n) override {
    return Scalar([&] { r_.Integer(n); });
  }
  bool number_unsigned(number_unsigned_t n) override {
    if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Scalar([&] { r_.Integer(static_cast<int64_t>(n)); });
    }
    // Past int64: a number for "Value", wrong for the integer fields.
    return Scalar([&] { r_.Fraction(static_cast<double>(n)); });
  }
  bool number_float(number_float_t d, const string_t&) override {
    return Scalar([&] { r_.Fraction(d); });
  }
  bool string(string_t& s) override { return Scalar([&] { r_.Text(s); }); }
  bool binary(binary_t&) override { return Scalar([&] { r_.OtherScalar(/*null=*/false); }); }
  bool start_object(std::size_t) override { return Open(/*object=*/true); }
  bool start_array(std::size_t) override { return Open(/*object=*/false); }
  bool end_object() override { return Close(/*object=*/true); }
  bool end_array() override { return Close(/*object=*/false); }
  bool key(string_t& k) override {
    r_.Key(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    syntax_error = true;
    return false;
  }

  bool syntax_error = false;

 private:
  template <typename Apply>
  bool Scalar(Apply apply) {
    if (!r_.counter_.Value()) return false;
    r_.TakeTurnIfBig();
    r_.Scalar();
    apply();
    return true;
  }
  bool Open(bool object) {
    if (!r_.counter_.Open()) return false;
    r_.TakeTurnIfBig();
    r_.StartContainer(object);
    return true;
  }
  bool Close(bool object) {
    r_.counter_.Close();
    r_.EndContainer(object);
    return true;
  }

  NumericUpdateReader& r_;
};

namespace {

// One tape per thread, grown up to what the largest body read on it needs (at most
// kTapeBodyBytes), so a steady stream of pushes allocates nothing for parsing.
simdjson::dom::parser& ThreadTapeParser() {
  thread_local simdjson::dom::parser parser(NumericUpdateReader::kTapeBodyBytes);
  return parser;
}

enum class Walk { kGoOn, kStopped, kNeedsText };

// Gives `sax` the events the SAX parser gives for the same document, in document order.
Walk WalkTape(simdjson::dom::element e, NumericUpdateSax& sax) {
  using simdjson::dom::element_type;
  auto go_on = [](bool ok) { return ok ? Walk::kGoOn : Walk::kStopped; };
  switch (e.type()) {
    case element_type::ARRAY: {
      if (!sax.start_array(static_cast<std::size_t>(-1))) return Walk::kStopped;
      const simdjson::dom::array elements = e.get_array().value_unsafe();
      for (simdjson::dom::element child : elements) {
        if (Walk w = WalkTape(child, sax); w != Walk::kGoOn) return w;
      }
      return go_on(sax.end_array());
    }
    case element_type::OBJECT: {
      if (!sax.start_object(static_cast<std::size_t>(-1))) return Walk::kStopped;
      const simdjson::dom::object fields = e.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair field : fields) {
        std::string key(field.key);
        if (!sax.key(key)) return Walk::kStopped;
        if (Walk w = WalkTape(field.value, sax); w != Walk::kGoOn) return w;
      }
      return go_on(sax.end_object());
    }
    case element_type::INT64:
      return go_on(sax.number_integer(e.get_int64().value_unsafe()));
    case element_type::UINT64:
      return go_on(sax.number_unsigned(e.get_uint64().value_unsafe()));
    case element_type::DOUBLE: {
      const double d = e.get_double().value_unsafe();
      // "-0" is an integer to the SAX parser and "-0.0" a fraction; the tape holds both as
      // the same double.
      if (d == 0 && std::signbit(d)) return Walk::kNeedsText;
      std::string no_text;
      return go_on(sax.number_float(d, no_text));
    }
    case element_type::STRING: {
      std::string text(e.get_string().value_unsafe());
      return go_on(sax.string(text));
    }
    case element_type::BOOL:
      return go_on(sax.boolean(e.get_bool().value_unsafe()));
    case element_type::NULL_VALUE:
      return go_on(sax.null());
  }
  return Walk::kNeedsText;
}

}  // namespace

bool NumericUpdateReader::ReadTape(std::string_view body, Outcome* outcome) {
  if (body.size() > kTapeBodyBytes) return false;
  simdjson::dom::element doc;
  if (ThreadTapeParser().parse(body.data(), body.size(), /*realloc_if_needed=*/true).get(doc) !=
      simdjson::SUCCESS) {
    return false;  // not one valid document: the SAX parser tells what it is
  }
  NumericUpdateSax sax(*this);
  if (WalkTape(doc, sax) == Walk::kNeedsText) {
    Reset();
    return false;
  }
  *outcome = counter_.error().empty() ? state_.outcome : Outcome::kOverLimits;
  return true;
}

void NumericUpdateReader::Reset() {
  counter_ = json::LimitCounter(limits_);
  into_.mutable_metricvalues()->Clear();
  state_ = {};
}

NumericUpdateReader::Outcome NumericUpdateReader::Read(std::string_view body) {
  if (Outcome outcome; parser_ == Parser::kAny && ReadTape(body, &outcome)) return outcome;
  NumericUpdateSax sax(*this);
  bool completed = false;
  try {
    completed = json::Json::sax_parse(body.begin(), body.end(), &sax,
                                      json::Json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception&) {
    return Outcome::kSyntaxError;
  }
  if (!counter_.error().empty()) return Outcome::kOverLimits;
  if (!completed || sax.syntax_error) return Outcome::kSyntaxError;
  return state_.outcome;
}

NumericUpdateReader::Field NumericUpdateReader::FieldOf(std::string_view key) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"Metric", Field::kMetric},         {"Endpoint", Field::kEndpoint},
      {"Tags", Field::kTags},             {"MetricType", Field::kMetricType},
      {"Timestamp", Field::kTimestamp},   {"Frequency", Field::kFrequency},
      {"Value", Field::kValue},
  };
  for (const auto& [name, field] : kFields) {
    if (json::EqualFold(key, name)) return field;
  }
  return Field::kOther;
}

void NumericUpdateReader::Fail(Outcome why) {
  if (state_.outcome == Outcome::kSamples) state_.outcome = why;
  state_.building = false;
}

void NumericUpdateReader::TakeTurnIfBig() {
  if (!state_.building || state_.turn || counter_.values() <= json::kBigDocumentValues) return;
  state_.turn = std::make_unique<json::DocumentTurn>(counter_.values(), /*wait=*/false);
  if (!state_.turn->held()) Fail(Outcome::kBusy);
}

// Depths below are those of the event: 0 the body's value, 1 an element of the array, 2 the
// value of a sample's key.
void NumericUpdateReader::Scalar() {
  if (counter_.depth() == 0) Fail(Outcome::kNotSamples);
}

void NumericUpdateReader::StartContainer(bool object) {
  const size_t depth = counter_.depth() - 1;
  if (depth == 0) {
    if (object) Fail(Outcome::kNotSamples);
  } else if (depth == 1) {
    if (!object) {
      Fail(Outcome::kNotSamples);
    } else {
      if (state_.building) state_.sample = into_.add_metricvalues();
      state_.watching_keys = state_.building;
      state_.seen_fields = 0;
      state_.field = Field::kOther;
    }
  } else if (depth == 2 && state_.building && state_.field != Field::kOther) {
    Fail(Outcome::kNotSamples);  // a field given an array or object
  }
}

void NumericUpdateReader::EndContainer(bool object) {
  if (!object || counter_.depth() != 1) return;
  state_.watching_keys = false;
}

void NumericUpdateReader::Key(std::string_view key) {
  // A tree keeps a repeated key once, at the place of its first, with the last value: in the
  // sample that decides the answer that can change which wrong type comes first, so the tree
  // decides instead. Once that sample has ended, the answer is known.
  if (!state_.watching_keys || counter_.depth() != 2) return;
  state_.field = FieldOf(key);
  if (state_.field == Field::kOther) return;
  const unsigned bit = 1u << static_cast<unsigned>(state_.field);
  if (state_.seen_fields & bit) {
    state_.outcome = Outcome::kRepeatedKey;
    state_.building = false;
    state_.watching_keys = false;
    return;
  }
  state_.seen_fields |= bit;
}

void NumericUpdateReader::OtherScalar(bool null) {
  if (!state_.building) return;
  if (counter_.depth() == 1) {
    // A null element is an empty sample; anything else is not a sample.
    if (null) {
      into_.add_metricvalues();
    } else {
      Fail(Outcome::kNotSamples);
    }
  } else if (counter_.depth() == 2 && !null && state_.field != Field::kOther) {
    Fail(Outcome::kNotSamples);
  }
}

bool NumericUpdateReader::ReadsSampleField() {
  if (!state_.building) return false;
  if (counter_.depth() == 1) {
    Fail(Outcome::kNotSamples);  // an array element that is a number or a text
    return false;
  }
  return counter_.depth() == 2;
}

void NumericUpdateReader::Text(std::string& s) {
  if (!ReadsSampleField()) return;
  switch (state_.field) {
    case Field::kMetric: return state_.sample->set_metric(std::move(s));
    case Field::kEndpoint: return state_.sample->set_endpoint(std::move(s));
    case Field::kTags: return state_.sample->set_tags(std::move(s));
    case Field::kMetricType: return state_.sample->set_metrictype(std::move(s));
    case Field::kValue: return Fail(Outcome::kTextValueFirst);
    case Field::kTimestamp:
    case Field::kFrequency: return Fail(Outcome::kNotSamples);
    case Field::kOther: return;
  }
}

void NumericUpdateReader::Integer(int64_t n) {
  if (!ReadsSampleField()) return;
  switch (state_.field) {
    case Field::kTimestamp: return state_.sample->set_timestamp(n);
    case Field::kFrequency: return state_.sample->set_frequency(n);
    case Field::kValue: return state_.sample->set_value(static_cast<double>(n));
    case Field::kMetric:
    case Field::kEndpoint:
    case Field::kTags:
    case Field::kMetricType: return Fail(Outcome::kNotSamples);
    case Field::kOther: return;
  }
}

void NumericUpdateReader::Fraction(double d) {
  if (!ReadsSampleField()) return;
  if (state_.field == Field::kValue) return state_.sample->set_value(d);
  if (state_.field != Field::kOther) Fail(Outcome::kNotSamples);
}

std::string DescribeNumericRead(std::string_view body, NumericUpdateReader::Parser parser) {
  kestrel3::TransferRequest samples;
  NumericUpdateReader reader(json::Limits{}, samples, parser);
  const auto outcome = reader.Read(body);
  std::string out = "outcome " + std::to_string(static_cast<int>(outcome)) + ", " +
                    std::to_string(reader.values()) + " values, bound error '" +
                    reader.limit_error() + "'";
  if (outcome == NumericUpdateReader::Outcome::kSamples) {
    for (const auto& mv : samples.metricvalues()) out += "\n" + mv.ShortDebugString();
  }
  return out;
}

}  // namespace k3::http

#pragma once

// Reads an /api/update body as numeric samples in one streaming pass, building the batch as
// the parser goes: no tree, no second pass for the bounds. It gives the same answer as
// decoding the tree of the body (push_update.cc), which remains for what this reader hands
// back: bodies whose first wrong type is a text value (read again as text samples) and
// samples that repeat a key (a tree keeps one entry per key, at the place of the first).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "delivery/batch.h"

namespace k3::http {

// Thread-compatible: one reader per body.
class NumericUpdateReader {
 public:
  enum class Outcome {
    kSamples,         // every sample read; samples() holds them
    kNotSamples,      // not an array of objects, or a wrong type other than a text value
    kTextValueFirst,  // the first wrong type in document order is a text in "Value"
    kRepeatedKey,     // a sample names a field twice: decode the tree instead
    kSyntaxError,     // not JSON (up to the end of the first value)
    kOverLimits,      // past the bounds: limit_error() tells which
    kBusy,            // a big body while another big document is being read
  };

  explicit NumericUpdateReader(const json::Limits& limits) : counter_(limits) {}
  NumericUpdateReader(const NumericUpdateReader&) = delete;
  NumericUpdateReader& operator=(const NumericUpdateReader&) = delete;

  // Reads the first JSON value of `body`; whatever follows it is not read.
  Outcome Read(std::string_view body);

  delivery::Batch& samples() { return samples_; }
  const std::string& limit_error() const { return counter_.error(); }
  // Values read, up to where the pass stopped.
  size_t values() const { return counter_.values(); }

 private:
  friend class NumericUpdateSax;

  enum class Field { kOther, kMetric, kEndpoint, kTags, kMetricType, kTimestamp, kFrequency, kValue };

  static Field FieldOf(std::string_view key);

  // Parser events, already counted against the bounds.
  void Scalar();                  // a value that is not a container, applied by the caller
  void StartContainer(bool object);
  void EndContainer(bool object);
  void Key(std::string_view key);
  void Text(std::string& s);
  void Integer(int64_t n);
  void Fraction(double d);
  void OtherScalar(bool null);         // null or boolean
  // Stops building at the first wrong type; the pass goes on for syntax and bounds.
  void Fail(Outcome why);
  // A big body takes the process-wide document turn before it builds more.
  void TakeTurnIfBig();

  json::LimitCounter counter_;
  delivery::Batch samples_;
  std::optional<json::DocumentTurn> turn_;
  Outcome outcome_ = Outcome::kSamples;
  bool building_ = true;
  bool seen_top_ = false;             // the first value has started
  MetricValuePtr sample_;             // the sample being read (depth 2)
  Field field_ = Field::kOther;       // field of the last key at depth 2
  unsigned seen_fields_ = 0;          // bit per Field named so far in this sample
  bool watching_keys_ = false;        // repeated keys in this sample matter to the answer
};

}  // namespace k3::http

#pragma once

// Reads an /api/update body as numeric samples in one pass over its parser's events, building
// them into the request that will carry them as it goes: no tree of its own, no second pass for
// the bounds. Bodies of usual size (up to kTapeBodyBytes) that are one valid document are parsed
// by the vectorised parser into a reused tape whose walk gives the same events; the rest stream
// through the SAX parser. Both give the same answer as decoding the tree of the body
// (push_update.cc), which remains for what this reader hands back: bodies whose first wrong type
// is a text value (read again as text samples) and samples that repeat a key (a tree keeps one
// entry per key, at the place of the first).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "kestrel3.pb.h"

namespace k3::http {

// Thread-compatible: one reader per body.
class NumericUpdateReader {
 public:
  enum class Outcome {
    kSamples,         // every sample read; they are the request's metric values
    kNotSamples,      // not an array of objects, or a wrong type other than a text value
    kTextValueFirst,  // the first wrong type in document order is a text in "Value"
    kRepeatedKey,     // a sample names a field twice: decode the tree instead
    kSyntaxError,     // not JSON (up to the end of the first value)
    kOverLimits,      // past the bounds: limit_error() tells which
    kBusy,            // a big body while another big document is being read
  };

  // Bodies up to this size may be parsed into a tape; each HTTP worker keeps one tape of about
  // 16 times this size while it lives.
  static constexpr size_t kTapeBodyBytes = 64 * 1024;

  enum class Parser {
    kAny,        // the tape when the body allows it, the SAX parser otherwise
    kSaxOnly,    // always the SAX parser (to compare the two)
  };

  // Samples are added to the metric values of `into`, which must have none, and live where it
  // lives (on its arena, if it has one). When the outcome is not kSamples, `into` holds what
  // was read up to the stop: the caller drops it.
  NumericUpdateReader(const json::Limits& limits, kestrel3::TransferRequest& into,
                      Parser parser = Parser::kAny)
      : limits_(limits), parser_(parser), counter_(limits), into_(into) {}
  NumericUpdateReader(const NumericUpdateReader&) = delete;
  NumericUpdateReader& operator=(const NumericUpdateReader&) = delete;

  // Reads the first JSON value of `body`; whatever follows it is not read.
  Outcome Read(std::string_view body);

  const std::string& limit_error() const { return counter_.error(); }
  // Values read, up to where the pass stopped.
  size_t values() const { return counter_.values(); }

 private:
  friend class NumericUpdateSax;

  // Reads `body` through the tape; false when the tape cannot decide exactly as the SAX
  // parser would (not one valid document, too big, or a value whose reading depends on its
  // text), and then the reader is as new.
  bool ReadTape(std::string_view body, Outcome* outcome);
  void Reset();

  enum class Field { kOther, kMetric, kEndpoint, kTags, kMetricType, kTimestamp, kFrequency, kValue };

  static Field FieldOf(std::string_view key);

  // Parser events, already counted against the bounds.
  void Scalar();                  // a value that is not a container, applied by the caller
  void StartContainer(bool object);
  void EndContainer(bool object);
  void Key(std::string_view key);
  // Whether a scalar event is the value of a sample's key and the batch is still being built;
  // a scalar array element ends the building.
  bool ReadsSampleField();
  void Text(std::string& s);
  void Integer(int64_t n);
  void Fraction(double d);
  void OtherScalar(bool null);         // null or boolean
  // Stops building at the first wrong type; the pass goes on for syntax and bounds.
  void Fail(Outcome why);
  // A big body takes the process-wide document turn before it builds more.
  void TakeTurnIfBig();

  const json::Limits limits_;
  const Parser parser_;
  json::LimitCounter counter_;
  kestrel3::TransferRequest& into_;
  // What one read builds and tracks, as a new reader has it: Reset() restores it whole, so
  // these initialisers are the one place its starting values are written.
  struct ReadState {
    std::unique_ptr<json::DocumentTurn> turn;  // held while a big body is built
    Outcome outcome = Outcome::kSamples;
    bool building = true;
    kestrel3::TransferRequest_MetricValue* sample = nullptr;  // the sample being read, in into_
    Field field = Field::kOther;   // field of the last key at depth 2
    unsigned seen_fields = 0;      // bit per Field named so far in this sample
    bool watching_keys = false;    // repeated keys in this sample matter to the answer
  };
  ReadState state_;
};

// Reads `body` with a new reader using `parser` and describes everything the reader hands
// back (outcome, values counted, bound error, every sample), so that tests and the fuzzer can
// check that the tape and the SAX parser read alike.
std::string DescribeNumericRead(std::string_view body, NumericUpdateReader::Parser parser);

}  // namespace k3::http

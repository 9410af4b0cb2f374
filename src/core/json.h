#pragma once

// JSON helpers shared by the configuration loader, the RPC renderings and the HTTP answers.
//
// Parsing uses nlohmann::json. Reading is strict and case-insensitive on keys (an exact match
// wins over a case-insensitive one); writing is our own: keys in ascending byte order, <, > and
// & escaped as \u003c, \u003e and \u0026, shortest round-trip doubles, no trailing line end.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace k3::json {

using Json = nlohmann::json;

// Bounds on a document before it is turned into a tree. A tree costs tens of bytes per value,
// so a body of a few bytes per value ("[[],[],...]", "[1,1,...]") or a deep nesting ("[[[[...")
// would take tens of times its own size in memory; these are refused instead.
struct Limits {
  size_t max_depth = 64;           // arrays and objects inside each other
  size_t max_values = 1'000'000;   // values of any kind, containers and keys' values included
};

// Counts values and nesting against `limits` for a streaming reader: call Value() for each
// scalar, Open() for each array or object and Close() at its end. The first bound crossed
// makes the call return false and error() tell which ("JSON nested deeper than 64 levels",
// "JSON holds more than 1000000 values"). Containers count as values.
class LimitCounter {
 public:
  explicit LimitCounter(const Limits& limits) : limits_(limits) {}

  bool Value();
  bool Open();
  void Close() { --depth_; }

  const std::string& error() const { return error_; }
  size_t values() const { return values_; }
  size_t depth() const { return depth_; }

 private:
  Limits limits_;
  size_t depth_ = 0;
  size_t values_ = 0;
  std::string error_;
};

// Checks `text` against `limits` with a streaming pass that builds nothing, and returns the
// number of values it holds (counted up to where a syntax error stops the pass). With
// `first_value_only` the check ends after the first complete value (what follows is not read);
// otherwise the whole text must be one document. Fails with a message such as "JSON nested
// deeper than 64 levels" or "JSON holds more than 1000000 values"; a syntax error is not
// reported here (the parser that follows reports it).
Result<size_t> CheckLimits(std::string_view text, const Limits& limits,
                           bool first_value_only = false);

// Documents of more than this many values are turned into trees one at a time in the whole
// process; smaller ones at once. A tree of a million values takes 60-100 MB, so without this
// every HTTP worker could hold one at the same time.
inline constexpr size_t kBigDocumentValues = 100'000;

// The error text of a decoder that did not get a DocumentTurn without waiting.
inline constexpr char kDocumentBusy[] =
    "another large JSON document is being read, try again later";

// The right to build a tree of `values` values. Hold it across the parse and whatever is
// decoded from the tree. A thread that already holds a turn gets another at once (nested turns
// are free). Ending a big turn returns the freed memory to the system.
class DocumentTurn {
 public:
  // Waits while another thread builds a big tree.
  explicit DocumentTurn(size_t values) : DocumentTurn(values, /*wait=*/true) {}
  // With `wait` false, returns at once; held() tells whether the turn was got. HTTP handlers
  // use this, so that a worker never sits waiting while other requests queue behind it.
  DocumentTurn(size_t values, bool wait);
  ~DocumentTurn();
  DocumentTurn(const DocumentTurn&) = delete;
  DocumentTurn& operator=(const DocumentTurn&) = delete;

  bool held() const { return held_; }

 private:
  std::unique_lock<std::mutex> lock_;  // owns the process-wide big-document lock, or nothing
  bool held_ = true;
};

// Parses one JSON document (trailing blanks allowed, nothing else) within `limits`, taking a
// DocumentTurn for it. Never throws.
Result<Json> Parse(std::string_view text, const Limits& limits = Limits{});

// Whether two keys are equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// The value stored under `key` in `object`: the exact key if present, else the first key
// (in byte order) equal to `key` without regard to ASCII letter case. Null when absent or
// when `object` is not an object.
const Json* FindKey(const Json& object, std::string_view key);

// Strict conversions. `what` names the value in the error message.
Result<int64_t> AsInt64(const Json& v, std::string_view what);
Result<int32_t> AsInt32(const Json& v, std::string_view what);
Result<uint32_t> AsUint32(const Json& v, std::string_view what);
Result<double> AsDouble(const Json& v, std::string_view what);
Result<bool> AsBool(const Json& v, std::string_view what);
Result<std::string> AsString(const Json& v, std::string_view what);
Result<std::vector<std::string>> AsStringList(const Json& v, std::string_view what);

// Writes `v` as described above. NaN and infinities are written as null; invalid UTF-8 in
// texts is replaced by U+FFFD.
std::string Write(const Json& v);

// A double in its shortest round-trip text, as Write renders numbers ("100", "0.1", "1e+23").
std::string FormatDouble(double d);

// Appends `s` as a quoted, escaped JSON string.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace k3::json

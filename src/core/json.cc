/*
 * Turns JSON text into nlohmann::json trees, reads typed values out of them and writes trees back
 * as text. Parse first runs a streaming pass that counts values and depth, then takes a
 * DocumentTurn for that count, and only then builds the tree. The As functions give a typed value
 * or an error naming the field. Turns for large documents share one process-wide mutex, which a
 * thread already holding it does not take again.
 */
#include "core/json.h"

#include <malloc.h>

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace k3::json {

// Folds ASCII letters only; other bytes have to match exactly. Folding never changes the length,
// so unequal sizes settle the answer at once.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

std::string TypeName(const Json& v) {
  if (v.is_number_float()) return "number (fraction)";
  if (v.is_number()) return "number";
  return v.type_name();
}

Error Mistyped(const Json& v, std::string_view what, std::string_view want) {
  return Error{fmt::format("json: cannot unmarshal {} into {} of type {}", TypeName(v), what, want)};
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  // Plain char may be signed, and bytes from 0x80 up would then compare as negative numbers.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // Lead bytes 0x80 to 0xC1 match no branch and end at 0: they are stray continuation bytes or
  // could only start an overlong form.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // A second byte below 0x90 would encode a code point below U+10000, which is overlong.
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    // A second byte from 0x90 up would pass U+10FFFF, the last code point.
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Recurses once per nesting level and appends to one shared string, so no level builds a string of
// its own.
void WriteValue(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      // Kept apart from the signed case: a value above INT64_MAX would come out negative through
      // int64_t.
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // JSON has no notation for infinity or NaN, so both become null.
      out += std::isfinite(d) ? FormatDouble(d) : "null";
      return;
    }
    case Json::value_t::string:
      AppendQuoted(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        WriteValue(out, e);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // nlohmann::json keeps object keys in a std::map: iteration is ascending byte order.
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendQuoted(out, k);
        out += ':';
        WriteValue(out, e);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

namespace {

// Stops the pass at the first bound crossed. Everything else is accepted as it comes; the
// values themselves are not kept.
class LimitCheck : public nlohmann::json_sax<Json> {
 public:
  explicit LimitCheck(const Limits& limits) : counter_(limits) {}

  bool null() override { return counter_.Value(); }
  bool boolean(bool) override { return counter_.Value(); }
  bool number_integer(number_integer_t) override { return counter_.Value(); }
  bool number_unsigned(number_unsigned_t) override { return counter_.Value(); }
  bool number_float(number_float_t, const string_t&) override { return counter_.Value(); }
  bool string(string_t&) override { return counter_.Value(); }
  bool binary(binary_t&) override { return counter_.Value(); }
  bool start_object(std::size_t) override { return counter_.Open(); }
  // Keys are not counted: {"a":1} makes two values, the object and the 1.
  bool key(string_t&) override { return true; }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return counter_.Open(); }
  bool end_array() override { return Close(); }
  // Stops the pass but leaves error() empty, which lets CheckLimits tell bad syntax from a crossed
  // bound.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  const std::string& error() const { return counter_.error(); }
  size_t values() const { return counter_.values(); }

 private:
  bool Close() {
    counter_.Close();
    return true;
  }

  LimitCounter counter_;
};

}  // namespace

// The bound itself is allowed: with max_values 3 the third value passes and the fourth fails.
bool LimitCounter::Value() {
  if (++values_ > limits_.max_values) {
    error_ = "JSON holds more than " + std::to_string(limits_.max_values) + " values";
    return false;
  }
  return true;
}

// A container counts as a level and also as a value. With max_depth 2, [[1]] passes and a third
// opening bracket fails.
bool LimitCounter::Open() {
  if (++depth_ > limits_.max_depth) {
    error_ = "JSON nested deeper than " + std::to_string(limits_.max_depth) + " levels";
    return false;
  }
  return Value();
}

std::mutex g_big_document_mu;               // held by the thread building a big tree
thread_local bool t_holds_big_document = false;  // this thread holds g_big_document_mu

DocumentTurn::DocumentTurn(size_t values, bool wait) {
  // A thread that already holds the mutex passes through, since locking it a second time would
  // deadlock.
  if (values <= kBigDocumentValues || t_holds_big_document) return;
  if (wait) {
    lock_ = std::unique_lock<std::mutex>(g_big_document_mu);
  } else {
    lock_ = std::unique_lock<std::mutex>(g_big_document_mu, std::try_to_lock);
    // When another thread has the mutex, held_ becomes false and the thread's flag stays unset,
    // leaving the destructor nothing to undo.
    held_ = lock_.owns_lock();
    if (!held_) return;
  }
  t_holds_big_document = true;
}

DocumentTurn::~DocumentTurn() {
  // Only the turn that took the lock clears the flag, so a nested turn ending leaves the outer one
  // in force.
  if (!lock_.owns_lock()) return;
  t_holds_big_document = false;
  lock_.unlock();
  // The tree was freed into this thread's malloc arena, where no other thread would reuse it:
  // with a handful of worker threads each keeping its own big tree's pages, the process would
  // stay hundreds of MB large after a burst. Give the free pages back.
  ::malloc_trim(0);
}

// Malformed text is not an error here: the result is then the count reached before the fault. With
// first_value_only, text after the first value is not looked at as a syntax error.
Result<size_t> CheckLimits(std::string_view text, const Limits& limits, bool first_value_only) {
  LimitCheck check(limits);
  try {
    Json::sax_parse(text.begin(), text.end(), &check, nlohmann::json::input_format_t::json,
                    /*strict=*/!first_value_only);
  } catch (const std::exception&) {
    // Syntax errors are left to the parser that follows.
  }
  if (!check.error().empty()) return Error{check.error()};
  return check.values();
}

// The limits are checked before the tree exists, so text beyond them never costs the memory of a
// full tree.
Result<Json> Parse(std::string_view text, const Limits& limits) {
  Result<size_t> values = CheckLimits(text, limits);
  if (!values.ok()) return Error{values.error()};
  DocumentTurn turn(*values);
  // With exceptions off, bad syntax yields a discarded value, and the second parse runs only on
  // that path.
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    // Parse again with exceptions to get the parser's own message.
    try {
      Json discarded = Json::parse(text.begin(), text.end());
      (void)discarded;
    } catch (const Json::exception& e) {
      return Error{e.what()};
    }
    return Error{"invalid JSON"};
  }
  return v;
}

// An exact match wins over one that differs in case. Among the latter the first in byte order is
// taken: for "ip", "IP" comes before "Ip". The pointer leads into object, so it must not outlive
// it. A missing key and a value that is not an object both give nullptr.
const Json* FindKey(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

Result<int64_t> AsInt64(const Json& v, std::string_view what) {
  if (v.is_number_integer()) {
    // The parser stores non-negative integers as unsigned, so only those can exceed the int64
    // range.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Error{fmt::format("json: cannot unmarshal number {} into {} of type int64",
                               v.get<uint64_t>(), what)};
    }
    return v.get<int64_t>();
  }
  return Mistyped(v, what, "int64");
}

Result<int32_t> AsInt32(const Json& v, std::string_view what) {
  if (v.is_number_integer()) {
    // The unsigned form is compared as unsigned: 18446744073709551615 read as int64_t would be -1
    // and seem to fit.
    bool fits = v.is_number_unsigned()
                    ? v.get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX)
                    : (v.get<int64_t>() >= INT32_MIN && v.get<int64_t>() <= INT32_MAX);
    if (fits) return static_cast<int32_t>(v.get<int64_t>());
    return Error{fmt::format("json: cannot unmarshal number {} into {} of type int32", v.dump(),
                             what)};
  }
  return Mistyped(v, what, "int32");
}

Result<uint32_t> AsUint32(const Json& v, std::string_view what) {
  if (v.is_number_integer()) {
    // Accepts 0 to 4294967295; -1 is refused by the signed branch instead of wrapping.
    bool fits = v.is_number_unsigned() ? v.get<uint64_t>() <= UINT32_MAX
                                       : (v.get<int64_t>() >= 0 && v.get<int64_t>() <= UINT32_MAX);
    if (fits) return static_cast<uint32_t>(v.get<int64_t>());
    return Error{fmt::format("json: cannot unmarshal number {} into {} of type uint32", v.dump(),
                             what)};
  }
  return Mistyped(v, what, "uint32");
}

Result<double> AsDouble(const Json& v, std::string_view what) {
  // Integers are accepted too; beyond 2^53 they may be rounded.
  if (v.is_number()) return v.get<double>();
  return Mistyped(v, what, "float64");
}

Result<bool> AsBool(const Json& v, std::string_view what) {
  if (v.is_boolean()) return v.get<bool>();
  return Mistyped(v, what, "bool");
}

Result<std::string> AsString(const Json& v, std::string_view what) {
  if (v.is_string()) return v.get<std::string>();
  return Mistyped(v, what, "string");
}

Result<std::vector<std::string>> AsStringList(const Json& v, std::string_view what) {
  // Null stands for an empty list, but a null element inside an array is an error.
  if (v.is_null()) return std::vector<std::string>{};
  if (!v.is_array()) return Mistyped(v, what, "[]string");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return Mistyped(e, what, "string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string FormatDouble(double d) {
  // Plain notation for 1e-6 <= |d| < 1e21, exponent notation beyond, both shortest round-trip.
  char buf[64];
  double a = std::fabs(d);
  // Zero is excluded by name, as it would otherwise fall under the small-number rule. 0.000001
  // stays plain, while 1e21 becomes "1e+21".
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // "1e-07" -> "1e-7"
    auto e = s.find('e');
    // to_chars writes at least two exponent digits, so at most one leading zero has to go; "1e-10"
    // is left alone.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  return s;
}

// Appends s as a quoted string whose output is valid UTF-8 whatever bytes come in.
void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      // Replaces one byte and goes on at the next, so two bad bytes in a row give two replacement
      // characters.
      out += "\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    // U+2028 and U+2029 are valid in JSON strings but count as line ends in JavaScript source, so
    // they are written as escapes.
    if (seq == "\u2028") {
      out += "\\u2028";
    } else if (seq == "\u2029") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out += '"';
}

std::string Write(const Json& v) {
  std::string out;
  WriteValue(out, v);
  return out;
}

}  // namespace k3::json

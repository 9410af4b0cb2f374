/*
 * Cuts text into fields and lines and turns fields into numbers. NextField is the one scanner
 * behind both field splitters, while SplitLines collects what ForEachLine yields. The pieces are
 * views into the caller's text, so that text must outlive them. The number parsers report bad
 * input as an error that quotes it.
 */
#include "host/text.h"

#include <charconv>
#include <string>

#include <fmt/format.h>

namespace k3::host {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

bool NextField(std::string_view& rest, std::string_view& field) {
  size_t i = 0;
  while (i < rest.size() && IsSpace(rest[i])) ++i;
  const size_t start = i;
  while (i < rest.size() && !IsSpace(rest[i])) ++i;
  field = rest.substr(start, i - start);
  // Drops the leading blanks, the field and nothing after it, so the next call starts at the
  // separator. With only blanks left, i has reached the end and `rest` becomes empty.
  rest.remove_prefix(i);
  return !field.empty();
}

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  // `line` is a by-value view, so consuming it here leaves the caller's view unchanged.
  for (std::string_view f; NextField(line, f);) fields.push_back(f);
  return fields;
}

size_t SplitFieldsInto(std::string_view line, std::span<std::string_view> out) {
  size_t n = 0;
  for (std::string_view f; NextField(line, f); ++n) {
    // Counting goes on when `out` is full, so a result above out.size() tells the caller that
    // fields were left out. With fewer fields, the remaining slots keep their old contents.
    if (n < out.size()) out[n] = f;
  }
  return n;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  ForEachLine(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

namespace {

template <typename T>
Result<T> ParseInteger(std::string_view text, const char* what) {
  T value{};
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars takes no leading plus, so it is stepped over here; a lone "+" then leaves no digits
  // and fails as invalid syntax.
  if (!text.empty() && text.front() == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, value, 10);
  // Syntax is judged before range: from_chars runs past all the digits even on overflow, so a
  // too-long number followed by "x" is reported as invalid syntax.
  if (text.empty() || ec == std::errc::invalid_argument || ptr != last) {
    return Error{fmt::format("parsing \"{}\" as {}: invalid syntax", text, what)};
  }
  if (ec == std::errc::result_out_of_range) {
    return Error{fmt::format("parsing \"{}\" as {}: value out of range", text, what)};
  }
  return value;
}

}  // namespace

Result<uint64_t> ParseUint64(std::string_view text) {
  // ParseInteger would skip a plus, so signs have to be refused before it is called.
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    return Error{fmt::format("parsing \"{}\" as an unsigned integer: invalid syntax", text)};
  }
  return ParseInteger<uint64_t>(text, "an unsigned integer");
}

Result<int64_t> ParseInt64(std::string_view text) {
  return ParseInteger<int64_t>(text, "an integer");
}

Result<double> ParseDouble(std::string_view text) {
  double value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (!text.empty() && text.front() == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (text.empty() || ec == std::errc::invalid_argument || ptr != last) {
    return Error{fmt::format("parsing \"{}\" as a number: invalid syntax", text)};
  }
  if (ec == std::errc::result_out_of_range) {
    return Error{fmt::format("parsing \"{}\" as a number: value out of range", text)};
  }
  return value;
}

}  // namespace k3::host

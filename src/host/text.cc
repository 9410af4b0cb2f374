#include "host/text.h"

#include <charconv>
#include <string>

#include <fmt/format.h>

namespace k3::collect {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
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
  if (!text.empty() && text.front() == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, value, 10);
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

}  // namespace k3::collect

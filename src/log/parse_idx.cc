// ParseIdx, kept apart because of std::regex.

// GCC 12 reports false -Wmaybe-uninitialized inside std::regex's std::function members when
// building with sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <cstdint>
#include <regex>
#include <string>

#include "log/logger.h"

namespace k3::log {
namespace {

// A signed decimal number (optional sign, digits only) that must fit 32 bits.
Result<int64_t> ParseInt32(const std::string& text) {
  auto invalid = [&] { return Error{"parse idx failed: invalid index \"" + text + "\""}; };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return invalid();
  int64_t value = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return invalid();
    if (!overflow) {
      value = value * 10 + (c - '0');
      if (value > (int64_t{1} << 31)) overflow = true;
    }
  }
  if (negative) value = -value;
  if (overflow || value > INT32_MAX || value < INT32_MIN) {
    return Error{"parse idx failed: index \"" + text + "\" out of range"};
  }
  return value;
}

}  // namespace

Result<int64_t> ParseIdx(std::string_view path, std::string_view dir, std::string_view prefix,
                         std::string_view suffix) {
  std::string rest(path);
  if (!dir.empty()) {
    if (rest.find(dir) == std::string::npos) return Error{"invalid log filename"};
    rest = rest.size() > dir.size() ? rest.substr(dir.size() + 1) : std::string();
  }
  // Prefix and suffix go into the expression unescaped ("." of ".log" matches any character);
  // the search is not anchored. A prefix or suffix that is no valid expression fails like a
  // name that does not match.
  std::regex re;
  try {
    re = std::regex(std::string(prefix) + "[0-9]{8}(.*)" + std::string(suffix));
  } catch (const std::regex_error&) {
    return Error{"parse idx failed: invalid format"};
  }
  std::smatch m;
  if (!std::regex_search(rest, m, re)) return Error{"parse idx failed: invalid format"};
  return ParseInt32(m[1].str());
}

}  // namespace k3::log

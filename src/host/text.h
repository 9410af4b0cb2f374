#pragma once

// Taking kernel and command texts apart: fields, lines, and strict decimal numbers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace k3::host {

// Splits on runs of white space (blank, tab, CR, LF, VT, FF); no empty fields.
std::vector<std::string_view> SplitFields(std::string_view line);
// Splits a text into lines, without the line ends ("\n" or "\r\n"); no line after a final "\n".
std::vector<std::string_view> SplitLines(std::string_view text);

// Takes the next field (as SplitFields splits) off the front of `rest` into `field`; false, with
// `rest` emptied, when no field is left.
bool NextField(std::string_view& rest, std::string_view& field);

// SplitFields without a list, for texts parsed every second: stores the first out.size() fields
// of `line` in `out` and returns how many fields the line has in all.
size_t SplitFieldsInto(std::string_view line, std::span<std::string_view> out);

// Calls on_line(line) for every line SplitLines would give, in order, without building a list.
template <typename OnLine>
void ForEachLine(std::string_view text, OnLine&& on_line) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
    start = end + 1;
  }
}
// Trims white space at both ends.
std::string_view TrimSpace(std::string_view text);

// Strict decimal parsers: the whole text must be the number (no sign for unsigned, no blanks).
Result<uint64_t> ParseUint64(std::string_view text);
Result<int64_t> ParseInt64(std::string_view text);
// A decimal floating-point number ("1.5", "-2", "1e3"); the whole text must be the number.
Result<double> ParseDouble(std::string_view text);

}  // namespace k3::host

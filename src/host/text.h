#pragma once

// Taking kernel and command texts apart: fields, lines, and strict decimal numbers.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace k3::collect {

// Splits on runs of white space (blank, tab, CR, LF, VT, FF); no empty fields.
std::vector<std::string_view> SplitFields(std::string_view line);
// Splits a text into lines, without the line ends ("\n" or "\r\n"); no line after a final "\n".
std::vector<std::string_view> SplitLines(std::string_view text);
// Trims white space at both ends.
std::string_view TrimSpace(std::string_view text);

// Strict decimal parsers: the whole text must be the number (no sign for unsigned, no blanks).
Result<uint64_t> ParseUint64(std::string_view text);
Result<int64_t> ParseInt64(std::string_view text);
// A decimal floating-point number ("1.5", "-2", "1e3"); the whole text must be the number.
Result<double> ParseDouble(std::string_view text);

}  // namespace k3::collect

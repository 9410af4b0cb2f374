#pragma once

// The kernel-log watch's file helpers: the record file that remembers the last kernel line
// handled, and the line search and count over the followed log file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace k3::collect {

// The longest line the search and the count read; a longer one ends the reading.
inline constexpr size_t kScanMaxLineBytes = 65536;

// Replaces `path` with a file (permissions 0640) holding `text`: written to `path`.tmp first and
// renamed over `path`, so a crash never leaves the record empty or cut. A write, close or rename
// failure is logged; an open, write, close or rename failure is returned.
Status WriteTextToFile(const std::string& path, std::string_view text);

// Option 0 reads the record file at `path` (its whole content; a read failure or an empty file
// is logged, the failure returned); option 1 writes `text` into it through WriteTextToFile and
// returns an empty text; any other option fails with "bad option".
Result<std::string> readOrWriteData(std::string_view text, int option, const std::string& path);

// Both read `path` afresh, line by line (line ends "\n" or "\r\n" removed), each line at most
// kScanMaxLineBytes bytes without its line end; a longer line ends the reading with an error
// log, and the answer is made from the lines read until then. A file that cannot be opened reads
// as empty.
//
// The 1-based number of the first line equal to `text` (line feeds at the two ends of both
// removed before comparing), or 0.
int64_t filescanline(const std::string& path, std::string_view text);
// The number of lines read.
int64_t filescaneof(const std::string& path);

}  // namespace k3::collect

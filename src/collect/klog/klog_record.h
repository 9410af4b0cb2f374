#pragma once

// The kernel-log watch's file helpers: the record file that remembers the last kernel line
// handled (or the kernel log device's last record) with the matches not yet reported, and the line
// search and count over the followed log file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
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

// Where the watch stands, and what it has matched but not yet reported: the content of the record
// file. Written as lines "<key> <value>" under a first line kKlogPositionHeader; texts escaped
// ("\\" and "\n"), so any line or rule name round-trips.
struct KlogPosition {
  std::string line;         // the last kernel line handled from the followed file
  int64_t line_number = 0;  // its number in that file (0: not known)
  std::string boot_id;      // the kernel log device: the boot its records belong to
  int64_t seq = -1;         // and the sequence number of the last record handled (-1: none)
  std::map<std::string, int64_t> pending;  // rule name -> matches not yet reported

  bool operator==(const KlogPosition&) const = default;
};
inline constexpr std::string_view kKlogPositionHeader = "kernel-log position 2";

std::string FormatKlogPosition(const KlogPosition& pos);
// A record without the header is of the older form, the bare text of the last line handled; it
// is taken as that line. Unknown keys and malformed values are passed over.
KlogPosition ParseKlogPosition(std::string_view content);

// Calls `fn` with each line of `path` and its number from 1 until it returns false, the file ends
// or a line is longer than kScanMaxLineBytes (logged). A file that cannot be opened has no lines.
void ForEachLine(const std::string& path,
                 const std::function<bool(std::string_view line, int64_t number)>& fn);

// The number of the line of `path` that holds `text`: line `number` when it does (a line repeated
// in the file is told apart by its number), else the first equal line (line feeds at the two ends
// removed before comparing), or 0.
int64_t FindRecordedLine(const std::string& path, std::string_view text, int64_t number);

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

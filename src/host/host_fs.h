#pragma once

// Every kernel and system file a collector reads goes through a HostFs, which puts a root
// directory in front of the absolute path ("/" on a real host, a small fixture tree in tests).
// Parsing is kept apart from reading: the parsers take the file's text.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace k3::collect {

// Thread-compatible; immutable after construction, so it can be shared freely.
class HostFs {
 public:
  explicit HostFs(std::string root = "/");

  // The real path of `abs` (an absolute path such as "/proc/stat") under the root.
  std::string Path(std::string_view abs) const;
  // The whole file; the error names the path and the system's reason (for example
  // "open /proc/stat: no such file or directory").
  Result<std::string> ReadFile(std::string_view abs) const;
  // The names in a directory (without "." and ".."), sorted by name.
  Result<std::vector<std::string>> ListDir(std::string_view abs) const;
  bool Exists(std::string_view abs) const;
  const std::string& root() const { return root_; }

 private:
  std::string root_;  // without a trailing slash; empty for "/"
};

// The system's reason for `err` as the error texts here write it ("no such file or directory").
std::string ErrnoText(int err);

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

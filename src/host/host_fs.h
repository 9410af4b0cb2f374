#pragma once

// Every kernel and system file a collector reads goes through a HostFs, which puts a root
// directory in front of the absolute path ("/" on a real host, a small fixture tree in tests).
// Parsing is kept apart from reading: the parsers take the file's text.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "host/text.h"

namespace k3::host {

// Thread-compatible; immutable after construction, so it can be shared freely.
class HostFs {
 public:
  explicit HostFs(std::string root = "/");

  // The real path of `abs` (an absolute path such as "/proc/stat") under the root.
  std::string Path(std::string_view abs) const;
  // The whole file; the error names the path and the system's reason (for example
  // "open /proc/stat: no such file or directory"). The error is of kind kNotFound when the file
  // is missing or its process has ended (ENOENT, ESRCH).
  Result<std::string> ReadFile(std::string_view abs) const;
  // The names in a directory (without "." and ".."), sorted by name; errors as ReadFile's.
  Result<std::vector<std::string>> ListDir(std::string_view abs) const;
  bool Exists(std::string_view abs) const;
  const std::string& root() const { return root_; }

 private:
  std::string root_;  // without a trailing slash; empty for "/"
};

}  // namespace k3::host

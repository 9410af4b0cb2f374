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

  // The host's files under `root`, as the agent reads them when it runs in a container with the
  // host's root mounted there. Under a root other than "/" the files that /proc shows each
  // reader as its own (the mount table /proc/mounts and the network files under /proc/net) are
  // read as the host's first process sees them (/proc/1/mounts, /proc/1/net/...): /proc/self
  // there is the agent inside its container, not the host. Under "/" it is HostFs("/").
  static HostFs ForHostRoot(std::string root);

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
  bool first_process_view_ = false;  // ForHostRoot under a root other than "/"
};

// Whether `root` can serve as the host root: an existing directory with a readable /proc/stat.
// The error says what is wrong ("host.root /x: No such file or directory", "... is not a
// directory", "... holds no /proc: ...").
Status CheckHostRoot(const std::string& root);

}  // namespace k3::host

#pragma once

// The apparent size of a directory tree, summed the way `du -b` does: the size of every entry
// as lstat gives it (directories included), symbolic links counted as links and never
// followed, a file with several hard links counted once.

#include <cstdint>
#include <string>

#include "base/result.h"

namespace k3::host {

struct TreeSize {
  uint64_t bytes = 0;
  // Subdirectories that could not be opened: their own entry is counted, their contents not.
  int64_t unreadable = 0;
};

// Walks `path` without recursion limits on the stack (an explicit list of directories to visit)
// and without leaving the tree through links. Fails when `path` itself cannot be examined or
// opened as a directory.
Result<TreeSize> ApparentSize(const std::string& path);

}  // namespace k3::host

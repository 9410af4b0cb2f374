#pragma once

// The names of this process's threads, as the kernel shows them.

#include <filesystem>
#include <string>
#include <string_view>

#include "testutil/temp_dir.h"

namespace k3::testing {

// The number of threads of this process named `name`.
inline size_t ThreadsNamed(std::string_view name) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm = ReadFile(t.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) ++n;
  }
  return n;
}

}  // namespace k3::testing

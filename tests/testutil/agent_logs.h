#pragma once

// The text of the agent's own log files in a log directory.

#include <filesystem>
#include <string>
#include <system_error>

#include "testutil/temp_dir.h"

namespace k3::testing {

// Every file of `logdir` named "agent_*" one after another ("" when there is none yet).
inline std::string AgentLogs(const std::filesystem::path& logdir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(logdir, ec)) {
    if (e.path().filename().string().rfind("agent_", 0) == 0) all += ReadFile(e.path());
  }
  return all;
}

}  // namespace k3::testing

#pragma once

// The targets' log lines are formatted as in the agent and then dropped: the process-wide
// logger is pointed at a scratch directory and stopped, so a stopped logger refuses every line
// and nothing is written during the run.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "log/logger.h"
#include "log/rotate_logger.h"

namespace k3::fuzz {

inline void SilenceLog() {
  char dir[] = "/tmp/k3-fuzz-log-XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  if (log::TryInitLogger(dir, "fuzz_", ".log", 1, "DEBUG").ok()) log::Glogger()->Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace k3::fuzz

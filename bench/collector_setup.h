#pragma once

// What a collector benchmark sets up before it runs: the collectors read their lists from the
// example configuration, and log lines go to a scratch directory at error level only.

#include <cstdio>
#include <string>

#include "core/config.h"
#include "log/logger.h"

namespace k3::bench {

// False, with the reason on standard error under `program`'s name, when the example
// configuration cannot be loaded.
inline bool SetUpCollectors(const char* program) {
  if (Status s = config::TryLoadConfig(K3_SOURCE_DIR "/etc/cfg.example.json", false); !s.ok()) {
    std::fprintf(stderr, "%s: %s\n", program, s.error().c_str());
    return false;
  }
  (void)log::TryInitLogger(std::string("/tmp/k3-") + program + "-log", "b_", ".log", 50,
                           "ERROR");
  return true;
}

}  // namespace k3::bench

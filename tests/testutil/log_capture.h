#pragma once

// Points the process-wide logger at a fresh directory and reads back what was written there.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "log/logger.h"
#include "testutil/temp_dir.h"

namespace k3::testing {

// Thread-compatible.
class LogCapture {
 public:
  LogCapture() {
    EXPECT_TRUE(log::TryInitLogger(dir_.path().string(), "t_", ".log", 1, "DEBUG").ok());
  }
  // Every line written so far (waits for the logger to write what it was handed).
  std::string Text() {
    log::Flush();
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      all += ReadFile(e.path());
    }
    return all;
  }

 private:
  TempDir dir_;
};

}  // namespace k3::testing

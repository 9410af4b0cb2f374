#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace k3::testing {

// Polls `done` every `poll` until it holds; false after `limit` (real time).
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(250)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

}  // namespace k3::testing

#pragma once

// Outcome counters of pushed batches (/api/upload and the bare-metal /upload), read by the
// self-statistics route. The start sequence builds the agent's, 0 at start, and hands them to
// the routes.

#include <atomic>
#include <cstdint>

namespace k3::http {

// Thread-safe: every member is an atomic cell, bumped by concurrent request handlers.
struct PushCounters {
  // Pushed batches refused by validation or failed at the transfer service.
  std::atomic<int64_t> ThirdPartFailedNum{0};
  // Pushed batches that failed at the gray transfer service.
  std::atomic<int64_t> ThirdPartGrayFailedNum{0};
};

}  // namespace k3::http

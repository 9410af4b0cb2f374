#pragma once

// Self statistics about collection, read by the HTTP API's statistics route. The start sequence
// builds the agent's and hands them to the scheduler and the route.

#include <atomic>
#include <cstdint>

namespace k3::collect {

// Thread-safe: every field is an atomic cell written by the group tasks.
struct CollectStats {
  std::atomic<int64_t> BuiltInSampleCount{0};     // samples produced by all passes; never reset
  std::atomic<int64_t> BuiltInCurrentLatency{0};  // ms from tick to end of the latest pass
  std::atomic<int64_t> BuiltInMaxLatency{0};      // largest BuiltInCurrentLatency; never lowered
  std::atomic<int64_t> LastUploadTime{0};         // s since the epoch of the last queued sample

  // Sets the current latency and raises the maximum to it when larger.
  void RecordLatency(int64_t ms);
};

}  // namespace k3::collect

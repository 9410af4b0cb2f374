#pragma once

// The agent's self-statistics counters that the connection pools bump and the statistics route
// reads. The start sequence builds the agent's; tests build their own.

#include <atomic>
#include <cstdint>

namespace k3 {

// Thread-safe: every cell is atomic; a reader sees each cell on its own, not a consistent cut.
// All 0 when built.
struct SelfStatCounters {
  // Connections the transfer pool newly created for transfer calls.
  std::atomic<int64_t> TransferCreateGrpcConnections{0};
  // Connections the heartbeat pool newly created for heartbeat-service calls.
  std::atomic<int64_t> HbsCreateGrpcConnections{0};
};

}  // namespace k3

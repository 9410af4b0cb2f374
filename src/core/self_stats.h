#pragma once

// The agent's self-statistics counters: process-wide signed 64-bit cells that the working
// subsystems bump and the statistics route reads. Each subsystem adds its own cells here.

#include <atomic>
#include <cstdint>

namespace k3 {

// Thread-safe: every cell is atomic; a reader sees each cell on its own, not a consistent cut.
struct SelfStatCounters {
  // Connections the transfer pool newly created for transfer calls.
  std::atomic<int64_t> TransferCreateGrpcConnections{0};
  // Connections the heartbeat pool newly created for heartbeat-service calls.
  std::atomic<int64_t> HbsCreateGrpcConnections{0};
};

// The process-wide counters, all 0 at start.
SelfStatCounters& SelfStats();

}  // namespace k3

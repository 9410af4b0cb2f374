#include <malloc.h>
#include <stdlib.h>

#include <absl/synchronization/mutex.h>

#include "agent/start.h"

int main(int argc, char** argv) {
  // glibc gives every thread that allocates under contention an arena of its own, each holding
  // its freed memory apart; the agent's threads allocate little, so two arenas serve them all.
  // MALLOC_ARENA_MAX in the environment still decides when set.
  if (getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  // The RPC library's mutexes come from a build that checks every lock for cycles, a graph
  // update on each acquisition: a debugging aid that costs every forwarding call.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // The RPC library polls every client channel's connections from a timer every 5 s by default,
  // a safety net for connections no call is waiting on; each poll is a timer wake-up per
  // channel, idle or not. The agent's channels are polled by their own calls, so the net is
  // spread to every 30 s: a close or ping from the server on an idle connection is read up to
  // 30 s later (or by the next call). The environment still decides when set.
  setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "30000", /*overwrite=*/0);
  return k3::agent::AgentMain(argc, argv);
}

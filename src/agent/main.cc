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
  return k3::agent::AgentMain(argc, argv);
}

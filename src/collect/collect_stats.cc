/*
 * Stores the latest latency and raises the maximum without a lock.
 */
#include "collect/collect_stats.h"

namespace k3::collect {

void CollectStats::RecordLatency(int64_t ms) {
  BuiltInCurrentLatency.store(ms);
  int64_t seen = BuiltInMaxLatency.load();
  // A failed exchange reloads `seen`, so a larger maximum stored meanwhile ends the loop.
  while (ms > seen && !BuiltInMaxLatency.compare_exchange_weak(seen, ms)) {
  }
}

}  // namespace k3::collect

/*
 * Holds one process-wide set of counters, built on first use.
 */
#include "core/self_stats.h"

namespace k3 {

SelfStatCounters& SelfStats() {
  static SelfStatCounters counters;
  return counters;
}

}  // namespace k3

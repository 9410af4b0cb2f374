/*
 * Hands out one process-wide set of counters, built on first call.
 */
#include "http/push_counters.h"

namespace k3::http {

PushCounters& GlobalPushCounters() {
  static PushCounters counters;
  return counters;
}

}  // namespace k3::http

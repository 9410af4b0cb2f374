/*
 * Holds the shared metric registry, constructed on the first call.
 */
#include "core/metrics_registry.h"

namespace k3 {

prometheus::Registry& MetricsRegistry() {
  static prometheus::Registry registry;
  return registry;
}

}  // namespace k3

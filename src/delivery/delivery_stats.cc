/*
 * Holds one process-wide set of delivery statistics, built on first use.
 */
#include "delivery/delivery_stats.h"

namespace k3::delivery {

DeliveryStats& GlobalDeliveryStats() {
  static DeliveryStats stats;
  return stats;
}

}  // namespace k3::delivery

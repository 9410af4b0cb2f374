#pragma once

// A batch of samples on its way to the transfer services. Samples are owned by the batch and
// moved by pointer from the receive queue; sending lends them to the request without copying.

#include <vector>

#include "base/result.h"
#include "core/metric_value.h"

namespace k3::delivery {

using Batch = std::vector<MetricValuePtr>;

// Delivers whole batches to the transfer service and the gray transfer service.
// Implementations are thread-safe.
class TransferSender {
 public:
  virtual ~TransferSender() = default;
  // The transfer service; `attempt` is 0 for a first attempt, 1 or 2 for retries.
  virtual Status Update(Batch& batch, int attempt) = 0;
  // The gray transfer service.
  virtual Status UpdateGray(Batch& batch) = 0;
  // Ends the calls in progress at once (they fail); later calls are made as usual. Used by the
  // stop, so that a slow service cannot hold a batch past the time the stop has.
  virtual void CancelCalls() {}
};

}  // namespace k3::delivery

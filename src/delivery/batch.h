#pragma once

// A batch of samples on its way to the transfer services. Samples are owned by the batch and
// moved by pointer from the receive queue; sending lends them to the request without copying.

#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/metric_value.h"

namespace k3::delivery {

using Batch = std::vector<MetricValuePtr>;

// Thread-compatible: confined to the task making one send.
// The instances the earlier attempts of one send failed on. Each failed attempt adds the one
// it called, so that the next attempt of the same send takes another instance where the name
// service lists one.
struct SendTrail {
  std::set<std::string> failed;
};

// Delivers whole batches to the transfer service and the gray transfer service.
// Implementations are thread-safe.
class TransferSender {
 public:
  virtual ~TransferSender() = default;
  // The transfer service; `attempt` is 0 for a first attempt, 1 or 2 for retries.
  virtual Status Update(Batch& batch, int attempt) = 0;
  // The same, as one attempt of a send whose earlier attempts `trail` records.
  virtual Status UpdateAttempt(Batch& batch, int attempt, SendTrail& trail) {
    (void)trail;
    return Update(batch, attempt);
  }
  // The gray transfer service.
  virtual Status UpdateGray(Batch& batch) = 0;
  // Ends the calls in progress at once (they fail); later calls are made as usual. Used by the
  // stop, so that a slow service cannot hold a batch past the time the stop has.
  virtual void CancelCalls() {}
};

}  // namespace k3::delivery

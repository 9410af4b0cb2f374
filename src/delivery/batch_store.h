#pragma once

// Where the receive queue's consumer puts a batch it could not deliver: the resend store it was
// given at start.

#include <string>

#include "delivery/batch.h"

namespace k3::delivery {

// Implementations are thread-safe.
class BatchStore {
 public:
  virtual ~BatchStore() = default;
  // Appends `batch` to the store's directory `dir`; failures are the store's to log. Leaves the
  // batch's samples in place (the same batch may still go to the gray transfer service).
  virtual void Store(const std::string& dir, Batch& batch) = 0;
};

}  // namespace k3::delivery

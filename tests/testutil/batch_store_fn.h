#pragma once

// A batch store that hands each batch to a function: lets a test see what the receive queue's
// consumer stores before passing it on (or instead).

#include <functional>
#include <string>
#include <utility>

#include "delivery/batch_store.h"

namespace k3::testing {

// Thread-safe as far as the function is.
class BatchStoreFn final : public delivery::BatchStore {
 public:
  using Fn = std::function<void(const std::string& dir, delivery::Batch& batch)>;
  explicit BatchStoreFn(Fn fn) : fn_(std::move(fn)) {}
  void Store(const std::string& dir, delivery::Batch& batch) override { fn_(dir, batch); }

 private:
  const Fn fn_;
};

}  // namespace k3::testing

#pragma once

// A batch that a local program pushed, decoded straight into the request that carries it to the
// transfer service. The request and its samples live on an arena of their own: building them
// takes a few block allocations instead of several per sample, and freeing them is one step,
// on whichever thread the call ends.

#include <cstddef>
#include <memory>

#include <google/protobuf/arena.h>

#include "delivery/batch.h"
#include "kestrel3.pb.h"

namespace k3::delivery {

// Thread-compatible: one owner at a time; moving it hands the request over.
class PushedBatch {
 public:
  // `body_bytes` sizes the arena's first block: the samples of a JSON body take about twice
  // its size.
  explicit PushedBatch(size_t body_bytes = 0);
  PushedBatch(PushedBatch&&) noexcept = default;
  PushedBatch& operator=(PushedBatch&&) noexcept = default;

  kestrel3::TransferRequest& request() { return *request_; }
  const kestrel3::TransferRequest& request() const { return *request_; }
  size_t size() const { return static_cast<size_t>(request_->metricvalues_size()); }
  bool empty() const { return size() == 0; }

  // The samples as a batch of their own, copied off the arena; the request keeps its samples.
  Batch CopyToBatch() const;

 private:
  std::unique_ptr<google::protobuf::Arena> arena_;
  kestrel3::TransferRequest* request_;  // on arena_
};

}  // namespace k3::delivery

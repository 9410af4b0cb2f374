/*
 * Builds a request on an arena sized from the body it is decoded from, and copies its samples to
 * the heap for callers that need them to outlive that arena.
 */
#include "delivery/pushed_batch.h"

#include <algorithm>

namespace k3::delivery {
namespace {

google::protobuf::ArenaOptions OptionsFor(size_t body_bytes) {
  constexpr size_t kMinBlock = 1024;
  constexpr size_t kMaxBlock = 64 * 1024;
  google::protobuf::ArenaOptions options;
  // A size of 0 gives 1024 bytes, 10000 gives 20000, and 40000 is capped at 65536.
  options.start_block_size = std::clamp(body_bytes * 2, kMinBlock, kMaxBlock);
  options.max_block_size = kMaxBlock;
  return options;
}

}  // namespace

PushedBatch::PushedBatch(size_t body_bytes)
    : arena_(std::make_unique<google::protobuf::Arena>(OptionsFor(body_bytes))),
      request_(google::protobuf::Arena::CreateMessage<kestrel3::TransferRequest>(arena_.get())) {}

Batch PushedBatch::CopyToBatch() const {
  Batch batch;
  batch.reserve(size());
  for (const auto& sample : request_->metricvalues()) {
    batch.push_back(std::make_unique<TransferRequest_MetricValue>(sample));
  }
  return batch;
}

}  // namespace k3::delivery

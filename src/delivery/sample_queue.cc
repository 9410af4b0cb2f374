#include "delivery/sample_queue.h"

#include <algorithm>
#include <utility>

namespace k3::delivery {

SampleQueue::SampleQueue(int64_t capacity) : capacity_(std::max<int64_t>(capacity, 0)) {}

bool SampleQueue::Put(MetricValuePtr sample) {
  std::unique_lock lock(mu_);
  // Without capacity the hand-over still needs one slot for the sample in transit.
  const uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(capacity_, 1));
  changed_.wait(lock, [&] { return closed_ || draining_ || items_.size() < limit; });
  if (closed_) return false;
  items_.push_back(std::move(sample));
  const uint64_t mine = ++put_seq_;
  not_empty_.notify_one();
  if (draining_) return true;
  if (capacity_ == 0) {
    changed_.wait(lock, [&] { return closed_ || draining_ || take_seq_ >= mine; });
    return take_seq_ >= mine || draining_;  // a draining queue keeps it for Close()
  }
  return true;
}

MetricValuePtr SampleQueue::Take() {
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, [&] { return closed_ || draining_ || !items_.empty(); });
  if (closed_ || draining_) return nullptr;
  MetricValuePtr sample = std::move(items_.front());
  items_.pop_front();
  ++take_seq_;
  changed_.notify_all();
  return sample;
}

int64_t SampleQueue::size() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(items_.size());
}

void SampleQueue::Drain() {
  {
    std::lock_guard lock(mu_);
    draining_ = true;
  }
  not_empty_.notify_all();
  changed_.notify_all();
}

std::vector<MetricValuePtr> SampleQueue::Close() {
  std::vector<MetricValuePtr> left;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    left.reserve(items_.size());
    for (MetricValuePtr& s : items_) left.push_back(std::move(s));
    items_.clear();
  }
  not_empty_.notify_all();
  changed_.notify_all();
  return left;
}

}  // namespace k3::delivery

/*
 * Hands samples from producers to one consumer under a single mutex. Producers wait on changed_,
 * for room or for their sample to be taken, while the consumer sleeps on wake_ after ArmWake.
 * Drain followed by Close stops the queue without losing queued samples.
 */
#include "delivery/sample_queue.h"

#include <algorithm>
#include <utility>

namespace k3::delivery {

SampleQueue::SampleQueue(int64_t capacity) : capacity_(std::max<int64_t>(capacity, 0)) {}

bool SampleQueue::Put(MetricValuePtr sample, int64_t send_at) {
  std::unique_lock lock(mu_);
  // Without capacity the hand-over still needs one slot for the sample in transit.
  const uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(capacity_, 1));
  changed_.wait(lock, [&] { return closed_ || draining_ || items_.size() < limit; });
  if (closed_) return false;
  items_.push_back(std::move(sample));
  // The queue is first-in first-out, so take_seq_ reaching this number means that this very sample
  // was taken.
  const uint64_t mine = ++put_seq_;
  // With 40 samples batched and send_at 100, the 60th queued sample wakes the consumer.
  const bool work = items_.size() >= limit ||
                    static_cast<int64_t>(items_.size()) + armed_batched_ >= send_at;
  if (armed_ && work) {
    armed_ = false;
    lock.unlock();  // the consumer takes mu_ as soon as it is up
    wake_.Wake();
    lock.lock();
  }
  if (draining_) return true;
  if (capacity_ == 0) {
    changed_.wait(lock, [&] { return closed_ || draining_ || take_seq_ >= mine; });
    return take_seq_ >= mine || draining_;  // a draining queue keeps it for Close()
  }
  return true;
}

std::optional<size_t> SampleQueue::TakeUpTo(std::vector<MetricValuePtr>& into, size_t max) {
  std::lock_guard lock(mu_);
  // No value means stopped, whereas 0 means that nothing is queued yet.
  if (closed_ || draining_) return std::nullopt;
  const size_t n = std::min(max, items_.size());
  for (size_t i = 0; i < n; ++i) {
    into.push_back(std::move(items_.front()));
    items_.pop_front();
  }
  take_seq_ += n;
  if (n > 0) changed_.notify_all();
  return n;
}

bool SampleQueue::ArmWake(int64_t batched) {
  std::lock_guard lock(mu_);
  // Checked and armed under one lock, so no put can slip in between and leave the consumer asleep.
  armed_ = items_.empty() && !closed_ && !draining_;
  armed_batched_ = batched;
  return armed_;
}

void SampleQueue::Disarm() {
  std::lock_guard lock(mu_);
  armed_ = false;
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
  changed_.notify_all();
  wake_.Wake();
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
  changed_.notify_all();
  wake_.Wake();
  return left;
}

}  // namespace k3::delivery

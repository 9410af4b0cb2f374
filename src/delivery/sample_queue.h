#pragma once

// The bounded first-in first-out queue that carries samples from the collector tasks to the
// batching consumer. Samples travel as owning pointers and are never copied.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "core/metric_value.h"

namespace k3::delivery {

// Thread-safe: many producers, one consumer.
// Capacity 0 is an unbuffered hand-over: a put waits until the consumer has taken its sample.
// A negative capacity is treated as 0.
class SampleQueue {
 public:
  explicit SampleQueue(int64_t capacity);
  SampleQueue(const SampleQueue&) = delete;
  SampleQueue& operator=(const SampleQueue&) = delete;

  // Appends `sample`, waiting while the queue is full. Returns false (and releases the
  // sample) once the queue is closed.
  bool Put(MetricValuePtr sample);
  // Takes the oldest sample, waiting while the queue is empty; null once the queue is closed.
  MetricValuePtr Take();
  // Samples currently waiting.
  int64_t size() const;
  int64_t capacity() const { return capacity_; }
  // Wakes every waiter and hands back the samples still waiting, oldest first; later puts
  // fail, takes give null.
  std::vector<MetricValuePtr> Close();
  // The first step of a stop: takes give null from now on, and puts no longer wait: every
  // sample put (also by a producer waiting right now) is kept, beyond the capacity, for
  // Close() to hand back. So a collector pass that was under way finishes whole.
  void Drain();

 private:
  const int64_t capacity_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::deque<MetricValuePtr> items_;
  uint64_t put_seq_ = 0;   // samples put so far
  uint64_t take_seq_ = 0;  // samples taken so far
  bool closed_ = false;
  bool draining_ = false;
  std::condition_variable not_empty_;
  std::condition_variable changed_;  // a sample was taken or the queue closed
};

}  // namespace k3::delivery

#pragma once

// The bounded first-in first-out queue that carries samples from the collector tasks to the
// batching consumer. Samples travel as owning pointers and are never copied.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/metric_value.h"

namespace k3::delivery {

// Thread-safe: many producers, one consumer.
// Capacity 0 is an unbuffered hand-over: a put waits until the consumer has taken its sample.
// A negative capacity is treated as 0.
//
// The consumer does not block in the queue: it takes what is there (TakeUpTo) and, when nothing
// is, sleeps on consumer_wake() through its clock (which also ends the sleep at its next
// deadline). A put wakes it only when it sleeps (it arms the queue first, ArmWake) and it has
// work to do: the samples queued would fill its batch, or the queue is full. Until then the
// samples wait here rather than in the batch, which is the same to everyone else: the consumer
// takes what is queued before every flush and a stop takes both.
class SampleQueue {
 public:
  explicit SampleQueue(int64_t capacity);
  SampleQueue(const SampleQueue&) = delete;
  SampleQueue& operator=(const SampleQueue&) = delete;

  // Appends `sample`, waiting while the queue is full. `send_at` is the batch size at which the
  // consumer sends (`package.size` now). Returns false (and releases the sample) once the queue
  // is closed.
  bool Put(MetricValuePtr sample, int64_t send_at);
  // Moves up to `max` waiting samples, oldest first, to the end of `into` without waiting.
  // Returns how many; none once the queue is draining or closed.
  std::optional<size_t> TakeUpTo(std::vector<MetricValuePtr>& into, size_t max);
  // Before the consumer sleeps on consumer_wake(), with `batched` samples in its batch: true
  // when it may sleep (nothing waits and the queue runs); the put that makes the queued samples
  // fill the batch, or the queue full, then wakes it. False when there is something to take or
  // the queue has stopped.
  bool ArmWake(int64_t batched);
  // After the sleep: puts no longer wake the consumer.
  void Disarm();
  // The consumer's sleep signal. Woken by the first put after ArmWake, by Drain and Close, and
  // by whoever else needs the consumer to look again (a wake nobody sleeps on ends the next
  // sleep at once).
  WakeSignal& consumer_wake() { return wake_; }
  // Samples currently waiting.
  int64_t size() const;
  int64_t capacity() const { return capacity_; }
  // Wakes every waiter and hands back the samples still waiting, oldest first; later puts
  // fail, takes give none.
  std::vector<MetricValuePtr> Close();
  // The first step of a stop: takes give none from now on, and puts no longer wait: every
  // sample put (also by a producer waiting right now) is kept, beyond the capacity, for
  // Close() to hand back. So a collector pass that was under way finishes whole.
  void Drain();

 private:
  const int64_t capacity_;
  WakeSignal wake_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::deque<MetricValuePtr> items_;
  uint64_t put_seq_ = 0;   // samples put so far
  uint64_t take_seq_ = 0;  // samples taken so far
  bool closed_ = false;
  bool draining_ = false;
  bool armed_ = false;  // the consumer sleeps (or is about to) and waits for a put
  int64_t armed_batched_ = 0;  // the size of its batch meanwhile
  std::condition_variable changed_;  // a sample was taken or the queue closed
};

}  // namespace k3::delivery

#pragma once

// The bytes of request bodies one HTTP server holds at once, across all its connections.
//
// A body is charged when its request announces its length (or piece by piece when it is sent
// in chunks) and given back when the request is finished, after the handler has run. A request
// whose body does not fit is refused with 503 instead of being read, so the memory held in
// bodies never exceeds the limit whatever the number of connections.

#include <atomic>
#include <cstddef>

namespace k3::http {

// Thread-safe (one atomic counter).
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Charges `n` bytes when they fit under the limit; false (nothing charged) otherwise.
  bool TryTake(size_t n) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  // Gives back `n` bytes taken before.
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

}  // namespace k3::http

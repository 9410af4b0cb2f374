/*
 * Runs an attempt until it succeeds, fails for good or is given up, drawing each pause before a
 * retry from that retry's own bound.
 */
#include "delivery/retry_policy.h"

#include <chrono>
#include <utility>

namespace k3::delivery {

RetryPolicy::RetryPolicy() : RetryPolicy({5, 30}, nullptr) {}

RetryPolicy::RetryPolicy(std::vector<int64_t> pause_bounds, Retryable retryable)
    : pause_bounds_(std::move(pause_bounds)), retryable_(std::move(retryable)) {}

bool RetryPolicy::Run(Clock& clock, Random& random, std::atomic<int64_t>& retries,
                      const std::function<Status(int attempt)>& attempt,
                      const Hooks& hooks) const {
  auto give_up = [&] { return hooks.give_up && hooks.give_up(); };
  for (int n = 0; n < attempts(); ++n) {
    if (n > 0) {
      if (give_up()) return false;
      retries.fetch_add(1);
      // Bound n - 1 belongs to attempt n: with {5, 30}, attempt 1 uses 5 and attempt 2 uses 30.
      const int64_t pause = random.Int(pause_bounds_[n - 1]);
      if (pause > 0) clock.SleepFor(std::chrono::seconds(pause));
      if (give_up()) return false;
    }
    Status st = attempt(n);
    if (st.ok()) return true;
    if (hooks.failed) hooks.failed(n, st);
    if (retryable_ && !retryable_(st)) return false;
  }
  return false;
}

}  // namespace k3::delivery

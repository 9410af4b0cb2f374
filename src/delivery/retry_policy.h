#pragma once

// How one batch or chunk is tried against a transfer service: the receive queue's consumer and
// the resend readers both go through a RetryPolicy, so their attempts, pauses and retry counts
// cannot drift apart.
//
// The usual policy makes three attempts, numbered 0, 1, 2; before attempt 1 it pauses
// RandInt(5) seconds and before attempt 2 RandInt(30) seconds, each retry counted in the
// service's retry counter. Every error is retried.

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/result.h"
#include "core/clock.h"

namespace k3::delivery {

// Thread-safe: constant after construction.
class RetryPolicy {
 public:
  // Whether a failed attempt is worth another one.
  using Retryable = std::function<bool(const Status&)>;

  // What a caller watches while the policy runs; each member may be empty.
  struct Hooks {
    // Asked before and after each pause; true ends the tries as failed.
    std::function<bool()> give_up;
    // After each failed attempt, with its number and error.
    std::function<void(int attempt, const Status& error)> failed;
  };

  // The usual policy (see the top of this file).
  RetryPolicy();
  // One attempt more than `pause_bounds`: before retry i it pauses RandInt(pause_bounds[i])
  // seconds. `retryable` empty: every error is retried.
  RetryPolicy(std::vector<int64_t> pause_bounds, Retryable retryable);

  int attempts() const { return static_cast<int>(pause_bounds_.size()) + 1; }

  // Runs `attempt(n)` for n = 0, 1, ... until one succeeds (true), the attempts run out, an
  // error is not retryable or `hooks.give_up` says so (false). Before each retry `retries` is
  // increased by one and the pause taken on `clock`, its length drawn from `random`.
  bool Run(Clock& clock, Random& random, std::atomic<int64_t>& retries,
           const std::function<Status(int attempt)>& attempt, const Hooks& hooks = {}) const;

 private:
  std::vector<int64_t> pause_bounds_;
  Retryable retryable_;
};

}  // namespace k3::delivery

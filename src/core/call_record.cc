/*
 * Records call outcomes and condenses them into a summary. Success and Failure add to the time
 * windows first, then update the outcome fields and the latency ring under mu_. Summary reads the
 * windows before taking the lock, so a call finishing meanwhile may show in one part and not yet
 * in the other.
 */
#include "core/call_record.h"

#include <algorithm>
#include <vector>

namespace k3 {

void CallRecord::noteCallLocked(Clock::time_point started, Clock::time_point now,
                                std::string_view instance) {
  instance_ = std::string(instance);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
  latencies_[next_latency_] = Latency{now, std::max<int64_t>(ms, 0)};  // a clock step back: 0
  // The index wraps from 511 to 0, so the oldest latency is overwritten once the ring is full.
  next_latency_ = (next_latency_ + 1) % kLatencies;
}

void CallRecord::Success(Clock::time_point started, std::string_view instance, int64_t samples) {
  const Clock::time_point now = clock_.Now();
  calls_.Add(now);
  samples_.Add(now, samples);
  std::lock_guard lock(mu_);
  noteCallLocked(started, now, instance);
  last_success_ = now;
  consecutive_failures_ = 0;
}

// last_success_ stays as it was, and no samples are added.
void CallRecord::Failure(Clock::time_point started, std::string_view instance,
                         std::string_view error) {
  const Clock::time_point now = clock_.Now();
  calls_.Add(now);
  std::lock_guard lock(mu_);
  noteCallLocked(started, now, instance);
  last_failure_ = now;
  last_error_ = std::string(error);
  ++consecutive_failures_;
}

CallSummary CallRecord::Summary() const {
  const Clock::time_point now = clock_.Now();
  CallSummary s;
  s.calls_last_minute = calls_.Sum(now, std::chrono::seconds(60));
  s.samples_last_minute = samples_.Sum(now, std::chrono::seconds(60));
  std::vector<int64_t> recent;
  {
    std::lock_guard lock(mu_);
    s.instance = instance_;
    s.last_success = last_success_;
    s.last_failure = last_failure_;
    s.last_error = last_error_;
    s.consecutive_failures = consecutive_failures_;
    for (const Latency& l : latencies_) {
      // Skips empty slots and calls older than a minute. A call noted after `now` was taken gives
      // a negative age and is kept.
      if (l.ms >= 0 && now - l.at <= std::chrono::seconds(60)) recent.push_back(l.ms);
    }
  }
  // Rank needs at least one entry, as its index would wrap below zero otherwise. With 10
  // latencies, p50 gives (500 + 99) / 100 - 1 = 4, the fifth smallest, and p99 gives index 9, the
  // largest.
  if (!recent.empty()) {
    std::sort(recent.begin(), recent.end());
    // Nearest rank: the smallest latency that at least p% of the calls did not exceed.
    auto rank = [&](size_t p) { return recent[(recent.size() * p + 99) / 100 - 1]; };
    s.p50_ms = rank(50);
    s.p99_ms = rank(99);
  }
  return s;
}

}  // namespace k3

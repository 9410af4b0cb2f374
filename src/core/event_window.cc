/*
 * Counts events in a ring of one-second buckets, each stamped with the second it belongs to. Add
 * reuses a bucket when its stamp is out of date, and the readers skip stale stamps, so no timer
 * has to clear old counts.
 */
#include "core/event_window.h"

#include <algorithm>

namespace k3 {

int64_t EpochSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

namespace {

// The remainder is negative before the epoch: second -1 gives -1, moved to slot 599.
size_t Slot(int64_t second) {
  const int64_t m = second % EventWindow::kSeconds;
  return static_cast<size_t>(m < 0 ? m + EventWindow::kSeconds : m);
}

}  // namespace

void EventWindow::Add(Clock::time_point now, int64_t n) {
  const int64_t s = EpochSeconds(now);
  const size_t i = Slot(s);
  std::lock_guard lock(mu_);
  if (second_[i] != s) {
    second_[i] = s;
    count_[i] = 0;
  }
  count_[i] += n;
}

int64_t EventWindow::sumLocked(int64_t from, int64_t to) const {
  int64_t sum = 0;
  for (int64_t s = std::max(from, to - kSeconds + 1); s <= to; ++s) {
    const size_t i = Slot(s);
    if (second_[i] == s) sum += count_[i];
  }
  return sum;
}

int64_t EventWindow::Sum(Clock::time_point now, std::chrono::seconds span) const {
  const int64_t to = EpochSeconds(now);
  std::lock_guard lock(mu_);
  return sumLocked(to - span.count() + 1, to);
}

std::vector<int64_t> EventWindow::PerMinute(Clock::time_point now, int minutes) const {
  minutes = std::clamp(minutes, 0, static_cast<int>(kSeconds / 60));
  const int64_t to = EpochSeconds(now);
  std::vector<int64_t> out(static_cast<size_t>(minutes));
  std::lock_guard lock(mu_);
  for (int m = 0; m < minutes; ++m) {
    // With minutes 3 and to 1000, the ends are 880, 940 and 1000, and the first entry covers 821
    // to 880.
    const int64_t end = to - int64_t{60} * (minutes - 1 - m);
    out[static_cast<size_t>(m)] = sumLocked(end - 59, end);
  }
  return out;
}

}  // namespace k3

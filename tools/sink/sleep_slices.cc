/*
 * Splits a sleep into short steps so a stop flag is noticed early: 250 ms becomes 100, 100 and 50.
 */
#include "sink/sleep_slices.h"

#include <algorithm>

namespace k3::sink {

void SleepInSlices(Clock& clock, std::chrono::milliseconds total, const std::atomic<bool>& stop) {
  constexpr std::chrono::milliseconds kSlice(100);
  while (total.count() > 0 && !stop.load()) {
    auto step = std::min(total, kSlice);
    clock.SleepFor(step);
    total -= step;
  }
}

}  // namespace k3::sink

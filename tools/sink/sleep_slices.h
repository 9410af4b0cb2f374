#pragma once

#include <atomic>
#include <chrono>

#include "core/clock.h"

namespace k3::sink {

// Sleeps `total` on `clock` in slices of at most 100 ms, returning early once `stop` is set.
void SleepInSlices(Clock& clock, std::chrono::milliseconds total, const std::atomic<bool>& stop);

}  // namespace k3::sink

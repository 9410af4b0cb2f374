/*
 * Ends a pass by comparing two label sets and removing series that only the older one holds.
 */
#include "collect/gauge_series.h"

namespace k3::collect {

void GaugeSeries::EndPass() {
  for (const prometheus::Labels& labels : previous_) {
    if (current_.count(labels) != 0) continue;
    for (GaugeFamily* f : families_) f->Remove(labels);
  }
  previous_ = std::move(current_);
  // A moved-from set has unspecified contents, so the next pass needs this explicit clear.
  current_.clear();
}

}  // namespace k3::collect

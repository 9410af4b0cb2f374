#pragma once

// Series labelled with a process number must not outlive the process: a busy host would
// otherwise leave one series behind for every pid it ever had. A GaugeSeries remembers which
// label sets a collector set in its last pass and drops, at the end of the next pass, those
// it did not set again.

#include <prometheus/labels.h>

#include <set>
#include <utility>
#include <vector>

#include "collect/host_gauges.h"

namespace k3::collect {

// Thread-compatible: one collector's pass at a time (callers serialise).
class GaugeSeries {
 public:
  // The families whose series are kept in step; all must outlive this.
  explicit GaugeSeries(std::vector<GaugeFamily*> families) : families_(std::move(families)) {}

  // A label set set in the current pass.
  void Keep(const prometheus::Labels& labels) { current_.insert(labels); }
  // Removes from every family the label sets of the previous pass not kept in this one; the
  // kept ones become the previous pass.
  void EndPass();

 private:
  std::vector<GaugeFamily*> families_;
  std::set<prometheus::Labels> previous_;
  std::set<prometheus::Labels> current_;
};

}  // namespace k3::collect

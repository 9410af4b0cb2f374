#pragma once

// Small inline SVG charts for the status page, drawn here so the page needs no script and no
// external file.

#include <string>
#include <vector>

namespace k3::status {

// A line chart of `values` (0..100 percent, oldest first, one per slot) with a title. The width
// holds `slots` slots (at least the values), the newest at the right edge, so a short series
// shows how much of the span it covers. An empty series draws the frame and "no data yet".
std::string PercentLineChart(const std::string& title, const std::vector<double>& values,
                             size_t slots = 0, int width = 600, int height = 120);

// Grouped bars: one group per entry of the series (all of equal length, oldest first), one bar
// per series in its colour, scaled to the largest value, with a legend.
struct BarSeries {
  std::string name;
  std::string colour;  // a CSS colour written by the caller, never from outside input
  std::vector<long long> values;
};
std::string BarChart(const std::string& title, const std::vector<BarSeries>& series,
                     int width = 600, int height = 140);

}  // namespace k3::status

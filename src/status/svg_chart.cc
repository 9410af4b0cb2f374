/*
 * Builds two kinds of chart as SVG text: a percentage line over time and grouped bars. Both start
 * from Open, which writes the frame and the title and leaves the svg element open, then append
 * their shapes and close the element themselves on each way out. Coordinates are in pixels with y
 * growing downwards, so a larger value is subtracted from the bottom edge. Titles and series names
 * pass through Escape before they enter the markup.
 */
#include "status/svg_chart.h"

#include <algorithm>

#include <fmt/format.h>

#include "status/html_text.h"
#include "status/time_text.h"

namespace k3::status {
namespace {

constexpr int kPad = 24;  // room for the title and the axis labels

// The caller must append the closing svg tag. The frame starts at 0.5 and is one pixel smaller
// than the picture, so its one-pixel stroke lies wholly inside.
std::string Open(const std::string& title, int width, int height) {
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" role=\"img\" aria-label=\"{2}\">"
      "<rect x=\"0.5\" y=\"0.5\" width=\"{3}\" height=\"{4}\" fill=\"#fbfbfb\" stroke=\"#ccc\"/>"
      "<text x=\"6\" y=\"15\" font-size=\"12\" fill=\"#333\">{2}</text>",
      width, height, Escape(title), width - 1, height - 1);
}

}  // namespace

std::string PercentLineChart(const std::string& title, const std::vector<double>& values,
                             size_t slots, int width, int height) {
  std::string svg = Open(title, width, height);
  const int top = kPad, bottom = height - 6, left = 34, right = width - 6;
  for (int pct : {0, 50, 100}) {
    // At the default height of 120 the plot runs from 24 to 114, which puts 0% at 114, 50% at 69
    // and 100% at 24.
    const double y = bottom - (bottom - top) * pct / 100.0;
    svg += fmt::format(
        "<line x1=\"{0}\" y1=\"{1:.1f}\" x2=\"{2}\" y2=\"{1:.1f}\" stroke=\"#e3e3e3\"/>"
        "<text x=\"4\" y=\"{3:.1f}\" font-size=\"10\" fill=\"#777\">{4}%</text>",
        left, y, right, y + 3, pct);
  }
  if (values.empty()) {
    svg += fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"12\" fill=\"#999\">no data yet</text>",
                       left + 10, (top + bottom) / 2);
  } else {
    std::string points;
    // Raising slots to the number of values makes the default of 0 work and keeps the unsigned
    // subtraction below from wrapping around.
    slots = std::max(slots, values.size());
    // There is one gap fewer than there are slots. With width 600 and 57 slots the step is 560 /
    // 56 = 10; seven values then start at slot 50, x = 534, and end at x = 594. A single slot
    // would divide by zero.
    const double step = slots > 1 ? double(right - left) / (slots - 1) : 0;
    const size_t first = slots - values.size();  // the slot of the oldest value
    for (size_t i = 0; i < values.size(); ++i) {
      const double v = std::clamp(values[i], 0.0, 100.0);
      points += fmt::format("{:.1f},{:.1f} ", left + step * (first + i),
                            bottom - (bottom - top) * v / 100);
    }
    svg += fmt::format(
        "<polyline fill=\"none\" stroke=\"#2b6cb0\" stroke-width=\"1.2\" points=\"{}\"/>", points);
  }
  return svg + "</svg>";
}

std::string BarChart(const std::string& title, const std::vector<BarSeries>& series, int width,
                     int height) {
  std::string svg = Open(title, width, height);
  const int top = kPad, bottom = height - 18, left = 6, right = width - 6;
  long long max = 0;
  size_t groups = 0;
  for (const BarSeries& s : series) {
    // The longest series sets the number of groups; a shorter one is drawn as zero for the groups
    // it lacks.
    groups = std::max(groups, s.values.size());
    for (long long v : s.values) max = std::max(max, v);
  }
  // Legend, right-aligned on the title line.
  int lx = right - 110 * static_cast<int>(series.size());
  for (const BarSeries& s : series) {
    svg += fmt::format(
        "<rect x=\"{}\" y=\"6\" width=\"10\" height=\"10\" fill=\"{}\"/>"
        "<text x=\"{}\" y=\"15\" font-size=\"11\" fill=\"#333\">{}</text>",
        lx, s.colour, lx + 14, Escape(s.name));
    // Each legend entry takes 110 pixels whatever the length of its name. Two series at width 600
    // start at 374 and 484.
    lx += 110;
  }
  svg += fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"10\" fill=\"#777\">max {}</text>",
                     left, top - 2 + 12, Thousands(max));
  // Returning here keeps the two divisions below from dividing by zero.
  if (groups == 0 || series.empty()) return svg + "</svg>";
  const double gw = double(right - left) / groups;
  // Four pixels of each group stay free as a gap. Sixty groups at width 600 are 9.8 pixels wide,
  // so two series get bars of 2.9; with many groups the floor of one pixel keeps bars visible,
  // even if they overlap.
  const double bw = std::max(1.0, (gw - 4) / series.size());
  for (size_t g = 0; g < groups; ++g) {
    for (size_t k = 0; k < series.size(); ++k) {
      const long long v = g < series[k].values.size() ? series[k].values[g] : 0;
      // Twelve pixels under the title stay free for the "max" label. At height 140 the largest
      // value is 86 pixels tall and half of it 43; when all values are zero the bars are flat.
      const double h = max > 0 ? double(bottom - top - 12) * v / max : 0;
      svg += fmt::format(
          "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"{}\">"
          "<title>{}: {}</title></rect>",
          left + gw * g + 2 + bw * k, bottom - h, bw, h, series[k].colour,
          Escape(series[k].name), Thousands(v));
    }
    // Groups run from oldest to newest, so three groups are labelled -2m, -1m and now. The labels
    // hold only if each group covers one minute.
    const int ago = static_cast<int>(groups - g) - 1;
    svg += fmt::format("<text x=\"{:.1f}\" y=\"{}\" font-size=\"9\" fill=\"#777\">{}</text>",
                       left + gw * g + 2, height - 5, ago == 0 ? "now" : fmt::format("-{}m", ago));
  }
  return svg + "</svg>";
}

}  // namespace k3::status

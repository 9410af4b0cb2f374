/*
 * Turns a finished collection result into text and leaves printing to the caller. The table and
 * the JSON lines walk the runs in the same order and leave out a run that has no list. The report
 * and AnyFailed both rely on CollectorRun::Failed, so AnyFailed is true exactly when the report's
 * closing count of failures is above zero.
 */
#include "agent/once_output.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "log/logger.h"

namespace k3::agent {
namespace {

constexpr size_t kColumns = 5;
using Row = std::array<std::string, kColumns>;

std::vector<Row> Rows(const OnceResult& result) {
  std::vector<Row> rows;
  for (const CollectorRun& run : result.runs) {
    if (!run.samples) continue;
    for (const MetricValuePtr& s : *run.samples) {
      rows.push_back({s->metric(), s->tags().empty() ? "-" : s->tags(),
                      json::FormatDouble(s->value()), s->metrictype(),
                      std::to_string(run.step)});
    }
  }
  return rows;
}

size_t SampleCount(const OnceResult& result) {
  size_t n = 0;
  // A run without a list counts as 0 and must be tested before the dereference: runs with 3
  // samples, no list and an empty list give 3.
  for (const CollectorRun& run : result.runs) n += run.samples ? run.samples->size() : 0;
  return n;
}

}  // namespace

std::string SampleTable(const OnceResult& result) {
  std::vector<Row> rows = Rows(result);
  // Inserted before the widths are measured, so a column is at least as wide as its title: values
  // "1.5" and "20" still get the 5 characters of VALUE.
  rows.insert(rows.begin(), Row{"METRIC", "TAGS", "VALUE", "TYPE", "STEP"});
  std::array<size_t, kColumns> width{};
  for (const Row& r : rows) {
    for (size_t i = 0; i < kColumns; ++i) width[i] = std::max(width[i], r[i].size());
  }
  std::string out;
  for (const Row& r : rows) {
    // STEP comes last and is not padded, so rows get no trailing blanks from it.
    out += fmt::format("{:<{}}  {:<{}}  {:>{}}  {:<{}}  {}\n", r[0], width[0], r[1], width[1],
                       r[2], width[2], r[3], width[3], r[4]);
  }
  return out;
}

std::string SampleJsonLines(const OnceResult& result) {
  std::string out;
  for (const CollectorRun& run : result.runs) {
    if (!run.samples) continue;
    for (const MetricValuePtr& s : *run.samples) {
      json::Json line = {{"collector", run.name}, {"metric", s->metric()},
                         {"step", run.step},      {"tags", s->tags()},
                         {"type", s->metrictype()}, {"value", s->value()}};
      out += json::Write(line);
      out += '\n';
    }
  }
  return out;
}

std::string RunReport(const OnceResult& result) {
  std::string out;
  for (const LoggedLine& l : result.baseline_lines) {
    out += fmt::format("warning: baseline: {}\n", l.text);
  }
  size_t failed = 0;
  for (const CollectorRun& run : result.runs) {
    if (run.Failed()) {
      ++failed;
      // All lines of a failed run, its warnings included, get the "failed" prefix; the continue
      // keeps it from also being listed as without samples.
      for (const LoggedLine& l : run.lines) out += fmt::format("failed: {}: {}\n", run.name, l.text);
      continue;
    }
    // Covers both a missing list without a logged error and a list that is present but empty.
    if (!run.samples || run.samples->empty()) out += fmt::format("no samples: {}\n", run.name);
    for (const LoggedLine& l : run.lines) out += fmt::format("warning: {}: {}\n", run.name, l.text);
  }
  out += fmt::format("{} collectors, {} samples, {} failed\n", result.runs.size(),
                     SampleCount(result), failed);
  return out;
}

bool AnyFailed(const OnceResult& result) {
  return std::any_of(result.runs.begin(), result.runs.end(),
                     [](const CollectorRun& r) { return r.Failed(); });
}

}  // namespace k3::agent

#pragma once

// What `agent -once` prints: the samples on standard output, as an aligned table or as JSON
// lines, and the collectors' problems on standard error.

#include <string>

#include "agent/once_collect.h"

namespace k3::agent {

// Every sample of `result`, in collection order, one line each under a header line, in the
// columns METRIC, TAGS ("-" when none), VALUE (right-aligned), TYPE and STEP (seconds), each as
// wide as its longest entry.
std::string SampleTable(const OnceResult& result);

// Every sample of `result` as one JSON object a line, keys "collector", "metric", "step",
// "tags", "type" and "value".
std::string SampleJsonLines(const OnceResult& result);

// For standard error: each failed collector with what it logged ("failed: <name>: <line>"),
// each collector without samples that did not fail ("no samples: <name>"), the other warnings
// and errors logged ("warning: <name>: <line>", "baseline" for those of the baselines), and a
// closing count of collectors, samples and failures.
std::string RunReport(const OnceResult& result);

// True when a collector failed.
bool AnyFailed(const OnceResult& result);

}  // namespace k3::agent

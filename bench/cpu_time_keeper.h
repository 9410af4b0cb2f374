#pragma once

// A console reporter for benchmarks with a custom main that prints a ratio at the end: it
// remembers the CPU time per iteration of every run it displays.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace k3::bench {

// Thread-compatible: the benchmark library reports from one thread.
class CpuTimeKeeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        cpu_[r.benchmark_name()] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The CPU time of the first run whose name starts with `prefix`; 0 when none ran.
  double Cpu(const std::string& prefix) const {
    for (const auto& [name, t] : cpu_) {
      if (name.rfind(prefix, 0) == 0) return t;
    }
    return 0;
  }

 private:
  std::map<std::string, double> cpu_;
};

}  // namespace k3::bench

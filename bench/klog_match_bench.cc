// Time to match one kernel message against one keyword rule. The first four are the patterns
// whose searches on a line of "a"s ran for seconds (8 KiB) to minutes (64 KiB) with only a step
// limit per start position; every search is now bounded (see collect/klog/klog_match.h), so
// each should stay near KeywordMatcher::kCpuBudget. The last is an ordinary rule on an ordinary
// message, the cost every kernel line pays.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "collect/klog/klog_match.h"

namespace {

using k3::collect::KeywordMatcher;
using k3::collect::KlogConfList;

void BM_Match(benchmark::State& state, const char* pattern, std::string message) {
  KeywordMatcher matcher;
  auto rules = std::make_shared<const KlogConfList>(KlogConfList{{1, pattern, "", "bench"}});
  (void)matcher.Match(rules, "warm-up");  // compiles the rule
  for (auto _ : state) benchmark::DoNotOptimize(matcher.Match(rules, message));
}

const std::string k8KiB(8 * 1024, 'a');
const std::string k64KiB(64 * 1024, 'a');

BENCHMARK_CAPTURE(BM_Match, backref_8KiB, "(\\w+)\\1(?:b|c)", k8KiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Match, backref_64KiB, "(\\w+)\\1(?:b|c)", k64KiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Match, lazy_8KiB, "a{0,400}?a{0,400}?(?:b|c)", k8KiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Match, lazy_64KiB, "a{0,400}?a{0,400}?(?:b|c)", k64KiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Match, ordinary_rule, "EXT4-fs (error|warning)",
                  std::string("EXT4-fs (sda1): mounted filesystem with ordered data mode. "
                              "Quota mode: none."))
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

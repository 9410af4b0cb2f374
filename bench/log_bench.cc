// Lines per second logged through the process-wide logger from two threads into a
// temporary directory. Each line pays formatting, the count hand-over to the rotation task
// (one file-status query per line) and one queue insertion; the writer task writes behind.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "log/logger.h"

namespace {

struct BenchDir {
  std::string path;
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "k3logbench.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
    k3::Status st = k3::log::TryInitLogger(path, "bench_", ".log", 50, "INFO");
    if (!st.ok()) {
      std::fprintf(stderr, "log_bench: %s\n", st.error().c_str());
      std::abort();
    }
  }
  ~BenchDir() {
    k3::log::Flush();
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

BenchDir& Dir() {
  static BenchDir dir;
  return dir;
}

void BM_InfofTwoThreads(benchmark::State& state) {
  static std::once_flag once;
  std::call_once(once, [] { Dir(); });
  const int thread = state.thread_index();
  int64_t i = 0;
  for (auto _ : state) {
    k3::log::INFOF("[bench][BM_InfofTwoThreads] thread {} line {} value {:.2f}", thread, i,
                   0.5 * static_cast<double>(i));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfofTwoThreads)->Threads(2)->UseRealTime();

}  // namespace

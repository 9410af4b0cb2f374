// Samples per second through the resend store: appending batches of 100 samples to a store file,
// and reading a 10000-sample file back and handing it over in chunks of 1000 (to a sender that
// accepts everything; pauses cost nothing).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "delivery/resend_line.h"
#include "delivery/resend_store.h"
#include "log/logger.h"

namespace {

namespace fs = std::filesystem;
using k3::delivery::Batch;
using k3::delivery::ResendSettings;
using k3::delivery::ResendStore;

// Time stands at `now` seconds until a benchmark changes the field; SleepFor returns at once and
// does not advance it.
class StillClock final : public k3::Clock {
 public:
  time_point Now() override { return time_point(std::chrono::seconds(now)); }
  void SleepFor(std::chrono::milliseconds) override {}
  int64_t now = 100000;
};

class ZeroRandom final : public k3::Random {
 public:
  int64_t Int(int64_t) override { return 0; }
};

class AcceptAll final : public k3::delivery::TransferSender {
 public:
  k3::Status Update(Batch& batch, int) override {
    // Keeps the optimizer from treating the batch as unused, since nothing here reads the samples.
    benchmark::DoNotOptimize(batch.data());
    return k3::Status::Ok();
  }
  k3::Status UpdateGray(Batch& batch) override { return Update(batch, 0); }
};

// Scratch directory for the whole process. The logger writes beneath it, so the directory has to
// outlive all logging.
struct BenchDir {
  std::string path;
  BenchDir() {
    // mkdtemp replaces the X's in place, so `tmpl` holds the real directory name only after the
    // call.
    std::string tmpl = (fs::temp_directory_path() / "k3resendbench.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
    k3::Status st = k3::log::TryInitLogger(path + "/log", "bench_", ".log", 50, "INFO");
    if (!st.ok()) {
      std::fprintf(stderr, "resend_bench: %s\n", st.error().c_str());
      std::abort();
    }
  }
  ~BenchDir() {
    // Flush while the log directory still exists; the error_code overload below keeps a failed
    // removal from throwing out of the destructor.
    k3::log::Flush();
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

BenchDir& Dir() {
  // Built on the first call and destroyed at exit, so the logger is set up once even though the
  // library may run a benchmark function several times.
  static BenchDir dir;
  return dir;
}

Batch MakeBatch(int n) {
  Batch b;
  for (int i = 0; i < n; ++i) {
    auto s = std::make_unique<k3::TransferRequest_MetricValue>();
    s->set_metric("sys.host.cpu.usage");
    s->set_endpoint("bench-host-01");
    // The tags repeat after 64 samples: sample 64 is core=0 again, but with a timestamp 64 s
    // later.
    s->set_tags("core=" + std::to_string(i % 64) + ",mode=user");
    s->set_value(12.3 + i);
    s->set_timestamp(1700000000 + i);
    s->set_metrictype("GAUGE");
    s->set_frequency(60);
    b.push_back(std::move(s));
  }
  return b;
}

void BM_StoreWrite(benchmark::State& state) {
  StillClock clock;
  ZeroRandom random;
  AcceptAll sender;
  std::string dir = Dir().path + "/write";
  k3::delivery::DeliveryStats stats;
  ResendStore store(sender, clock, random, [dir] { return ResendSettings{60, 86400, dir}; },
                    stats);
  Batch batch = MakeBatch(100);
  int64_t n = 0;
  for (auto _ : state) {
    store.StoreBatch(dir, batch);
    // Every 1000 appends, that is 100,000 samples, the directory is removed with the timer paused,
    // so the deletion is not measured.
    if (++n % 1000 == 0) {
      state.PauseTiming();
      std::error_code ec;
      fs::remove_all(dir, ec);  // keep the file from growing without bound
      clock.now += 61;          // and start a new one
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
}
BENCHMARK(BM_StoreWrite);

void BM_ReadBack(benchmark::State& state) {
  StillClock clock;
  ZeroRandom random;
  AcceptAll sender;
  std::string dir = Dir().path + "/read";
  // ofstream does not create missing directories.
  fs::create_directories(dir);
  k3::delivery::DeliveryStats stats;
  ResendStore store(sender, clock, random, [dir] { return ResendSettings{60, 86400, dir}; },
                    stats);
  constexpr int kSamples = 10000;
  std::string content;
  for (const auto& s : MakeBatch(kSamples)) content += k3::delivery::MarshalResendLine(*s) + "\n";
  // The name is a time 100 s before the still clock: 100000 - 100 gives "99900".
  std::string path = dir + "/" + std::to_string(clock.now - 100);
  for (auto _ : state) {
    state.PauseTiming();
    // Rewritten for each iteration, truncating whatever is left, so every read meets exactly
    // kSamples lines. The temporary stream closes at the end of the statement, before timing
    // resumes and SendFile opens the file.
    std::ofstream(path, std::ios::binary) << content;
    state.ResumeTiming();
    if (!store.Reader(k3::delivery::Service::kTransfer, dir).SendFile(path)) {
      // Marks the run as failed, so an undelivered file is not reported as throughput.
      state.SkipWithError("not delivered");
    }
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_ReadBack)->Unit(benchmark::kMillisecond);

}  // namespace

// Samples per second through the delivery pipeline, against the cost of the network call alone.
//
// BM_Pipeline: one producer puts samples on the real receive queue; the real consumer batches
// them by package.size and sends each batch with the real transfer client (pooled connection,
// transfer.addr pointing straight at the sink, no gray service, resend disabled) to an
// in-process sink on 127.0.0.1. One iteration is one batch worth of samples; the last iteration
// also waits until the sink has answered for every sample put, so the figure is delivered
// samples per second, not queued ones.
//
// BM_RawUpdate: the ceiling. One unary Transfer.Update call per iteration over one plain stub,
// carrying a request of the same size that was built once beforehand, to the same sink.
//
// Both run on wall-clock time: the work happens on the consumer and gRPC threads, which the
// benchmark thread's CPU time does not see. At the end a "pipeline/raw" line per batch size
// shows how much of the ceiling the pipeline reaches.
//
// The sink keeps received samples in memory only (no record file), so disk writes do not
// dominate either figure; both pay the same in-memory recording cost on the server side.
// The logger runs at INFO, as shipped, so the per-request debug lines are skipped.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/metric_value.h"
#include "delivery/batch.h"
#include "delivery/delivery_stats.h"
#include "delivery/receive_data.h"
#include "delivery/transfer_client.h"
#include "discovery/grpc_cache.h"
#include "discovery/name_container.h"
#include "kestrel3.grpc.pb.h"
#include "log/logger.h"
#include "sink/sink_service.h"

namespace {

namespace fs = std::filesystem;
using k3::delivery::Batch;

constexpr const char* kAgentIp = "127.0.0.1";
constexpr const char* kToken = "benchTok01";
constexpr int64_t kQueueLen = 10000;  // the shipped example configuration's package.queuelen
constexpr int64_t kTimeoutSeconds = 10;
// How long the last iteration waits for the sink's answers before the run is called failed.
constexpr auto kDrainLimit = std::chrono::seconds(60);

// A collected sample as the group task queues it: endpoint, tick time and period stamped.
k3::MetricValuePtr MakeSample(int64_t i) {
  const std::string core = fmt::format("core=cpu{}", i % 64);
  k3::MetricValuePtr s = k3::NewMetricValue(
      "sys.host.cpu.usage", 12.3 + static_cast<double>(i % 100), "GAUGE", core, "mode=user");
  s->set_endpoint(kAgentIp);
  s->set_timestamp(1700000000 + i / 1000);
  s->set_frequency(60);
  return s;
}

class ZeroRandom final : public k3::Random {
 public:
  int64_t Int(int64_t) override { return 0; }
};

// Thread-safe: the counters are guarded by mu_.
// Passes every batch to the real transfer client and counts what the sink answered for, so the
// benchmark can wait until everything it put has been delivered (or has failed).
class CountingSender final : public k3::delivery::TransferSender {
 public:
  explicit CountingSender(k3::delivery::TransferSender& next) : next_(next) {}

  k3::Status Update(Batch& batch, int attempt) override {
    const int64_t n = static_cast<int64_t>(batch.size());
    k3::Status st = next_.Update(batch, attempt);
    std::lock_guard lock(mu_);
    if (st.ok()) {
      delivered_ += n;
    } else {
      ++failures_;
      last_error_ = st.error();
    }
    cv_.notify_all();
    return st;
  }
  // No gray service is configured; a call here is a wiring mistake.
  k3::Status UpdateGray(Batch&) override {
    std::lock_guard lock(mu_);
    ++failures_;
    last_error_ = "unexpected gray send";
    cv_.notify_all();
    return k3::Error{last_error_};
  }

  // Waits until `target` samples were delivered in total. Empty on success, else the reason.
  std::string WaitDelivered(int64_t target) {
    std::unique_lock lock(mu_);
    bool done =
        cv_.wait_for(lock, kDrainLimit, [&] { return delivered_ >= target || failures_ > 0; });
    if (failures_ > 0) return "send failed: " + last_error_;
    if (!done) return fmt::format("only {} of {} samples delivered", delivered_, target);
    return {};
  }
  int64_t delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }

 private:
  k3::delivery::TransferSender& next_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  int64_t delivered_ = 0;
  int64_t failures_ = 0;
  std::string last_error_;
};

// Everything that lives for the whole program: a log directory, the sink, and the agent-side
// client with its own pool (kept across runs, as the agent keeps its connection).
// Thread-safe: counts the batches the consumer would have stored.
class CountingStore final : public k3::delivery::BatchStore {
 public:
  void Store(const std::string&, Batch&) override { batches.fetch_add(1); }
  std::atomic<int64_t> batches{0};
};

struct BenchEnv {
  std::string dir;
  k3::sink::SinkService sink{k3::sink::SinkServiceOptions{}};
  k3::discovery::NameContainer names{k3::SystemRandom()};
  std::atomic<int64_t> created{0};
  k3::discovery::GrpcCache pool{names, k3::discovery::CreationMeter{&created, nullptr},
                                k3::SystemClock(), k3::SystemRandom(),
                                [] { return std::string(kAgentIp); }};
  k3::delivery::DeliveryStats stats;
  std::shared_ptr<k3::config::AgentConfig> base_cfg;
  std::unique_ptr<k3::delivery::TransferClient> client;

  k3::Status Start() {
    std::string tmpl = (fs::temp_directory_path() / "k3pipebench.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return k3::Error{"cannot create a temporary directory"};
    dir = tmpl;
    if (k3::Status st = k3::log::TryInitLogger(dir + "/log", "bench_", ".log", 50, "INFO");
        !st.ok()) {
      return st;
    }
    if (k3::Status st = sink.Start(); !st.ok()) return st;
    auto cfg = Config(100);
    if (!cfg.ok()) return k3::Error{cfg.error()};
    base_cfg = *cfg;
    client = std::make_unique<k3::delivery::TransferClient>(
        names, pool, [this] { return base_cfg; }, stats, k3::SystemClock());
    return k3::Status::Ok();
  }

  // The agent's configuration record for one batch size (records cannot be copied).
  k3::Result<std::shared_ptr<k3::config::AgentConfig>> Config(int64_t package_size) const {
    return k3::config::ParseConfig(fmt::format(
        R"({{"ip":"{}","transfer":{{"addr":"{}","gray":"","timeout":{},"token":"{}"}},)"
        R"("package":{{"size":{},"frequency":5,"queuelen":{}}},)"
        R"("resend":{{"enabled":false,"datadir":"{}/resend","datadirgray":"{}/resend_gray"}}}})",
        kAgentIp, sink.address(), kTimeoutSeconds, kToken, package_size, kQueueLen, dir, dir));
  }

  ~BenchEnv() {
    sink.Shutdown();
    k3::log::Flush();
    if (!dir.empty()) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }
};

BenchEnv* g_env = nullptr;

void BM_Pipeline(benchmark::State& state) {
  const int64_t size = state.range(0);
  auto parsed = g_env->Config(size);
  if (!parsed.ok()) {
    state.SkipWithError(parsed.error().c_str());
    return;
  }
  std::shared_ptr<k3::config::AgentConfig> cfg = *parsed;

  CountingSender sender(*g_env->client);
  CountingStore stored;
  ZeroRandom random;
  k3::delivery::ReceiveData rd(kQueueLen, sender, stored, g_env->stats, k3::SystemClock(),
                               random, [cfg] { return cfg; }, [](std::string_view) {});
  // A producer that outruns the sender meets back-pressure: every sample put arrives.
  rd.StartConsumer(kQueueLen);
  // No flush task: every run puts whole batches, and the flush task's real-clock wait could
  // not be cut short when the run stops.

  int64_t put = 0;
  int64_t done_iterations = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < size; ++i) rd.Put(MakeSample(put++));
    if (++done_iterations == static_cast<int64_t>(state.max_iterations)) {
      if (std::string err = sender.WaitDelivered(put); !err.empty()) {
        state.SkipWithError(err.c_str());
        break;
      }
    }
  }
  rd.Stop();
  if (stored.batches.load() > 0) state.SkipWithError("a batch went to the resend store");
  state.SetItemsProcessed(sender.delivered());
  state.counters["batch"] = static_cast<double>(size);
}
BENCHMARK(BM_Pipeline)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RawUpdate(benchmark::State& state) {
  const int64_t size = state.range(0);
  auto channel = grpc::CreateChannel(g_env->sink.address(), grpc::InsecureChannelCredentials());
  auto stub = kestrel3::Transfer::NewStub(channel);
  kestrel3::TransferRequest req;
  req.set_ip(kAgentIp);
  req.set_sessionid("3f2a9c1e-6b7d-4e8f-9a0b-1c2d3e4f5a6b");
  req.set_token(kToken);
  for (int64_t i = 0; i < size; ++i) *req.add_metricvalues() = *MakeSample(i);

  for (auto _ : state) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(kTimeoutSeconds));
    kestrel3::TransferResponse resp;
    grpc::Status st = stub->Update(&ctx, req, &resp);
    if (!st.ok()) {
      state.SkipWithError(("Update failed: " + st.error_message()).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * size);
  state.counters["batch"] = static_cast<double>(size);
}
BENCHMARK(BM_RawUpdate)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Thread-compatible: used by the benchmark runner's thread only.
// Hands every report to the display reporter chosen by the command line and keeps the
// samples-per-second figure of each plain run for the ratio lines.
class RateKeeper final : public benchmark::BenchmarkReporter {
 public:
  explicit RateKeeper(benchmark::BenchmarkReporter* display) : display_(display) {}

  bool ReportContext(const Context& context) override { return display_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // Single runs and repetitions count; of the aggregates only the mean does, which is all
      // there is when the command line asks for aggregates only.
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (run.run_type != Run::RT_Iteration && !mean) continue;
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      // "BM_Pipeline/100/real_time" -> family "BM_Pipeline", batch "100".
      Entry& e = rates_[{run.run_name.function_name, run.run_name.args}];
      (mean ? e.mean : e.sum) += it->second.value;
      if (!mean) e.n++;
    }
    display_->ReportRuns(runs);
  }
  void Finalize() override { display_->Finalize(); }

  // Mean samples per second of a family at a batch size; 0 when it did not run.
  double Rate(const std::string& family, const std::string& batch) const {
    auto it = rates_.find({family, batch});
    if (it == rates_.end()) return 0;
    const Entry& e = it->second;
    return e.n > 0 ? e.sum / e.n : e.mean;
  }

 private:
  struct Entry {
    double sum = 0;   // over the reported runs
    int n = 0;        // reported runs
    double mean = 0;  // the "mean" aggregate, when only aggregates are reported
  };
  benchmark::BenchmarkReporter* display_;
  std::map<std::pair<std::string, std::string>, Entry> rates_;
};

// True unless the command line asks for a machine-readable display format, whose output the
// ratio lines must not break (they go to standard error then).
bool ConsoleDisplay(int argc, char** argv) {
  constexpr std::string_view kFlag = "--benchmark_format=";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg.substr(0, kFlag.size()) == kFlag) return arg.substr(kFlag.size()) == "console";
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool console = ConsoleDisplay(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  auto env = std::make_unique<BenchEnv>();
  if (k3::Status st = env->Start(); !st.ok()) {
    std::fprintf(stderr, "pipeline_bench: %s\n", st.error().c_str());
    return 1;
  }
  g_env = env.get();

  std::unique_ptr<benchmark::BenchmarkReporter> display(benchmark::CreateDefaultDisplayReporter());
  RateKeeper keeper(display.get());
  benchmark::RunSpecifiedBenchmarks(&keeper);

  std::FILE* out = console ? stdout : stderr;
  for (const char* batch : {"100", "1000"}) {
    const double pipeline = keeper.Rate("BM_Pipeline", batch);
    const double raw = keeper.Rate("BM_RawUpdate", batch);
    if (pipeline <= 0 || raw <= 0) continue;  // filtered out or failed
    std::fprintf(out, "pipeline/raw batch=%s: %.2f (pipeline %.0f samples/s, raw %.0f samples/s)\n",
                 batch, pipeline / raw, pipeline, raw);
  }
  std::fflush(out);

  g_env = nullptr;
  env.reset();
  benchmark::Shutdown();
  return 0;
}

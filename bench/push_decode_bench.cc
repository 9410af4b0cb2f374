// CPU time to turn one pushed body into the bytes of its Transfer.Update request, then free it:
// the agent's own share of a push. The body is the push bench's: 100 numeric samples.
//
// BM_HeapSamples: every sample is a message of its own on the heap (DecodeUpdateBody), lent to
// a request for serialising, as the waiting forwarding call does.
// BM_ArenaRequest: the samples are read straight into a request on an arena of its own
// (DecodePushedUpdate), as the asynchronous forwarding call does.
//
// A custom main prints arena/heap at the end.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <variant>

#include "cpu_time_keeper.h"
#include "http/push_update.h"
#include "kestrel3.pb.h"

namespace {

std::string Body() {
  std::string body = "[";
  for (int i = 0; i < 100; ++i) {
    body += fmt::format(
        R"({}{{"Metric": "bench.push.value", "Endpoint": "127.0.0.2", "Tags": "n={}", )"
        R"("Value": {}, "Timestamp": 1700000000, "MetricType": "gauge", "Frequency": 60}})",
        i == 0 ? "" : ", ", i, i);
  }
  return body + "]";
}

void Head(kestrel3::TransferRequest& req) {
  req.set_ip("127.0.0.2");
  req.set_sessionid("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
  req.set_token("bench-token");
}

void BM_HeapSamples(benchmark::State& state) {
  const std::string body = Body();
  for (auto _ : state) {
    auto decoded = k3::http::DecodeUpdateBody(body);
    auto& batch = std::get<k3::delivery::Batch>(decoded);
    kestrel3::TransferRequest req;
    Head(req);
    auto* values = req.mutable_metricvalues();
    for (auto& sample : batch) values->AddAllocated(sample.get());
    std::string wire = req.SerializeAsString();
    benchmark::DoNotOptimize(wire.data());
    for (size_t i = 0; i < batch.size(); ++i) values->UnsafeArenaReleaseLast();  // lent back
  }
}
BENCHMARK(BM_HeapSamples);

void BM_ArenaRequest(benchmark::State& state) {
  const std::string body = Body();
  for (auto _ : state) {
    auto decoded = k3::http::DecodePushedUpdate(body);
    auto& pushed = std::get<k3::delivery::PushedBatch>(decoded);
    Head(pushed.request());
    std::string wire = pushed.request().SerializeAsString();
    benchmark::DoNotOptimize(wire.data());
  }
}
BENCHMARK(BM_ArenaRequest);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  k3::bench::CpuTimeKeeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  const double heap = keeper.Cpu("BM_HeapSamples");
  const double arena = keeper.Cpu("BM_ArenaRequest");
  if (heap > 0 && arena > 0) std::printf("arena/heap CPU per body: %.2f\n", arena / heap);
  benchmark::Shutdown();
  return 0;
}

// The raw ceiling of the push path: sends the same 100-sample batch that the push benchmark
// posts to the agent's /api/update straight to the transfer service with Transfer.Update, from
// C concurrent callers for S seconds, and prints requests per second and the latency
// percentiles in the form bench/push_bench.sh reads.
//
//   push_raw_client ADDRESS CONNECTIONS SECONDS [SAMPLES [PAUSE_MS]]
//
// Every caller has its own channel and connection (as wrk opens one connection per caller);
// with K3_RAW_SHARED_CONNECTION set in the environment they share one connection. PAUSE_MS
// makes each caller wait that long after every answer, for a service that is not kept busy.

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kestrel3.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

kestrel3::TransferRequest Batch(int samples) {
  kestrel3::TransferRequest req;
  req.set_sessionid("push-bench");
  req.set_ip("127.0.0.2");
  for (int i = 0; i < samples; ++i) {
    auto* mv = req.add_metricvalues();
    mv->set_metric("bench.push.value");
    mv->set_endpoint("127.0.0.2");
    mv->set_tags("n=" + std::to_string(i));
    mv->set_value(i);
    mv->set_timestamp(1'700'000'000);
    mv->set_metrictype("gauge");
    mv->set_frequency(60);
  }
  return req;
}

double Percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()));
  return sorted[i];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s ADDRESS CONNECTIONS SECONDS [SAMPLES [PAUSE_MS]]\n", argv[0]);
    return 2;
  }
  const std::string address = argv[1];
  const int connections = std::max(1, std::atoi(argv[2]));
  const int seconds = std::max(1, std::atoi(argv[3]));
  const int samples = argc > 4 ? std::max(1, std::atoi(argv[4])) : 100;
  // Each caller waits this long after every answer (0: back to back).
  const std::chrono::milliseconds pause(argc > 5 ? std::max(0, std::atoi(argv[5])) : 0);
  const kestrel3::TransferRequest req = Batch(samples);

  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
  std::vector<std::thread> callers;
  const auto start = Clock::now();
  for (int c = 0; c < connections; ++c) {
    callers.emplace_back([&, c] {
      grpc::ChannelArguments args;
      if (std::getenv("K3_RAW_SHARED_CONNECTION") == nullptr) {
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection per caller
        args.SetInt("k3.bench.caller", c);
      }
      auto channel =
          grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
      auto stub = kestrel3::Transfer::NewStub(channel);
      auto& mine = latencies[static_cast<size_t>(c)];
      while (!stop.load(std::memory_order_relaxed)) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        kestrel3::TransferResponse resp;
        const auto t0 = Clock::now();
        const grpc::Status s = stub->Update(&ctx, req, &resp);
        const auto t1 = Clock::now();
        if (!s.ok()) {
          failures++;
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : callers) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  std::printf("requests %zu failures %ld seconds %.2f rps %.1f p50_ms %.3f p99_ms %.3f\n",
              all.size(), failures.load(), elapsed, static_cast<double>(all.size()) / elapsed,
              Percentile(all, 0.50), Percentile(all, 0.99));
  return failures.load() > 0 && all.empty() ? 1 : 0;
}

// Two agents' objects side by side in one process, each built with its own host root, clock,
// configuration, counters, host gauges, exposition list, name cache, connection pool and back
// end: what one gathers and sends reaches only its own back end, counters and gauges, and its
// /api/metrics list shows only its own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "collect/collect_stats.h"
#include "collect/collectors/load_avg.h"
#include "collect/host_gauges.h"
#include "collect/scheduler.h"
#include "core/config.h"
#include "core/exposition.h"
#include "core/self_stats.h"
#include "delivery/delivery_stats.h"
#include "delivery/receive_data.h"
#include "delivery/transfer_client.h"
#include "discovery/grpc_cache.h"
#include "discovery/name_container.h"
#include "host/host_fs.h"
#include "sink/sink_service.h"
#include "testutil/batch_store_fn.h"
#include "testutil/eventually.h"
#include "testutil/manual_clock.h"
#include "testutil/temp_dir.h"

namespace k3::agent {
namespace {

// One agent's share of the objects the start sequence builds, over a fixture root whose
// /proc/loadavg is `loadavg`, a clock standing at `now` and a back end of its own that only
// this agent's name cache knows.
struct AgentSide {
  AgentSide(const std::string& ip, const std::string& loadavg, int64_t now)
      : clock(now), config(Parse(ip)) {
    root.Write("proc/loadavg", loadavg);
    collect::ExposeHostGauges(gauges, exposition);
    EXPECT_TRUE(sink.Start().ok());
    discovery::NameNodeContent node;
    node.set_ip(sink.ip());
    node.set_port(static_cast<uint32_t>(sink.port()));
    names.SetNameBatch(discovery::kTransferNs, {"transfer-0001"}, {node});
    receive.StartConsumer(kBatch);
  }
  ~AgentSide() {
    clock.Release();  // ends the consumer's wait for a tick
    receive.Stop();
    sink.Shutdown();
  }

  static std::shared_ptr<config::AgentConfig> Parse(const std::string& ip) {
    auto cfg = config::ParseConfig(fmt::format(
        R"({{"ip":"{}","transfer":{{"timeout":5,"token":"t"}},"package":{{"size":{},)"
        R"("frequency":3600,"queuelen":{}}},"resend":{{"enabled":false}}}})",
        ip, kBatch, kBatch));
    EXPECT_TRUE(cfg.ok()) << cfg.error();
    return cfg.ok() ? *cfg : std::make_shared<config::AgentConfig>();
  }

  // One load-average pass at this agent's clock, as its collection task runs it.
  int64_t CollectOnce() {
    const host::HostFs fs(root.path().string());
    const collect::CollectorGroup group{
        {{"LoadAvgMetrics", [this, &fs] { return collect::LoadAvgMetrics(fs, gauges); }}}, 60};
    return scheduler.RunPass(group, clock.Now());
  }

  static constexpr int64_t kBatch = 3;  // one pass of the load average fills a batch

  testing::TempDir root;
  ExpositionList exposition;
  collect::HostGaugeSet gauges;
  testing::ManualClock clock;
  testing::FakeRandom random;
  const std::shared_ptr<config::AgentConfig> config;
  const config::ConfigSource source = [c = config] { return c; };
  sink::SinkService sink{sink::SinkServiceOptions{}};
  discovery::NameContainer names{random};
  SelfStatCounters self_stats;
  discovery::GrpcCache pool{names,
                            discovery::TransferCreationMeter(self_stats, exposition.Registry()),
                            clock, SystemRandom(), [c = config] { return c->Ip(); }};
  delivery::DeliveryStats delivery_stats;
  delivery::TransferClient transfer{names, pool, source, delivery_stats, clock};
  std::atomic<int64_t> stored{0};
  testing::BatchStoreFn store{[this](const std::string&, delivery::Batch& batch) {
    stored += static_cast<int64_t>(batch.size());
  }};
  delivery::ReceiveData receive{kBatch, transfer,   store,  delivery_stats,
                                clock,  random,     source, [](std::string_view) {}};
  collect::CollectStats collect_stats;
  collect::Scheduler scheduler{
      [this](MetricValuePtr sample) { return receive.Put(std::move(sample)); }, collect_stats,
      clock, random, source};
};

TEST(TwoAgentsTest, EachAgentsSamplesReachOnlyItsOwnBackEndCountersAndGauges) {
  AgentSide a("127.0.0.11", "1.50 1.25 1.00 2/300 4000\n", 1'700'000'000);
  AgentSide b("127.0.0.12", "7.80 7.50 7.25 9/900 9000\n", 1'800'000'000);

  ASSERT_EQ(a.CollectOnce(), 3);
  ASSERT_EQ(b.CollectOnce(), 3);
  // Each batch goes out as soon as it is full; the limit is far above the usual milliseconds.
  // The sink records a batch before it answers, so the sender counts it a moment later.
  auto delivered = [](AgentSide& side) {
    return side.sink.Samples().size() >= 3 && side.delivery_stats.TransferSuccessNum.load() >= 3;
  };
  ASSERT_TRUE(testing::Eventually([&] { return delivered(a) && delivered(b); },
                                  std::chrono::seconds(30), std::chrono::milliseconds(20)))
      << a.sink.Samples().size() << " " << b.sink.Samples().size();

  struct Want {
    AgentSide* side;
    const char* endpoint;
    int64_t timestamp;
    double load1;
    double other_load1;
  } wants[] = {{&a, "127.0.0.11", 1'700'000'000, 1.5, 7.8},
               {&b, "127.0.0.12", 1'800'000'000, 7.8, 1.5}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.endpoint);
    const std::vector<sink::RecordedSample> got = w.side->sink.Samples();
    ASSERT_EQ(got.size(), 3u);
    for (const sink::RecordedSample& s : got) {
      EXPECT_EQ(s.endpoint, w.endpoint);
      EXPECT_EQ(s.timestamp, w.timestamp);
    }
    EXPECT_EQ(got[0].metric, "sys.host.loadavg1min");
    EXPECT_DOUBLE_EQ(got[0].value, w.load1);
    EXPECT_DOUBLE_EQ(
        w.side->gauges.loadavg1min.registry()->Collect().at(0).metric.at(0).gauge.value, w.load1);
    EXPECT_EQ(w.side->collect_stats.BuiltInSampleCount.load(), 3);
    EXPECT_EQ(w.side->delivery_stats.TransferSuccessNum.load(), 3);
    EXPECT_EQ(w.side->delivery_stats.TransferRetryNum.load(), 0);
    EXPECT_EQ(w.side->stored.load(), 0);
    // Its /api/metrics list: its own load gauge and its own one connection, nothing of the other.
    const std::string shown = w.side->exposition.RenderText();
    EXPECT_NE(shown.find(fmt::format("sys_host_loadavg1min {}\n", w.load1)), std::string::npos)
        << shown;
    EXPECT_EQ(shown.find(fmt::format("sys_host_loadavg1min {}\n", w.other_load1)),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("transfer_connections_create{connections=\"TransferCreate\"} 1\n"),
              std::string::npos)
        << shown;
  }
}

}  // namespace
}  // namespace k3::agent

// The delivery pipeline end to end against real parts: a ZooKeeper server, the sink service
// found through it, the receive queue, the transfer client and the resend store. The sink fails
// for a while and recovers; every sample put on the queue must reach it at least once.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "core/timer_thread.h"
#include "delivery/receive_data.h"
#include "delivery/resend_store.h"
#include "testutil/batch_store_fn.h"
#include "delivery/transfer_client.h"
#include "discovery/grpc_cache.h"
#include "discovery/name_container.h"
#include "discovery/name_service.h"
#include "discovery/zk_conn_pool.h"
#include "log/logger.h"
#include "testutil/eventually.h"
#include "testutil/manual_clock.h"
#include "testutil/subprocess.h"
#include "testutil/temp_dir.h"
#include "testutil/zk_server.h"

namespace k3 {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;

constexpr int kSamples = 3000;
constexpr char kToken[] = "e2e-token-7f3a";

// Every "seq=<n>" tag the sink recorded, with the number of times it arrived.
std::map<int, int> Delivered(const std::string& record_path) {
  std::map<int, int> seen;
  std::istringstream in(ReadFile(record_path));
  for (std::string line; std::getline(in, line);) {
    auto doc = json::Parse(line);
    if (!doc.ok()) continue;  // a line being written right now
    int seq = -1;
    if (std::sscanf(doc->value("tags", std::string()).c_str(), "seq=%d", &seq) == 1) ++seen[seq];
  }
  return seen;
}

bool Control(int port, const std::string& body) {
  httplib::Client http("127.0.0.1", port);
  auto res = http.Post("/control", body, "application/json");
  return res && res->status == 200;
}

TEST(NothingLostTest, SinkFailsThenRecoversAndEverySampleArrives) {
  testing::TempDir dir;
  ASSERT_TRUE(log::TryInitLogger((dir.path() / "log").string(), "e2e_", ".log", 50, "INFO").ok());

  testing::ZkServer zk;
  Status started = zk.Start();
  ASSERT_TRUE(started.ok()) << started.error();

  const std::string record = (dir.path() / "sink.jsonl").string();
  testing::Subprocess sink({K3_SINK_BIN, "--port", "0", "--control-port", "0", "--record", record,
                            "--token", kToken, "--zk", zk.ConnStr(), "--register",
                            "/kestrel3/transfer"});
  ASSERT_TRUE(sink.WaitForStdout("\n", 20s)) << sink.Stderr();
  int port = 0;
  int control_port = 0;
  ASSERT_EQ(std::sscanf(sink.Stdout().c_str(), "sink listening on 127.0.0.1:%d control 127.0.0.1:%d",
                        &port, &control_port),
            2);

  auto cfg = std::make_shared<config::AgentConfig>();
  cfg->SetIp("127.0.0.1");
  cfg->SetZk(zk.ConnStr());
  cfg->SetTransferNs("/kestrel3/transfer");
  cfg->transfer.enabled = true;
  cfg->transfer.timeout = 5;
  cfg->transfer.token = kToken;
  cfg->package.size = 50;
  cfg->package.frequency = 1;
  cfg->package.queuelen = 10000;
  cfg->resend.enabled = true;
  cfg->resend.splittime = 5;
  cfg->resend.retentiontime = 3600;
  cfg->resend.datadir = (dir.path() / "resend").string();
  cfg->resend.datadirgray = (dir.path() / "resend_gray").string();
  config::ConfigSource source = [cfg] { return cfg; };

  // Discovery through the real ZooKeeper: wait until the sink's instance node is listed.
  discovery::NameContainer names(SystemRandom());
  discovery::ZkConnPool zk_pool(SystemClock(), SystemRandom());
  testing::ManualClock refresh_clock;  // the 300 s refresh never comes during the test
  TimerThread refresh_timer(refresh_clock);
  discovery::NameService name_service(
      names, zk_pool, refresh_timer, SystemRandom(), [cfg] { return cfg->Zk(); }, SystemClock());
  for (int i = 0; i < 100 && !names.GetInstance(discovery::kTransferNs); ++i) {
    (void)name_service.FetchZkListName(zk.ConnStr(), discovery::kTransferNs, "/kestrel3/transfer");
    if (!names.GetInstance(discovery::kTransferNs)) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(names.GetInstance(discovery::kTransferNs)) << names.DebugString();

  std::atomic<int64_t> created{0};
  discovery::GrpcCache pool(names, discovery::CreationMeter{&created, nullptr}, SystemClock(),
                            SystemRandom(), [] { return std::string("127.0.0.1"); });
  delivery::DeliveryStats stats;
  delivery::TransferClient client(names, pool, source, stats, SystemClock());

  // Virtual time 20 times faster than real time: back-off windows of 30 s to 300 s, resend
  // pauses and file ages pass in a fraction of real time.
  testing::ScaledClock clock(20);
  std::mutex stored_mu;
  std::set<int> stored;  // guarded by stored_mu: every sample that went into the store
  delivery::ResendStore store(
      client, clock, SystemRandom(),
      [cfg] {
        return delivery::ResendSettings{cfg->resend.splittime, cfg->resend.retentiontime,
                                        cfg->resend.datadir};
      },
      stats);
  testing::BatchStoreFn recording_store([&](const std::string& d, delivery::Batch& batch) {
        {
          std::lock_guard lock(stored_mu);
          for (const auto& s : batch) {
            int seq = -1;
            if (std::sscanf(s->tags().c_str(), "seq=%d", &seq) == 1) stored.insert(seq);
          }
        }
        store.StoreBatch(d, batch);
  });
  delivery::ReceiveData receive(cfg->package.queuelen, client, recording_store, stats, clock,
                                SystemRandom(), source, [](std::string_view) {});
  receive.StartConsumer(cfg->package.queuelen);
  receive.StartFlushTicks(cfg->package.frequency);
  std::thread reader([&] { store.RunReader(delivery::Service::kTransfer, cfg->resend.datadir); });

  // Produce for about three seconds; the sink fails through the middle second and a half, and
  // at least until a batch has gone to the store.
  std::thread producer([&] {
    for (int i = 0; i < kSamples; ++i) {
      auto s = NewMetricValue("e2e.sample", i, "gauge", "seq=" + std::to_string(i));
      s->set_endpoint("127.0.0.1");
      s->set_timestamp(1'700'000'000 + i);
      s->set_frequency(60);
      ASSERT_TRUE(receive.Put(std::move(s)));
      if (i == kSamples / 3) {
        EXPECT_TRUE(Control(control_port, R"({"fail": true})"));
      }
      if (i == kSamples * 5 / 6) {
        // The sink recovers only once it has failed a batch: on a busy machine the consumer
        // can lag the producer by the whole failing stretch.
        EXPECT_TRUE(testing::Eventually(
            [&] {
              std::lock_guard lock(stored_mu);
              return !stored.empty();
            },
            120s, 10ms));
        EXPECT_TRUE(Control(control_port, R"({"fail": false})"));
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  producer.join();

  std::map<int, int> seen;
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  while (std::chrono::steady_clock::now() < deadline) {
    seen = Delivered(record);
    if (seen.size() == static_cast<size_t>(kSamples)) break;
    std::this_thread::sleep_for(200ms);
  }

  receive.Stop();
  store.Stop();
  reader.join();
  name_service.Stop();

  int64_t duplicated = 0;
  std::vector<int> missing;
  std::vector<int> unexplained;  // duplicated without ever having been stored
  {
    std::lock_guard lock(stored_mu);
    for (int i = 0; i < kSamples; ++i) {
      auto it = seen.find(i);
      if (it == seen.end()) {
        missing.push_back(i);
        continue;
      }
      duplicated += it->second - 1;
      if (it->second > 1 && !stored.count(i)) unexplained.push_back(i);
    }
    std::cout << "produced " << kSamples << ", delivered " << seen.size() << " distinct, "
              << duplicated << " duplicated, " << stored.size() << " went through the store"
              << std::endl;
    EXPECT_FALSE(stored.empty()) << "the sink never failed a batch: the test proved nothing";
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " samples lost, first " << missing.front();
  EXPECT_TRUE(unexplained.empty()) << unexplained.size() << " duplicates that were never stored";
  sink.Signal(SIGTERM);
  EXPECT_EQ(sink.Wait(20s), 0);
}

}  // namespace
}  // namespace k3

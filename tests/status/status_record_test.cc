// The status record over real objects (clients, queue, resend store, name service and a real
// ZooKeeper session), and its health judgement in the cases an operator meets.

#include "status/status_record.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "status/time_text.h"
#include "testutil/eventually.h"
#include "testutil/loopback_listener.h"
#include "testutil/status_rig.h"
#include "testutil/test_rpc_server.h"
#include "testutil/zk_server.h"

namespace k3::status {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

MetricValuePtr Sample() {
  auto s = std::make_unique<TransferRequest_MetricValue>();
  s->set_metric("sys.host.test");
  return s;
}

class StatusRecordTest : public ::testing::Test {
 public:  // the health cases below arrange the agent through these
  static void SetUpTestSuite() {
    zk_ = new testing::ZkServer();
    Status st = zk_->Start();
    ASSERT_TRUE(st.ok()) << st.error();
  }
  static void TearDownTestSuite() {
    delete zk_;
    zk_ = nullptr;
  }

  // A ZooKeeper session for the rig's connection string.
  void Connect() {
    rig_->cfg->SetZk(zk_->ConnStr());
    ASSERT_TRUE(rig_->zk_pool.GetZkInstance(zk_->ConnStr()).ok());
  }
  // Sends `n` samples, each a batch of its own, and waits until the consumer took them all.
  void Send(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(rig_->receive.Put(Sample()));
    ASSERT_TRUE(Eventually(
        [&] {
          return rig_->receive.QueueSize() == 0 && rig_->receive.BatchSize() == 0 &&
                 rig_->receive.throughput().batches_sent.Sum(rig_->clock.Now(), 60s) >= n;
        },
        60s));
  }
  void TransferTo(const std::string& addr) { rig_->cfg->transfer.addr = addr; }
  json::Json Record() { return BuildStatus(rig_->Sources()); }

  static testing::ZkServer* zk_;
  std::unique_ptr<testing::StatusRig> rig_ = std::make_unique<testing::StatusRig>();
  // A port nothing listens on: calls to it are refused at once.
  const int closed_port_ = [] {
    testing::LoopbackListener l;
    return l.port();
  }();
};
testing::ZkServer* StatusRecordTest::zk_ = nullptr;

TEST_F(StatusRecordTest, FieldsOfAHealthyAgent) {
  Connect();
  testing::TestRpcServer sink;
  TransferTo(sink.address());
  rig_->receive.StartConsumer(testing::StatusRig::kQueueLen);
  Send(2);
  rig_->clock.Advance(5s);

  const json::Json r = Record();
  const int64_t now = EpochSeconds(rig_->clock.Now());
  EXPECT_EQ(r["version"], "2.4.3");
  EXPECT_EQ(r["now"], now);
  EXPECT_EQ(r["uptime_s"], 5);
  EXPECT_EQ(r["config_file"], "/etc/k3/cfg.json");
  EXPECT_EQ(r["local_ip"], "127.0.0.2");

  EXPECT_EQ(r["zookeeper"]["connection"], zk_->ConnStr());
  EXPECT_EQ(r["zookeeper"]["session"]["state"], "HasSession");
  EXPECT_GE(r["zookeeper"]["session"]["age_s"].get<int64_t>(), 0);

  const json::Json& t = r["services"]["transfer"];
  EXPECT_EQ(t["instance"], sink.address());
  EXPECT_EQ(t["last_success"], now - 5);
  EXPECT_TRUE(t["last_failure"].is_null());
  EXPECT_EQ(t["consecutive_failures"], 0);
  EXPECT_EQ(t["calls_last_minute"], 2);
  EXPECT_EQ(t["samples_last_minute"], 2);
  EXPECT_EQ(t["latency_ms_last_minute"]["p50"], 0);  // the manual clock stood still
  EXPECT_EQ(t["backoff"]["open"], false);
  EXPECT_EQ(r["services"]["gray"]["configured"], false);
  EXPECT_EQ(r["services"]["heartbeat"]["configured"], false);

  EXPECT_EQ(r["queue"]["capacity"], testing::StatusRig::kQueueLen);
  EXPECT_EQ(r["queue"]["depth"], 0);
  EXPECT_EQ(r["queue"]["batches_sent_last_minute"], 2);
  EXPECT_EQ(r["queue"]["batches_stored_last_minute"], 0);
  EXPECT_EQ(r["per_minute"]["delivered"].back(), 2);
  EXPECT_EQ(r["per_minute"]["delivered"].size(), 10u);

  EXPECT_EQ(r["resend"]["transfer"]["dir"], rig_->cfg->resend.datadir);
  EXPECT_EQ(r["resend"]["transfer"]["files"], 0);
  EXPECT_EQ(r["resend"]["transfer"]["reader"], "not started");
  EXPECT_FALSE(r["resend"].contains("gray"));
  EXPECT_TRUE(r["collectors"].is_array());
  EXPECT_EQ(r["kernel_log"]["file"], (rig_->dir.path() / "messages").string());
  EXPECT_EQ(r["kernel_log"]["following"], false);
  EXPECT_GT(r["process"]["threads"].get<int64_t>(), 1);
  EXPECT_GT(r["process"]["rss_bytes"].get<int64_t>(), 0);
  EXPECT_GT(r["process"]["open_fds"].get<int64_t>(), 2);

  EXPECT_EQ(r["health"]["state"], "ok");
  EXPECT_TRUE(r["health"]["reasons"].empty()) << r["health"].dump();
  // No secret reaches the record.
  rig_->cfg->transfer.token = "s3cret-token";
  EXPECT_EQ(Record().dump().find("s3cret-token"), std::string::npos);
}

// Each case sets the agent up as an operator would find it and expects the health state and
// the beginning of every reason.
struct HealthCase {
  const char* name;
  std::function<void(StatusRecordTest&)> arrange;
  const char* state;
  std::function<std::vector<std::string>(StatusRecordTest&)> reasons;
};

TEST_F(StatusRecordTest, HealthCases) {
  const std::vector<HealthCase> cases = {
      {"ok", [](StatusRecordTest&) {}, "ok", [](StatusRecordTest&) {
         return std::vector<std::string>{};
       }},
      {"transfer in back-off",
       [](StatusRecordTest& t) {
         // Ten batches fail three attempts each: the evaluation opens a 30 s window.
         t.TransferTo(fmt::format("127.0.0.1:{}", t.closed_port_));
         t.Send(10);
       },
       "degraded",
       [](StatusRecordTest& t) {
         return std::vector<std::string>{fmt::format(
             "transfer: 30 failures, back-off until {}",
             LocalTimeOfDay(EpochSeconds(t.rig_->clock.Now()) + 30))};
       }},
      {"resend backlog",
       [](StatusRecordTest& t) {
         // Three samples stored 9 minutes ago by an earlier run; the reader's scan finds them.
         const int64_t then = EpochSeconds(t.rig_->clock.Now()) - 9 * 60;
         std::filesystem::create_directories(t.rig_->cfg->resend.datadir);
         std::ofstream(std::filesystem::path(t.rig_->cfg->resend.datadir) / std::to_string(then))
             << "{}\n{}\n{}\n";
         (void)t.rig_->resend.ScanFiles(t.rig_->cfg->resend.datadir);
       },
       "degraded",
       [](StatusRecordTest&) {
         return std::vector<std::string>{"resend: 3 samples waiting, oldest 9 min"};
       }},
      {"nothing delivered for ten minutes",
       [](StatusRecordTest& t) {
         t.TransferTo(fmt::format("127.0.0.1:{}", t.closed_port_));
         t.Send(1);
         t.rig_->clock.Advance(601s);
       },
       "down",
       [](StatusRecordTest&) {
         // The failed batch waits in the resend store meanwhile.
         return std::vector<std::string>{
             "transfer: nothing delivered for 10 min (3 failures in a row, last: ",
             "resend: 1 samples waiting, oldest 10 min"};
       }},
  };
  for (const HealthCase& c : cases) {
    SCOPED_TRACE(c.name);
    rig_ = std::make_unique<testing::StatusRig>();  // a fresh agent per case
    Connect();
    testing::TestRpcServer sink;
    TransferTo(sink.address());
    rig_->receive.StartConsumer(testing::StatusRig::kQueueLen);
    c.arrange(*this);
    const json::Json r = Record();
    EXPECT_EQ(r["health"]["state"], c.state) << r["health"].dump();
    const std::vector<std::string> want = c.reasons(*this);
    ASSERT_EQ(r["health"]["reasons"].size(), want.size()) << r["health"].dump();
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(r["health"]["reasons"][i].get<std::string>().rfind(want[i], 0), 0u)
          << r["health"]["reasons"][i];
    }
  }
}

TEST_F(StatusRecordTest, WithoutZooKeeperSessionIsDegraded) {
  rig_->cfg->SetZk(fmt::format("127.0.0.1:{}", closed_port_));
  const json::Json r = Record();
  EXPECT_TRUE(r["zookeeper"]["session"].is_null());
  EXPECT_EQ(r["health"]["state"], "degraded");
  EXPECT_EQ(r["health"]["reasons"][0], "zookeeper: no session");
}

}  // namespace
}  // namespace k3::status

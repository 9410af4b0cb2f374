// Transfer instances come and go: two sinks registered in ZooKeeper; one stops, then the other,
// then both come back (on new ports). Samples go through whichever instance is up, into the
// store while none is, and are replayed after; counted by sample at all sinks, nothing is lost.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fault/delivery_rig.h"
#include "log/logger.h"
#include "testutil/eventually.h"
#include "testutil/fault_figure.h"
#include "testutil/sink_process.h"
#include "testutil/temp_dir.h"
#include "testutil/zk_server.h"

namespace k3::fault {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kPerPeriod = 240;

TEST(SinksComeAndGoTest, DeliveredThroughWhicheverIsUpStoredWhileNoneIs) {
  testing::FaultFigure figure("transfer instances stop one by one, come back",
                              "samples lost and duplicated, by sample");
  testing::TempDir dir;
  ASSERT_TRUE(log::TryInitLogger((dir.path() / "log").string(), "fault_", ".log", 50, "INFO").ok());
  testing::ZkServer zk;
  Status zk_started = zk.Start();
  ASSERT_TRUE(zk_started.ok()) << zk_started.error();

  std::vector<std::string> records;
  auto start_sink = [&] {
    records.push_back((dir.path() / fmt::format("sink{}.jsonl", records.size())).string());
    auto sink = std::make_unique<testing::SinkProcess>(
        K3_SINK_BIN, records.back(),
        std::vector<std::string>{"--token", kToken, "--zk", zk.ConnStr(), "--register",
                                 kTransferPath});
    EXPECT_TRUE(sink->Started()) << sink->Output();
    return sink;
  };
  std::vector<std::unique_ptr<testing::SinkProcess>> sinks;
  sinks.push_back(start_sink());
  sinks.push_back(start_sink());

  RigOptions options;
  options.zk = zk.ConnStr();
  options.datadir = (dir.path() / "resend").string();
  DeliveryRig rig(options);
  ASSERT_TRUE(rig.Start());
  // The watch keeps the list current: wait until it shows `n` instances.
  auto listed = [&](size_t n) {
    return testing::Eventually(
        [&] {
          auto all = rig.names().GetNameBatch(discovery::kTransferNs);
          return (all ? all->size() : 0) == n;
        },
        20s, 50ms);
  };
  ASSERT_TRUE(listed(2));

  auto taken = [&](size_t sink) { return testing::CountByTag({records[sink]}, "seq").size(); };
  for (int i = 0; i < 2; ++i) rig.ProducePeriod(kPerPeriod, 60s);
  // The pool keeps using one connection while it works: stop the instance that takes the
  // samples, then check that the other one takes over.
  const size_t busy = taken(0) >= taken(1) ? 0 : 1;
  const size_t other = 1 - busy;
  EXPECT_EQ(sinks[busy]->Stop(), 0);
  EXPECT_TRUE(listed(1));
  const size_t other_before = taken(other);
  for (int i = 0; i < 2; ++i) rig.ProducePeriod(kPerPeriod, 60s);
  const size_t took_over = taken(other) - other_before;
  EXPECT_EQ(sinks[other]->Stop(), 0);
  EXPECT_TRUE(listed(0));
  const size_t stored_before_none = rig.StoredCount();
  for (int i = 0; i < 3; ++i) rig.ProducePeriod(kPerPeriod, 60s);
  const size_t stored_while_none = rig.StoredCount() - stored_before_none;
  sinks.push_back(start_sink());
  sinks.push_back(start_sink());
  EXPECT_TRUE(listed(2));
  for (int i = 0; i < 2; ++i) rig.ProducePeriod(kPerPeriod, 60s);

  const int64_t produced = rig.next_seq();
  const Arrival arrived = WaitForArrivals(records, produced, 300s);
  rig.Stop();

  // Each sink's share. The pool reuses any idle connection, so of the two new instances one may
  // take everything.
  std::vector<size_t> shares;
  for (const auto& r : records) shares.push_back(testing::CountByTag({r}, "seq").size());
  EXPECT_EQ(arrived.lost(), 0) << "first missing sample " << arrived.first_missing;
  EXPECT_GT(stored_while_none, 0u) << "nothing was stored while no instance was up";
  EXPECT_GT(took_over, 0u) << "the remaining instance took nothing";
  EXPECT_GT(shares[2] + shares[3], 0u) << "the instances that came back took nothing";
  figure.Report(
      fmt::format("{} of {} lost, {} duplicates; {} taken over by the remaining instance, {} "
                  "stored while none was up; per sink {}",
                  arrived.lost(), produced, arrived.duplicates, took_over, stored_while_none,
                  fmt::join(shares, "/")),
      arrived.lost() == 0 && took_over > 0 && stored_while_none > 0);
  for (auto& sink : sinks) EXPECT_EQ(sink->Stop(), 0);
}

}  // namespace
}  // namespace k3::fault

// A transfer instance hangs: its process is stopped (SIGSTOP), so its port still accepts
// connections but nothing answers. Of two instances registered in ZooKeeper, the one taking the
// samples freezes; the send that meets it moves on to the other instance within its attempts,
// nothing goes to the resend store, and once the frozen instance's node has left ZooKeeper it
// gets nothing. Then it resumes; counted by sample at both sinks, nothing is lost.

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

TEST(FrozenInstanceTest, SendsMoveToTheOtherInstanceAndNothingIsStoredOrLost) {
  testing::FaultFigure figure("one of two transfer instances frozen (SIGSTOP), then resumed",
                              "samples stored while frozen, lost and duplicated, by sample");
  testing::TempDir dir;
  ASSERT_TRUE(log::TryInitLogger((dir.path() / "log").string(), "fault_", ".log", 50, "INFO").ok());
  testing::ZkServer zk;
  Status zk_started = zk.Start();
  ASSERT_TRUE(zk_started.ok()) << zk_started.error();

  std::vector<std::string> records;
  std::vector<std::unique_ptr<testing::SinkProcess>> sinks;
  for (int i = 0; i < 2; ++i) {
    records.push_back((dir.path() / fmt::format("sink{}.jsonl", i)).string());
    sinks.push_back(std::make_unique<testing::SinkProcess>(
        K3_SINK_BIN, records.back(),
        std::vector<std::string>{"--token", kToken, "--zk", zk.ConnStr(), "--register",
                                 kTransferPath}));
    ASSERT_TRUE(sinks.back()->Started()) << sinks.back()->Output();
  }

  RigOptions options;
  options.zk = zk.ConnStr();
  options.datadir = (dir.path() / "resend").string();
  DeliveryRig rig(options);
  ASSERT_TRUE(rig.Start());
  auto listed = [&](size_t n) {
    return testing::Eventually(
        [&] {
          auto all = rig.names().GetNameBatch(discovery::kTransferNs);
          return (all ? all->size() : 0) == n;
        },
        60s, 50ms);
  };
  ASSERT_TRUE(listed(2));
  auto taken = [&](size_t sink) { return testing::CountByTag({records[sink]}, "seq").size(); };
  for (int i = 0; i < 2; ++i) rig.ProducePeriod(kPerPeriod, 60s);
  // The agent stays on one connection while its instance answers: freeze that one.
  const size_t busy = taken(0) >= taken(1) ? 0 : 1;
  const size_t other = 1 - busy;
  sinks[busy]->Freeze();

  const size_t stored_before = rig.StoredCount();
  const size_t other_before = taken(other);
  for (int i = 0; i < 3; ++i) rig.ProducePeriod(kPerPeriod, 60s);
  const size_t stored_while_frozen = rig.StoredCount() - stored_before;
  const size_t took_over = taken(other) - other_before;

  // The frozen instance's session expires and its node leaves; from then on it gets nothing.
  EXPECT_TRUE(listed(1));
  for (int i = 0; i < 2; ++i) rig.ProducePeriod(kPerPeriod, 60s);
  sinks[busy]->Thaw();
  const int64_t produced = rig.next_seq();
  const Arrival arrived = WaitForArrivals(records, produced, 300s);
  rig.Stop();

  EXPECT_EQ(stored_while_frozen, 0u) << "a send stayed on the frozen instance for every attempt";
  EXPECT_GE(took_over, static_cast<size_t>(3 * kPerPeriod) - 100)
      << "the other instance did not take the samples";
  EXPECT_EQ(arrived.lost(), 0) << "first missing sample " << arrived.first_missing;
  figure.Report(fmt::format("{} stored while frozen, {} of {} lost, {} duplicates; {} taken "
                            "over by the other instance",
                            stored_while_frozen, arrived.lost(), produced, arrived.duplicates,
                            took_over),
                stored_while_frozen == 0 && arrived.lost() == 0);
  for (auto& sink : sinks) EXPECT_EQ(sink->Stop(), 0);
}

}  // namespace
}  // namespace k3::fault

// Transfer instances come and go, or hang. Two sinks registered in ZooKeeper; one stops, then
// the other, then both come back (on new ports): samples go through whichever instance is up,
// into the store while none is, and are replayed after. Or the busy one freezes and resumes.
// Counted by sample at all sinks, nothing is lost.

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

// Confined to the test thread. A ZooKeeper server and the sinks a test starts, each registered
// there as a transfer instance and recording to a file of its own.
class TransferInstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        log::TryInitLogger((dir_.path() / "log").string(), "fault_", ".log", 50, "INFO").ok());
    Status zk_started = zk_.Start();
    ASSERT_TRUE(zk_started.ok()) << zk_started.error();
  }
  testing::SinkProcess& StartSink() {
    records_.push_back((dir_.path() / fmt::format("sink{}.jsonl", records_.size())).string());
    sinks_.push_back(StartTransferSink(zk_, records_.back()));
    return *sinks_.back();
  }
  // Samples sink number `sink` took.
  size_t Taken(size_t sink) { return testing::CountByTag({records_[sink]}, "seq").size(); }
  // Two sinks and the pipeline, started; null (after reporting why) when the pipeline does not
  // list both within `limit`.
  std::unique_ptr<DeliveryRig> TwoSinksAndRig(std::chrono::seconds limit) {
    StartSink();
    StartSink();
    RigOptions options;
    options.zk = zk_.ConnStr();
    options.datadir = (dir_.path() / "resend").string();
    auto rig = std::make_unique<DeliveryRig>(options);
    if (!rig->Start() || !rig->WaitListed(2, limit)) {
      ADD_FAILURE() << "the pipeline did not list both sinks";
      return nullptr;
    }
    return rig;
  }

  testing::TempDir dir_;
  testing::ZkServer zk_;
  std::vector<std::string> records_;
  std::vector<std::unique_ptr<testing::SinkProcess>> sinks_;
};

TEST_F(TransferInstancesTest, DeliveredThroughWhicheverIsUpStoredWhileNoneIs) {
  testing::FaultFigure figure("transfer instances stop one by one, come back",
                              "samples lost and duplicated, by sample");
  auto& records = records_;
  auto& sinks = sinks_;
  auto rig_owned = TwoSinksAndRig(20s);
  ASSERT_TRUE(rig_owned);
  DeliveryRig& rig = *rig_owned;
  // The watch keeps the list current: wait until it shows `n` instances.
  auto listed = [&](size_t n) { return rig.WaitListed(n); };

  auto taken = [&](size_t sink) { return Taken(sink); };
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
  StartSink();
  StartSink();
  EXPECT_TRUE(listed(2));
  for (int i = 0; i < 2; ++i) rig.ProducePeriod(kPerPeriod, 60s);

  const int64_t produced = rig.next_seq();
  const Arrival arrived = WaitForArrivals(records, produced, 300s);
  rig.Stop();

  // Each sink's share. The pipeline stays on its connection while that instance answers, so of
  // the two new instances one may take everything.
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

// A transfer instance hangs: its process is stopped (SIGSTOP), so its port still accepts
// connections but nothing answers. The send that meets it moves on to the other instance within
// its attempts, nothing goes to the resend store, and once the frozen instance's node has left
// ZooKeeper it gets nothing. Then it resumes; nothing is lost.
TEST_F(TransferInstancesTest, SendsLeaveAFrozenInstanceWithinTheirAttempts) {
  testing::FaultFigure figure("one of two transfer instances frozen (SIGSTOP), then resumed",
                              "samples stored while frozen, lost and duplicated, by sample");
  auto rig_owned = TwoSinksAndRig(60s);
  ASSERT_TRUE(rig_owned);
  DeliveryRig& rig = *rig_owned;
  auto taken = [&](size_t sink) { return Taken(sink); };
  for (int i = 0; i < 2; ++i) rig.ProducePeriod(kPerPeriod, 60s);
  // The agent stays on one connection while its instance answers: freeze that one.
  const size_t busy = taken(0) >= taken(1) ? 0 : 1;
  const size_t other = 1 - busy;
  sinks_[busy]->Freeze();

  const size_t stored_before = rig.StoredCount();
  const size_t other_before = taken(other);
  for (int i = 0; i < 3; ++i) rig.ProducePeriod(kPerPeriod, 60s);
  const size_t stored_while_frozen = rig.StoredCount() - stored_before;
  const size_t took_over = taken(other) - other_before;

  // The frozen instance's session expires and its node leaves; from then on it gets nothing.
  EXPECT_TRUE(rig.WaitListed(1, 60s));
  for (int i = 0; i < 2; ++i) rig.ProducePeriod(kPerPeriod, 60s);
  sinks_[busy]->Thaw();
  const int64_t produced = rig.next_seq();
  const Arrival arrived = WaitForArrivals(records_, produced, 300s);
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
  for (auto& sink : sinks_) EXPECT_EQ(sink->Stop(), 0);
}

}  // namespace
}  // namespace k3::fault

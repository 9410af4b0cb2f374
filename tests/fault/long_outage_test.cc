// A long outage of the back end at the example configuration's timing, on virtual time: the sink
// refuses every call for ten virtual minutes while samples keep coming at the example periods.
// Every sample must arrive at the sink once it recovers; the store's size at its fullest is the
// figure.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fault/delivery_rig.h"
#include "log/logger.h"
#include "testutil/fault_figure.h"
#include "testutil/temp_dir.h"

namespace k3::fault {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kPerPeriod = 240;  // samples of all groups in one 60 s period

TEST(LongOutageTest, TenMinutesDownLosesNothing) {
  testing::FaultFigure figure("back end down 10 min (scaled x20)",
                              "samples lost at the sink; store size at worst");
  testing::TempDir dir;
  ASSERT_TRUE(log::TryInitLogger((dir.path() / "log").string(), "fault_", ".log", 50, "INFO").ok());
  const std::string record = (dir.path() / "sink.jsonl").string();
  SinkBackend backend;
  const std::string failed = backend.Start(record);
  ASSERT_EQ(failed, "");
  testing::SinkProcess& sink = *backend.sink;

  RigOptions options;
  options.zk = backend.zk.ConnStr();
  options.datadir = (dir.path() / "resend").string();
  DeliveryRig rig(options);
  ASSERT_TRUE(rig.Start()) << rig.names().DebugString();

  // The store's fill, sampled every 100 ms of real time (5 virtual seconds).
  std::atomic<bool> watching{true};
  DirFill worst;
  std::thread watcher([&] {
    while (watching) {
      DirFill now = MeasureDir(options.datadir);
      if (now.bytes > worst.bytes) worst = now;
      std::this_thread::sleep_for(100ms);
    }
  });

  for (int i = 0; i < 2; ++i) rig.ProducePeriod(kPerPeriod, 60s);
  ASSERT_TRUE(sink.Control(R"({"fail": true})"));
  const auto down_from = rig.clock().Now();
  for (int i = 0; i < 10; ++i) rig.ProducePeriod(kPerPeriod, 60s);
  const auto down_for = rig.clock().Now() - down_from;
  ASSERT_TRUE(sink.Control(R"({"fail": false})"));
  for (int i = 0; i < 2; ++i) rig.ProducePeriod(kPerPeriod, 60s);

  const int64_t produced = rig.next_seq();
  const Arrival a = WaitForArrivals({record}, produced, 300s);
  watching = false;
  watcher.join();
  rig.Stop();

  const size_t stored = rig.StoredCount();
  EXPECT_GT(stored, 0u) << "nothing went through the store: the outage proved nothing";
  EXPECT_EQ(a.lost(), 0) << "first missing sample " << a.first_missing;
  const int64_t down_minutes = std::chrono::duration_cast<std::chrono::minutes>(down_for).count();
  EXPECT_GE(down_minutes, 10);
  figure.Report(
      fmt::format("{} of {} lost, {} duplicates, {} stored; store peak {} bytes ({} samples)",
                  a.lost(), produced, a.duplicates, stored, worst.bytes, worst.lines),
      a.lost() == 0 && stored > 0);
  EXPECT_EQ(sink.Stop(), 0);
}

}  // namespace
}  // namespace k3::fault

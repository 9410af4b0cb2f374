/*
 * Tests the path from the text of /proc/mounts to disk usage samples: lines are unescaped,
 * filtered by white and black lists and deduplicated, each remaining mount is asked for its
 * statistics, and the figures become samples and gauges. The parsing and arithmetic are tested on
 * their own, then DfCollector runs over a temporary root with a fake statfs that can fail or
 * block. The fake's settings are copied when a collector is made, so they must be set before that.
 * The last test compares the root filesystem with the df program.
 */
#include "collect/collectors/mount_usage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "collect/collectors/sample_helpers.h"
#include "collect/host_gauges.h"
#include "log/logger.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace k3::collect {
namespace {

using testing::LogCapture;

using std::chrono::milliseconds;

std::string Fixture(const std::string& name) {
  return testing::ReadFile(std::filesystem::path(K3_SOURCE_DIR) / "tests/collect/collectors/fixtures/disk" /
                           name);
}

// Finds the series carrying both labels: each matching label adds one hit, so 2 means device and
// mount agree. An absent series gives nullopt, which differs from a series whose value is 0.
std::optional<double> GaugeValue(const GaugeFamily& family, const std::string& device,
                                 const std::string& mount) {
  for (const auto& mf : family.registry()->Collect()) {
    for (const auto& m : mf.metric) {
      int hits = 0;
      for (const auto& l : m.label) {
        hits +=
            (l.name == "device" && l.value == device) || (l.name == "mount" && l.value == mount);
      }
      if (hits == 2) return m.gauge.value;
    }
  }
  return std::nullopt;
}


TEST(ParseMountsTest, ListsFilterDeduplicateAndReadOnly) {
  config::FileSysConfig lists;
  lists.mount_device.whitelist = {"^/dev/"};
  lists.file_system.whitelist = {"^nfs"};
  lists.mount_point.blacklist = {"^/var/lib/docker"};
  host::PatternCache patterns;
  EXPECT_EQ(ParseMounts(Fixture("mounts"), lists, patterns),
            (std::vector<MountPoint>{
                {"/dev/sda2", "/", "0"},
                {"/dev/sda1", "/d", "0"},  // also on /data/x and /data/xyz: the shortest wins
                {"/dev/sdb1", "/mnt/iso", "1"},
                {"10.0.0.7:/export", "/nfs", "0"},
            }));
  EXPECT_TRUE(ParseMounts(Fixture("mounts"), config::FileSysConfig{}, patterns).empty())
      << "empty whitelists include nothing";

  // A device keeps the read-only flag of its first line; other sources are listed every time.
  config::FileSysConfig any;
  // The pattern matches every non-empty mount point, so only the blacklist decides here: proc is
  // dropped although its mount point is whitelisted.
  any.mount_point.whitelist = {"."};
  any.file_system.blacklist = {"^(proc|sysfs)$"};
  const std::string text =
      "/dev/sdc /bb ext4 rw,relatime 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/sdc /a ext4 ro,relatime 0 0\n"
      "tmpfs /run tmpfs ro,nosuid 0 0\n"
      "proc /proc proc rw 0 0\n";
  // /dev/sdc comes first on /bb as rw, then on the shorter /a as ro: the result takes the path /a
  // but keeps flag "0". The two tmpfs lines both stay, each with its own flag.
  EXPECT_EQ(ParseMounts(text, any, patterns),
            (std::vector<MountPoint>{
                {"/dev/sdc", "/a", "0"}, {"tmpfs", "/run", "0"}, {"tmpfs", "/run", "1"}}));
}

TEST(ParseMountsTest, KernelEscapesAreUndone) {
  struct Case {
    const char* field;
    const char* want;
  } cases[] = {
      {"/mnt/my\\040disk", "/mnt/my disk"},
      {"/mnt/a\\011b\\012c", "/mnt/a\tb\nc"},
      {"/mnt/back\\134slash", "/mnt/back\\slash"},
      {"/mnt/\\134040", "/mnt/\\040"},  // one pass: an escaped backslash stays a backslash
      {"/mnt/short\\04", "/mnt/short\\04"},
      {"/mnt/not\\400octal\\08", "/mnt/not\\400octal\\08"},
  };
  // Three octal digits make one byte: \040 is 32, a space, and \134 is a backslash. \400 would be
  // 256, too large for a byte, and \04 and \08 are too short, so these stay as written.
  for (const Case& c : cases) EXPECT_EQ(UnescapeMountField(c.field), c.want) << c.field;

  config::FileSysConfig lists;
  // The pattern has a real space, so it matches only if the field is unescaped before the lists
  // are applied.
  lists.mount_point.whitelist = {"^/mnt/my disk$"};
  host::PatternCache patterns;
  EXPECT_EQ(ParseMounts("/dev/sdd1 /mnt/my\\040disk ext4 ro,relatime 0 0\n", lists, patterns),
            (std::vector<MountPoint>{{"/dev/sdd1", "/mnt/my disk", "1"}}));
}

TEST(ListMountPointTest, UnreadableFileFails) {
  testing::TempDir root;
  host::PatternCache patterns;
  auto got =
      ListMountPoint(host::HostFs(root.path().string()), config::FileSysConfig{}, patterns);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "open /proc/mounts: no such file or directory");
}

TEST(UsageFromStatsTest, PercentagesAgainstWhatUsersCanUse) {
  // Used is 1000 - 100 = 900 blocks, or 3686400 bytes; free counts only the 50 blocks open to
  // ordinary users, or 204800 bytes. The percentages are taken of 900 + 50 = 950, which leaves out
  // the reserved blocks: 94.74 and 5.26. For inodes, 400 - 100 = 300 are used, or 75%.
  const DeviceUsage u = UsageFromStats(
      "/dev/sda1", "/d", "1",
      FsStats{
          .frsize = 4096, .blocks = 1000, .bfree = 100, .bavail = 50, .files = 400, .ffree = 100});
  EXPECT_EQ(u.BlocksAll, 4096000u);
  EXPECT_EQ(u.BlocksUsed, 3686400u);
  EXPECT_EQ(u.BlocksFree, 204800u);
  EXPECT_DOUBLE_EQ(u.BlocksUsedPercent, 900.0 * 100 / 950);
  EXPECT_NEAR(u.BlocksFreePercent, 5.263, 0.001);
  EXPECT_EQ(u.InodesUsed, 300u);
  EXPECT_DOUBLE_EQ(u.InodesUsedPercent, 75);
  EXPECT_DOUBLE_EQ(u.InodesFreePercent, 25);
  EXPECT_EQ(u.ReadOnly, 1);

  // With all counts zero there is nothing to divide by; the result is fixed at 100% used and 0%
  // free.
  const DeviceUsage empty = UsageFromStats("proc", "/proc", "0", FsStats{});
  EXPECT_EQ(empty.BlocksUsedPercent, 100);
  EXPECT_EQ(empty.BlocksFreePercent, 0);
  EXPECT_EQ(empty.InodesUsedPercent, 100);
  EXPECT_EQ(empty.ReadOnly, 0);
}

// Statistics by mount point; a mount named in `stuck` blocks until Release().
class FakeStatfs {
 public:
  std::map<std::string, FsStats> stats;
  std::string stuck;

  // The returned function holds copies of stats and stuck, so later changes to them don't reach
  // it. The state is shared instead, which lets Release() and the counters work on calls under
  // way, and keeps the mutex alive for a call that outlasts this object.
  StatfsFn Fn() {
    return
        [state = state_, stats = stats, stuck = stuck](const std::string& path) -> Result<FsStats> {
          {
            // This lock ends with its block: the wait below locks the same mutex again, and a
            // std::mutex must not be locked twice by one thread.
            std::lock_guard lock(state->mu);
            ++state->calls[path];
          }
          if (path == stuck) {
            std::unique_lock lock(state->mu);
            // The predicate makes a call that starts after Release() pass straight through, and
            // guards against spurious wake-ups.
            state->cv.wait(lock, [&] { return state->released; });
          }
          auto it = stats.find(path);
          if (it == stats.end()) return Error{"statfs " + path + ": no such file or directory"};
          // Counts only calls that found statistics; a path without an entry has already returned
          // an error.
          ++state->returned;
          return it->second;
        };
  }
  void Release() {
    {
      // The flag changes under the mutex, so a waiter can't check it, miss the change and then
      // sleep through the notification.
      std::lock_guard lock(state_->mu);
      state_->released = true;
    }
    state_->cv.notify_all();
  }
  int Calls(const std::string& path) {
    std::lock_guard lock(state_->mu);
    return state_->calls[path];
  }
  // Needs no lock, since the counter is atomic.
  int Returned() { return state_->returned; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::map<std::string, int> calls;  // guarded by mu
    std::atomic<int> returned{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Supplies a configuration, a temporary root and fake statistics for a few mounts. A test writes
// proc/mounts, adjusts statfs_ where needed, and then asks for a collector.
class DfMetricsTest : public ::testing::Test {
 protected:
  DfMetricsTest() : cfg_(std::make_shared<config::AgentConfig>()) {
    // A mount gets in through either list: by a device under /dev/, or by a file system type
    // starting with proc or nfs.
    cfg_->collector.filesys.mount_device.whitelist = {"^/dev/"};
    cfg_->collector.filesys.file_system.whitelist = {"^(proc|nfs)"};
    statfs_.stats["/"] = {
        .frsize = 4096, .blocks = 1000, .bfree = 100, .bavail = 50, .files = 1000, .ffree = 250};
    // The inode counts stay zero, which stands for a filesystem that reports none; /proc below has
    // no blocks either.
    statfs_.stats["/ro"] = {.frsize = 1024, .blocks = 10, .bfree = 0, .bavail = 0};
    statfs_.stats["/proc"] = {};
    statfs_.stats["/nfs"] = {
        .frsize = 1024, .blocks = 20, .bfree = 10, .bavail = 10, .files = 5, .ffree = 1};
  }
  // Takes the fake's function at this moment, so stats and stuck must be final before the call.
  // The limit is how long a pass waits for a statfs call; tests with a stuck mount shorten it.
  std::unique_ptr<DfCollector> Collector(milliseconds limit = milliseconds(5000)) {
    return std::make_unique<DfCollector>(
        host::HostFs(root_.path().string()), [this] { return cfg_; }, gauges_, patterns_,
        helpers_, statfs_.Fn(), limit);
  }

  HostGaugeSet gauges_;
  host::PatternCache patterns_;
  SpareThreads helpers_{"k3-spare", 2};
  testing::TempDir root_;
  std::shared_ptr<config::AgentConfig> cfg_;
  FakeStatfs statfs_;
};

TEST_F(DfMetricsTest, SpaceInodesAndGauges) {
  LogCapture logs;
  root_.Write("proc/mounts",
              "/dev/sda2 / ext4 rw,relatime 0 0\n"
              "/dev/sdb1 /ro ext4 ro,relatime 0 0\n"
              "proc /proc proc rw 0 0\n"
              "/dev/sdc1 /broken ext4 rw 0 0\n");
  auto samples = Collector()->DfMetrics();
  ASSERT_TRUE(samples.has_value());
  // / gives four space figures, the read-only flag and four inode figures; /ro gives the first
  // five only. /broken has no statistics and adds just the log line checked at the end.
  EXPECT_EQ(samples->size(), 9u + 5u);  // /ro has no inode figures; /proc has no blocks
  EXPECT_EQ(ByMetric(*samples, "device=/dev/sda2,mount=/"),
            (std::map<std::string, double>{
                {"sys.host.disk.df.used", 3686400},
                {"sys.host.disk.df.free", 204800},
                {"sys.host.disk.df.used.percent", 94.7},
                {"sys.host.disk.df.free.percent", 5.3},
                {"sys.host.disk.fs.ro", 0},
                {"sys.host.disk.inodes.used", 750},
                {"sys.host.disk.inodes.free", 250},
                {"sys.host.disk.inodes.used.percent", 75},
                {"sys.host.disk.inodes.free.percent", 25},
            }));
  EXPECT_EQ(ByMetric(*samples, "device=/dev/sdb1,mount=/ro"),
            (std::map<std::string, double>{
                {"sys.host.disk.df.used", 10240},
                {"sys.host.disk.df.free", 0},
                {"sys.host.disk.df.used.percent", 100},
                {"sys.host.disk.df.free.percent", 0},
                {"sys.host.disk.fs.ro", 1},
            }));
  EXPECT_EQ((*samples)[0]->metrictype(), "gauge");

  HostGaugeSet& g = gauges_;
  EXPECT_EQ(GaugeValue(g.disk_df_used, "/dev/sda2", "/"), 3686400);
  EXPECT_EQ(GaugeValue(g.disk_df_free, "/dev/sda2", "/"), 204800);
  // The gauge keeps the full 94.736..., where the sample was rounded to 94.7.
  EXPECT_DOUBLE_EQ(*GaugeValue(g.disk_df_used_percent, "/dev/sda2", "/"), 900.0 * 100 / 950);
  EXPECT_EQ(GaugeValue(g.disk_inodes_free_percent, "/dev/sda2", "/"), 25);
  // No inode figures: none of the eight gauges, the space ones included.
  EXPECT_FALSE(GaugeValue(g.disk_df_used, "/dev/sdb1", "/ro").has_value());

  EXPECT_NE(logs.Text().find("[ERROR][funcs][DfMetrics] collect disk capacity failed: statfs "
                             "/broken: no such file or directory /dev/sdc1 /broken\n"),
            std::string::npos)
      << logs.Text();
}

TEST_F(DfMetricsTest, EscapedMountPointIsStatedAndTaggedAsItIsNamed) {
  root_.Write("proc/mounts", "/dev/sdd1 /mnt/my\\040disk ext4 rw,relatime 0 0\n");
  // The key is the unescaped name: a call with \040 still in the path would find no entry and
  // yield no samples.
  statfs_.stats["/mnt/my disk"] = {
      .frsize = 1024, .blocks = 20, .bfree = 10, .bavail = 10, .files = 5, .ffree = 1};
  auto samples = Collector()->DfMetrics();
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(ByMetric(*samples, "device=/dev/sdd1,mount=/mnt/my disk").size(), 9u);
  EXPECT_EQ(GaugeValue(gauges_.disk_df_used, "/dev/sdd1", "/mnt/my disk"), 10240);
}

TEST_F(DfMetricsTest, NothingToReportIsNoList) {
  LogCapture logs;
  // No proc/mounts has been written yet, so the list of mounts itself can't be read.
  EXPECT_FALSE(Collector()->DfMetrics().has_value());
  EXPECT_NE(logs.Text().find("[ERROR][funcs][DfMetrics] get disk mount point failed: open "
                             "/proc/mounts: no such file or directory\n"),
            std::string::npos)
      << logs.Text();

  // Now the file is readable, but sysfs matches no whitelist and /proc has no blocks, so no sample
  // is left and the result is again no list, not an empty one.
  root_.Write("proc/mounts", "proc /proc proc rw 0 0\nsysfs /sys sysfs rw 0 0\n");
  EXPECT_FALSE(Collector()->DfMetrics().has_value());
}

TEST_F(DfMetricsTest, StuckMountIsSkippedUntilItsCallReturns) {
  LogCapture logs;
  root_.Write("proc/mounts",
              "/dev/sda2 / ext4 rw 0 0\n"
              "10.0.0.7:/export /nfs nfs4 rw,hard 0 0\n");
  // Set before Collector() copies it. The nfs4 type passes the "nfs" prefix in the whitelist, so
  // the mount is really tried.
  statfs_.stuck = "/nfs";
  // The limit is what the first pass waits for the stuck call, and all a call that returns at
  // once (on a helper thread) may take.
  auto df = Collector(milliseconds(1000));
  const std::string nfs_tag = "device=10.0.0.7:/export,mount=/nfs";

  auto first = df->DfMetrics();
  ASSERT_TRUE(first.has_value());
  // Only the nine samples of / arrive; the stuck mount costs its own figures, not the whole pass.
  EXPECT_EQ(first->size(), 9u);
  EXPECT_TRUE(ByMetric(*first, nfs_tag).empty());
  EXPECT_NE(logs.Text().find("collect disk capacity failed: statfs /nfs did not return within "
                             "1000 ms 10.0.0.7:/export /nfs\n"),
            std::string::npos)
      << logs.Text();

  // The call is still outstanding: no second one is started, the others are still reported.
  auto second = df->DfMetrics();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->size(), 9u);
  // The count is still 1 after two passes, so a hanging mount does not tie up one more helper on
  // every pass.
  EXPECT_EQ(statfs_.Calls("/nfs"), 1);
  EXPECT_NE(logs.Text().find("collect disk capacity failed: statfs /nfs skipped: an earlier "
                             "call has not returned 10.0.0.7:/export /nfs\n"),
            std::string::npos)
      << logs.Text();

  statfs_.Release();
  bool reported = false;
  // The released call finishes on another thread, so the next pass may still find it outstanding.
  // Up to 200 tries with 10 ms pauses give it at least two seconds.
  for (int i = 0; i < 200 && !reported; ++i) {
    auto again = df->DfMetrics();
    reported = again.has_value() && !ByMetric(*again, nfs_tag).empty();
    if (!reported) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(reported);
  // Of 5 inodes 1 is free, so 4 are used.
  EXPECT_EQ(ByMetric(*df->DfMetrics(), nfs_tag)["sys.host.disk.inodes.used"], 4);
}

TEST_F(DfMetricsTest, StuckCallMayOutliveItsCollector) {
  root_.Write("proc/mounts", "10.0.0.7:/export /nfs nfs4 rw,hard 0 0\n");
  statfs_.stuck = "/nfs";
  auto df = Collector(milliseconds(20));
  // The only mount is stuck, so after the 20 ms limit there is nothing to report.
  EXPECT_FALSE(df->DfMetrics().has_value());
  // The collector goes while its statfs call is still blocked; the order matters, as releasing
  // first would let the call end within the collector's life.
  df.reset();
  statfs_.Release();
  // Waits for the call to get past the block, for at least 2.5 s before giving up.
  for (int i = 0; i < 500 && statfs_.Returned() == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(statfs_.Returned(), 1);
  std::this_thread::sleep_for(milliseconds(20));  // let the helper store its result
}

// Compares the root filesystem with df's own reading of it.
TEST(DfMetricsLiveHostTest, RootMatchesDf) {
  auto cfg = std::make_shared<config::AgentConfig>();
  // Only / is let in, so the samples can be kept by metric name alone, without their tags.
  cfg->collector.filesys.mount_point.whitelist = {"^/$"};
  HostGaugeSet gauges;
  host::PatternCache patterns;
  SpareThreads helpers("k3-spare", 2);
  // No statfs function or limit is passed, so the collector's defaults are in use here.
  DfCollector df(host::HostFs("/"), [cfg] { return cfg; }, gauges, patterns, helpers);
  // Other programs write to the disk meanwhile: the two readings may take a few tries to agree.
  std::map<std::string, double> got;
  double used = 0, avail = 0, iused = 0, iavail = 0;
  double slack = 0;
  // Reads the variables above by reference, so it judges the latest try. The space figures must be
  // within slack and the percentage within 0.5 points; without inode samples the space figures
  // decide alone.
  auto agree = [&] {
    const bool space = std::abs(got["sys.host.disk.df.used"] - used) <= slack &&
                       std::abs(got["sys.host.disk.df.free"] - avail) <= slack &&
                       std::abs(got["sys.host.disk.df.used.percent"] -
                                used * 100 / (used + avail)) <= 0.5;
    if (!space || !got.count("sys.host.disk.inodes.used")) return space;
    return std::abs(got["sys.host.disk.inodes.used"] - iused) <= std::max(1000.0, 0.01 * iused) &&
           std::abs(got["sys.host.disk.inodes.free"] - iavail) <= std::max(1000.0, 0.01 * iavail);
  };
  // On the first round there are no figures yet, so agree() is not asked. At most five tries are
  // made, with half a second between them.
  for (int attempt = 0; attempt < 5 && (attempt == 0 || !agree()); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(milliseconds(500));
    auto samples = df.DfMetrics();
    if (!samples.has_value()) GTEST_SKIP() << "no statfs figures for / on this host";

    // Asks for bytes, the collector's unit, and tail drops the heading line.
    FILE* pipe = popen("df -B1 --output=used,avail,iused,iavail / 2>/dev/null | tail -n 1", "r");
    ASSERT_NE(pipe, nullptr);
    char buf[256] = {};
    const bool read = std::fgets(buf, sizeof buf, pipe) != nullptr;
    pclose(pipe);
    if (!read) GTEST_SKIP() << "df is not available";
    std::istringstream in(buf);
    ASSERT_TRUE(in >> used >> avail >> iused >> iavail) << buf;

    // Figures of an earlier try must not remain if a metric is missing this time.
    got.clear();
    for (const auto& s : *samples) got[s->metric()] = s->value();
    // Allows 1% of the space but at least 64 MiB: a 100 GiB filesystem gets 1 GiB, and below 6.25
    // GiB the floor applies.
    slack = std::max(64.0 * 1024 * 1024, 0.01 * (used + avail));
  }
  std::string both = fmt::format("df: used {} avail {} iused {} iavail {}; collector:", used,
                                 avail, iused, iavail);
  for (const auto& [metric, value] : got) both += fmt::format(" {} {}", metric, value);
  // Repeats the comparison of agree() on the last try, so that a failure names the figure that is
  // off and prints both readings.
  EXPECT_NEAR(got["sys.host.disk.df.used"], used, slack) << both;
  EXPECT_NEAR(got["sys.host.disk.df.free"], avail, slack) << both;
  EXPECT_NEAR(got["sys.host.disk.df.used.percent"], used * 100 / (used + avail), 0.5) << both;
  // Checked with count first, since indexing a missing metric would insert a 0 and compare that
  // with df.
  if (got.count("sys.host.disk.inodes.used")) {
    EXPECT_NEAR(got["sys.host.disk.inodes.used"], iused, std::max(1000.0, 0.01 * iused)) << both;
    EXPECT_NEAR(got["sys.host.disk.inodes.free"], iavail, std::max(1000.0, 0.01 * iavail))
        << both;
  }
}

}  // namespace
}  // namespace k3::collect

/*
 * Checks the CPU share, resident memory, start time and threads that the process reports about
 * itself. The fixture tests write stat and task files under a temporary root and use a manual
 * clock, so each result can be worked out by hand. Dating the start needs two files: the boot time
 * from proc/stat and the start tick from proc/self/stat. The last test reads the real /proc and
 * compares with its status file.
 */
#include "host/self_usage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "host/text.h"
#include "testutil/manual_clock.h"
#include "testutil/pid_stat_line.h"
#include "testutil/temp_dir.h"

namespace k3::host {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kBootTime = 1700000000;  // 2023-11-14 22:13:20 UTC

class SelfUsageTest : public ::testing::Test {
 protected:
  void SetUp() override { root_.Write("proc/stat", ProcStatText(kBootTime)); }
  HostFs Fs() const { return HostFs(root_.path().string()); }
  // googletest builds a new fixture object for each test, so files written here do not carry over
  // to the next one.
  testing::TempDir root_;
};

TEST_F(SelfUsageTest, CpuPercentSinceTheStart) {
  struct Case {
    const char* what;
    // Start and now both count from boot, but the start is in clock ticks and now in milliseconds.
    int64_t utime, stime, start_ticks, now_after_boot_ms;
    double want;
  };
  for (const Case& c : {
           // At 100 ticks a second, 200 + 100 ticks are 3 s of CPU; the start is at 10 s and now
           // at 210 s, so 3 / 200 gives 1.5%. In the third case 0.5 s over 1.01 - 0.01 s is 50%,
           // while a start cut to whole seconds would give about 49.5%. Zero or negative elapsed
           // time must give 0, not a division by zero or a negative share.
           Case{"3 CPU s over 200 s", 200, 100, 1000, 210000, 1.5},
           Case{"rounded to two decimals", 1, 0, 0, 3000, 0.33},
           Case{"start tick counts to 10 ms", 50, 0, 1, 1010, 50},
           Case{"no time elapsed", 100, 0, 1000, 10000, 0},
           Case{"clock before the start", 100, 0, 1000, 5000, 0},
       }) {
    SCOPED_TRACE(c.what);
    root_.Write("proc/self/stat", AgentStatLine(c.utime, c.stime, 1, c.start_ticks, 1));
    // A new clock for each case, as Advance would otherwise add to the time of the case before.
    testing::ManualClock clock(kBootTime);
    clock.Advance(milliseconds(c.now_after_boot_ms));
    Result<double> got = ReadSelfCpuPercent(Fs(), clock);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_DOUBLE_EQ(*got, c.want);
  }
}

TEST_F(SelfUsageTest, MemoryAndStartTime) {
  // 2559 pages of 4096 bytes are just under 10 MiB, so truncating gives 9 where rounding would
  // give 10.
  root_.Write("proc/self/stat", AgentStatLine(1, 1, 1, 1234, 2559));
  // Resident size in whole MiB, truncated.
  Result<uint32_t> mem = ReadSelfRssMiB(Fs(), 4096);
  ASSERT_TRUE(mem.ok()) << mem.error();
  EXPECT_EQ(*mem, 9u);

  // Start time in whole seconds: 1234 ticks after boot is 12 s.
  auto created = ReadSelfStartTime(Fs());
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(created->time_since_epoch(), seconds(kBootTime + 12));
}

TEST_F(SelfUsageTest, ThreadsWithTheirNames) {
  root_.Write("proc/self/task/4242/comm", "k3 agent\n");
  root_.Write("proc/self/task/4250/comm", "k3-sched-cpu\n");
  // Writing another file still creates the 4251 directory, so the thread is listed although its
  // comm cannot be read.
  root_.Write("proc/self/task/4251/status", "");  // no comm: the name is unknown
  root_.Write("proc/self/task/notes/comm", "x\n");

  Result<std::vector<SelfThread>> threads = ReadSelfThreads(Fs());
  ASSERT_TRUE(threads.ok()) << threads.error();
  ASSERT_EQ(threads->size(), 3u);  // "notes" is no thread id
  EXPECT_EQ((*threads)[0].tid, 4242);
  EXPECT_EQ((*threads)[0].name, "k3 agent");
  EXPECT_EQ((*threads)[1].name, "k3-sched-cpu");
  EXPECT_EQ((*threads)[2].tid, 4251);
  EXPECT_EQ((*threads)[2].name, "?");
  // This count includes "notes", unlike the list above, which keeps only numeric names.
  EXPECT_EQ(CountSelfThreads(Fs()).value(), 4);
}

TEST_F(SelfUsageTest, MissingFilesAreErrors) {
  // SetUp has written only proc/stat, so there is no proc/self to read yet.
  EXPECT_FALSE(ReadSelfRssMiB(Fs(), 4096).ok());
  EXPECT_FALSE(ReadSelfCpuPercent(Fs(), SystemClock()).ok());
  EXPECT_FALSE(ReadSelfThreads(Fs()).ok());
  EXPECT_FALSE(CountSelfThreads(Fs()).ok());
  // The process's own stat file without the boot time cannot date the start.
  root_.Write("proc/self/stat", AgentStatLine(1, 1, 1, 1234, 2559));
  // Replaces the text from SetUp with one that has no btime line.
  root_.Write("proc/stat", "cpu 1 2 3\nctxt 5\n");
  EXPECT_FALSE(ReadSelfStartTime(Fs()).ok());
}

// The figures on this host, checked against /proc/self/status read independently.
TEST(SelfUsageLiveHostTest, OwnProcessFiguresMatchTheStatusFile) {
  const HostFs fs("/");
  auto status = fs.ReadFile("/proc/self/status");
  ASSERT_TRUE(status.ok());
  // -1 marks a line that was not found, as neither figure can be negative.
  int64_t rss_kib = -1;
  int64_t threads = -1;
  for (std::string_view line : SplitLines(*status)) {
    auto f = SplitFields(line);
    if (f.size() >= 2 && f[0] == "VmRSS:") rss_kib = ParseInt64(f[1]).value();
    if (f.size() >= 2 && f[0] == "Threads:") threads = ParseInt64(f[1]).value();
  }
  ASSERT_GE(rss_kib, 0);

  // Even with 0 given as the page size, the result must come within 8 MiB of VmRSS.
  Result<uint32_t> mem = ReadSelfRssMiB(fs, 0);
  ASSERT_TRUE(mem.ok()) << mem.error();
  EXPECT_NEAR(static_cast<double>(*mem), static_cast<double>(rss_kib) / 1024, 8);

  Result<int64_t> tasks = CountSelfThreads(fs);
  ASSERT_TRUE(tasks.ok()) << tasks.error();
  EXPECT_EQ(*tasks, threads);
  Result<std::vector<SelfThread>> named = ReadSelfThreads(fs);
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_EQ(static_cast<int64_t>(named->size()), threads);

  // Started before now, and not before the test binary could have been built a day ago.
  auto created = ReadSelfStartTime(fs);
  ASSERT_TRUE(created.ok()) << created.error();
  const auto now = std::chrono::system_clock::now();
  // The boot time is in whole seconds, so the computed start may be slightly off; a second of
  // slack allows for it.
  EXPECT_LE(*created, now + seconds(1));
  EXPECT_GT(*created, now - std::chrono::hours(24));

  Result<double> cpu = ReadSelfCpuPercent(fs, SystemClock());
  ASSERT_TRUE(cpu.ok()) << cpu.error();
  EXPECT_GE(*cpu, 0);
  // Rounding to two decimals again must change nothing.
  EXPECT_EQ(*cpu, std::round(*cpu * 100) / 100);
}

}  // namespace
}  // namespace k3::host

#include "host/proc_info.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>

#include "testutil/manual_clock.h"
#include "testutil/pid_stat_line.h"
#include "testutil/subprocess.h"
#include "testutil/temp_dir.h"

namespace k3::host {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

std::string FixtureRoot() {
  return std::string(K3_SOURCE_DIR) + "/tests/host/fixtures/proc/host";
}

TEST(ParsePidStatTest, FieldsAfterTheLastParenthesis) {
  HostFs fs(FixtureRoot());
  // The command name "x) R (y" would shift every field if the text were cut at the first ')'.
  Result<PidStat> odd = ParsePidStat(*fs.ReadFile("/proc/16812/stat"));
  ASSERT_TRUE(odd.ok()) << odd.error();
  EXPECT_EQ(odd->comm, "x) R (y");
  EXPECT_EQ(odd->state, 'S');
  EXPECT_EQ(odd->ppid, 1);
  EXPECT_EQ(odd->starttime, 2349380u);
  EXPECT_EQ(odd->flags & kPfKthread, 0u);

  Result<PidStat> kthread = ParsePidStat(*fs.ReadFile("/proc/14/stat"));
  ASSERT_TRUE(kthread.ok());
  EXPECT_EQ(kthread->ppid, 2);
  EXPECT_EQ(kthread->stime, 115u);
  EXPECT_EQ(kthread->starttime, 19u);
  EXPECT_NE(kthread->flags & kPfKthread, 0u);

  for (const char* bad : {"", "7 busy R 1", "7 (busy) R 1 2 3\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParsePidStat(bad).ok());
  }
  EXPECT_FALSE(ParsePidStat("7 (busy) RR 1 7 7 0 -1 4194304 117 0 0 0 1 1 0 0 20 0 1 0 5\n").ok());
  EXPECT_FALSE(ParsePidStat("7 (busy) R x 7 7 0 -1 4194304 117 0 0 0 1 1 0 0 20 0 1 0 5\n").ok());
}

TEST(ParseCmdlineTest, NulSeparatedFields) {
  struct Case {
    std::string text;
    Args want;
  };
  const Case cases[] = {
      {"", {}},
      {std::string("/usr/sbin/nginx\0-g\0daemon off;\0", 31),
       {"/usr/sbin/nginx", "-g", "daemon off;"}},
      {"no-terminator", {"no-terminator"}},
      {std::string("a\0\0b\0", 5), {"a", "", "b"}},
      // A process that rewrote its arguments can leave padding NULs behind.
      {std::string("nginx: worker process\0\0", 23), {"nginx: worker process", ""}},
      // Arguments are bytes, not necessarily UTF-8.
      {std::string("\xff\xfe\0caf\xe9\0", 8), {"\xff\xfe", "caf\xe9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseCmdline(c.text), c.want);
  }
}

TEST(ParseStatusStateTest, FirstLetterOfTheValue) {
  EXPECT_EQ(*ParseStatusState("Name:\tx\nState:\tZ (zombie)\nPPid:\t1\n"), "Z");
  EXPECT_EQ(*ParseStatusState("State:\n"), "");
  EXPECT_FALSE(ParseStatusState("Name:\tx\n").ok());
}

TEST(ProcInfoTest, ReadsTheFixtureHost) {
  ProcInfo procs{HostFs(FixtureRoot())};
  Result<std::vector<int32_t>> pids = procs.Pids();
  ASSERT_TRUE(pids.ok());
  // Numeric order, not name order (which would put 14 before 2); files like "stat" left out.
  EXPECT_EQ(*pids, (std::vector<int32_t>{2, 14, 16812, 16899, 16900, 16901, 16902, 16903, 16905,
                                         16906, 99999}));

  EXPECT_EQ(*procs.Cmdline(14), Args{});  // kernel thread
  EXPECT_EQ(*procs.Cmdline(16903), (Args{"nginx: worker process", "300"}));
  EXPECT_EQ(*procs.Ppid(14), 2);
  EXPECT_EQ(*procs.Ppid(16905), 16902);
  EXPECT_EQ(*procs.State(16899), "R");
  EXPECT_EQ(*procs.State(16905), "Z");
  EXPECT_EQ(*procs.State(16812), "S");

  const int64_t ticks = sysconf(_SC_CLK_TCK);
  const uint64_t page = sysconf(_SC_PAGESIZE);
  // btime 1797412637 s plus 2349380 ticks after boot.
  EXPECT_EQ(*procs.CreateTimeMs(16812), 1797412637LL * 1000 + 2349380LL * 1000 / ticks);
  EXPECT_EQ(*procs.Rss(16812), 446 * page);
  EXPECT_EQ(*procs.Rss(16905), 0u);  // zombie
  EXPECT_DOUBLE_EQ(*procs.MemoryPercent(16812), 100.0 * 446 * page / (24683540.0 * 1024));
  EXPECT_TRUE(procs.Exists(16812).ok());
}

TEST(ProcInfoTest, GoneProcessSaysNoSuchFile) {
  ProcInfo procs{HostFs(FixtureRoot())};
  const int32_t gone = 4242;
  const std::vector<std::string> errors = {
      procs.Cmdline(gone).error(),       procs.Ppid(gone).error(),   procs.State(gone).error(),
      procs.CreateTimeMs(gone).error(),  procs.NumFds(gone).error(), procs.Rss(gone).error(),
      procs.MemoryPercent(gone).error(), procs.Exists(gone).error(),
  };
  for (const std::string& e : errors) {
    EXPECT_NE(e.find("/proc/4242"), std::string::npos) << e;
    EXPECT_NE(e.find("no such file or directory"), std::string::npos) << e;
  }
  testing::StepClock clock;
  EXPECT_NE(procs.CpuPercent(gone, 1s, clock).error().find("no such file or directory"),
            std::string::npos);
  // A process with a stat file but no status file.
  EXPECT_NE(procs.State(99999).error().find("no such file or directory"), std::string::npos);
  EXPECT_FALSE(ProcInfo(HostFs("/nonexistent-root")).Pids().ok());
}

TEST(ProcInfoTest, CountsOnlyDescriptorsWithAReadableLink) {
  testing::TempDir root;
  root.Write("proc/7/fd/.keep", "");
  std::filesystem::remove(root.path() / "proc/7/fd/.keep");
  const auto fd = root.path() / "proc/7/fd";
  std::filesystem::create_symlink("/dev/null", fd / "0");
  std::filesystem::create_symlink("socket:[12345]", fd / "1");  // dangling, as sockets are
  std::filesystem::create_symlink("pipe:[678]", fd / "2");
  root.Write("proc/7/fd/3", "not a link");
  EXPECT_EQ(*ProcInfo(HostFs(root.path().string())).NumFds(7), 3);
}

TEST(ProcInfoTest, CpuPercentIsTicksOverTheInterval) {
  testing::TempDir root;
  root.Write("proc/7/stat", PidStatLine(1000, 500));
  ProcInfo procs{HostFs(root.path().string())};
  const double ticks = sysconf(_SC_CLK_TCK);

  testing::StepClock clock;
  clock.during_sleep = [&] { root.Write("proc/7/stat", PidStatLine(1120, 530)); };
  // 150 ticks in 2 seconds: 0.75 processor.
  Result<double> cpu = procs.CpuPercent(7, 2s, clock);
  ASSERT_TRUE(cpu.ok()) << cpu.error();
  EXPECT_DOUBLE_EQ(*cpu, 150 / ticks / 2 * 100);

  // Exited during the interval.
  clock.during_sleep = [&] { std::filesystem::remove(root.path() / "proc/7/stat"); };
  EXPECT_NE(procs.CpuPercent(7, 1s, clock).error().find("no such file or directory"),
            std::string::npos);
}

// This process compared with readings taken another way.
TEST(ProcInfoLiveHostTest, MatchesIndependentReadings) {
  ProcInfo procs{HostFs("/")};
  const int32_t self = getpid();

  EXPECT_EQ(*procs.Ppid(self), getppid());
  EXPECT_EQ(*procs.State(self), "R");  // reading its own status, so running
  Result<std::vector<int32_t>> pids = procs.Pids();
  ASSERT_TRUE(pids.ok());
  EXPECT_TRUE(std::find(pids->begin(), pids->end(), self) != pids->end());
  Result<Args> args = procs.Cmdline(self);
  ASSERT_TRUE(args.ok() && !args->empty());
  EXPECT_EQ(args->front(), program_invocation_name);  // argv[0] as the C library saw it

  int64_t listed = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++listed;
  }
  // The listing itself holds one descriptor open, and so does NumFds while it reads.
  Result<int64_t> fds = procs.NumFds(self);
  ASSERT_TRUE(fds.ok()) << fds.error();
  EXPECT_NEAR(static_cast<double>(*fds), static_cast<double>(listed), 1.0);

  // Seconds since this process started, by its start time; ps reads its own between two.
  const int64_t started_ms = *procs.CreateTimeMs(self);
  auto age = [&] {
    return (std::chrono::duration<double, std::milli>(
                std::chrono::system_clock::now().time_since_epoch())
                .count() -
            static_cast<double>(started_ms)) /
           1000;
  };
  const double age_before = age();
  std::string ps_out;
  if (testing::RunToEnd({"/bin/sh", "-c", "ps -o rss= -o etimes= -p " + std::to_string(self)},
                        &ps_out) != 0 ||
      ps_out.empty()) {
    GTEST_SKIP() << "ps is not available";
  }
  std::vector<std::string_view> f = SplitFields(ps_out);
  ASSERT_EQ(f.size(), 2u) << ps_out;
  const double ps_rss_kb = static_cast<double>(*ParseUint64(f[0]));
  const double ps_etime = static_cast<double>(*ParseUint64(f[1]));
  Result<uint64_t> rss = procs.Rss(self);
  ASSERT_TRUE(rss.ok());
  // A wrong unit would be off by a factor of 4 or 1024.
  EXPECT_NEAR(static_cast<double>(*rss) / 1024, ps_rss_kb, 0.2 * ps_rss_kb + 1024);
  const double age_after = age();
  // Whole seconds both ways (boot time and etimes), however long ps took to start.
  EXPECT_GE(ps_etime, age_before - 2.0) << "aged " << age_before << " to " << age_after << " s";
  EXPECT_LE(ps_etime, age_after + 2.0) << "aged " << age_before << " to " << age_after << " s";
}

// The process's own CPU time as the kernel accounts it to getrusage, over the same stretch.
TEST(ProcInfoLiveHostTest, CpuPercentAgreesWithRusage) {
  std::atomic<bool> stop{false};
  std::thread burner([&] {
    volatile uint64_t x = 0;
    while (!stop.load(std::memory_order_relaxed)) x = x + 1;
  });
  auto cpu_us = [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec +
           ru.ru_stime.tv_usec;
  };
  ProcInfo procs{HostFs("/")};
  // Tick granularity (10 ms in 500 ms is 2 points per tick) and the few reads outside the
  // measured interval; on a busy host a delay in those reads counts too, so a few tries.
  Result<double> cpu = Error{"not measured"};
  double expected = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = cpu_us();
    cpu = procs.CpuPercent(getpid(), 500ms, SystemClock());
    const double cpu1 = cpu_us();
    const double wall =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wall0)
            .count();
    expected = (cpu1 - cpu0) / wall * 100;
    if (!cpu.ok() || std::abs(*cpu - expected) <= 12.0) break;
  }
  stop = true;
  burner.join();
  ASSERT_TRUE(cpu.ok()) << cpu.error();
  EXPECT_NEAR(*cpu, expected, 12.0) << "rusage says " << expected;
  EXPECT_GT(*cpu, 0.0);
}

}  // namespace
}  // namespace k3::host

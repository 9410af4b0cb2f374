#include "collect/collectors/thread_count.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "testutil/temp_dir.h"

namespace k3::collect {
namespace {

// A /proc tree without /proc/loadavg, so the count comes from listing the task directories:
// `threads` lists, per process, its thread IDs (the first is the process's own).
std::unique_ptr<testing::TempDir> ProcTree(const std::string& pid_max,
                                           const std::vector<std::vector<int>>& threads) {
  auto root = std::make_unique<testing::TempDir>();
  root->Write("proc/sys/kernel/pid_max", pid_max);
  root->Write("proc/meminfo", "MemTotal: 1 kB\n");  // non-process entries are passed over
  root->Write("proc/self/task/1", "");
  for (const auto& p : threads) {
    const std::filesystem::path task = root->path() / "proc" / std::to_string(p[0]) / "task";
    std::filesystem::create_directories(task);
    // The thread entries are directories on a real host; only their names matter here.
    for (int tid : p) std::ofstream(task / std::to_string(tid));
  }
  return root;
}

TEST(ProcessPercentTest, CountsEveryThreadOnce) {
  auto root = ProcTree("200\n", {{1}, {42, 43, 44}, {7, 8}});
  Result<Process> p = ProcessPercentThread(host::HostFs(root->path().string()));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->Count, 6);
  EXPECT_EQ(p->UsedPercent, 3);
  CollectResult r = ProcessPercent(host::HostFs(root->path().string()));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0]->metric(), "sys.host.process.count.percent");
  EXPECT_EQ((*r)[0]->value(), 3);
  EXPECT_EQ((*r)[1]->metric(), "sys.host.process.count");
  EXPECT_EQ((*r)[1]->value(), 6);
}

TEST(ProcessPercentTest, SmallShareOfALargePidSpaceRoundsToZero) {
  std::vector<int> tids;
  for (int i = 0; i < 1000; ++i) tids.push_back(100 + i);
  auto root = ProcTree("4194304", {tids});
  Result<Process> p = ProcessPercentThread(host::HostFs(root->path().string()));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_NEAR(p->UsedPercent, 0.0238, 1e-4);
  CollectResult r = ProcessPercent(host::HostFs(root->path().string()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0]->value(), 0);
  EXPECT_EQ((*r)[1]->value(), 1000);
}

TEST(ProcessPercentTest, AProcessGoneBetweenListingsIsSkipped) {
  auto root = ProcTree("32768", {{1}, {42, 43}});
  // 77 is listed in /proc but its task directory is gone: it exited in between.
  root->Write("proc/77/cmdline", "");
  Result<Process> p = ProcessPercentThread(host::HostFs(root->path().string()));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->Count, 3);
  CollectResult r = ProcessPercent(host::HostFs(root->path().string()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[1]->value(), 3);

  // A task directory that exists but cannot be listed is still a failure.
  root->Write("proc/88/task", "a file, not a directory");
  EXPECT_FALSE(ProcessPercentThread(host::HostFs(root->path().string())).ok());
}

TEST(ProcessPercentTest, MissingPidMaxOrProcIsAnError) {
  testing::TempDir empty;
  EXPECT_FALSE(ProcessPercentThread(host::HostFs(empty.path().string())).ok());
  empty.Write("proc/sys/kernel/pid_max", "not a number\n");
  EXPECT_FALSE(ProcessPercentThread(host::HostFs(empty.path().string())).ok());
}

TEST(LoadAvgThreadCountTest, TakesTheTotalAfterTheSlash) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t total;
  };
  for (const Case& c : std::vector<Case>{
           {"0.65 1.08 1.47 2/140 27998\n", true, 140},
           {"0.00 0.00 0.00 1/1 1", true, 1},
           {"12.00 9.50 8.25 17/4194303 99\n", true, 4194303},
           {"0.65 1.08 1.47 140 27998\n", false, 0},  // no slash
           {"0.65 1.08 1.47 2/ 27998\n", false, 0},
           {"0.65 1.08 1.47 2/-5 27998\n", false, 0},
           {"0.65 1.08 1.47\n", false, 0},
           {"", false, 0},
       }) {
    Result<uint64_t> total = ParseLoadAvgThreadCount(c.text);
    ASSERT_EQ(total.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*total, c.total) << c.text;
    }
  }
}

TEST(ProcessPercentTest, TheCountComesFromLoadAvgWhenTheKernelHasIt) {
  // The task directories hold 3 threads; /proc/loadavg says 250, and that is what counts.
  auto root = ProcTree("1000", {{1}, {42, 43}});
  root->Write("proc/loadavg", "0.00 0.01 0.05 3/250 999\n");
  Result<Process> p = ProcessPercentThread(host::HostFs(root->path().string()));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->Count, 250);
  EXPECT_EQ(p->UsedPercent, 25);

  // A /proc/loadavg that cannot be read as such gives no samples rather than a made-up count.
  root->Write("proc/loadavg", "garbage\n");
  EXPECT_FALSE(ProcessPercentThread(host::HostFs(root->path().string())).ok());
  EXPECT_FALSE(ProcessPercent(host::HostFs(root->path().string())).has_value());
}

TEST(ProcessPercentLiveHostTest, AgreesWithThreadCountOfProc) {
  // The kernel's total (/proc/loadavg) against an independent count: the thread directories
  // seen through std::filesystem, skipping processes that vanish; threads come and go, so allow
  // some drift.
  size_t count = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::error_code tec;
    for (auto it = std::filesystem::directory_iterator(e.path() / "task", tec);
         !tec && it != std::filesystem::directory_iterator(); it.increment(tec)) {
      ++count;
    }
  }
  if (ec || count == 0) GTEST_SKIP() << "no /proc";
  // A process exiting mid-listing fails one reading; try a few times.
  Result<Process> p = Error{""};
  for (int i = 0; i < 5 && !p.ok(); ++i) p = ProcessPercentThread(host::HostFs("/"));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_NEAR(p->Count, static_cast<double>(count), 20 + count / 10.0);
  Result<std::string> pid_max = host::HostFs("/").ReadFile("/proc/sys/kernel/pid_max");
  ASSERT_TRUE(pid_max.ok());
  EXPECT_DOUBLE_EQ(p->UsedPercent, p->Count * 100 / std::stod(*pid_max));
}

}  // namespace
}  // namespace k3::collect

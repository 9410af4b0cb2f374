/*
 * Exercises placing a process in a CPU control group: the v1 mount is looked up, cpu.shares is
 * written, then the process id goes into tasks, with a temporary directory as the filesystem root.
 * StartCGroup sleeps on the clock it is given, so the fixture runs it on a second thread and moves
 * a manual clock from the test thread. Outcomes are read from the written files, the output
 * callback and the log. The kernel release reader is tested apart, with the uname call replaced.
 */
#include "housekeeping/cgroup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "log/logger.h"
#include "testutil/manual_clock.h"
#include "testutil/temp_dir.h"

namespace k3::housekeeping {
namespace {

// The tmpfs line is not of type cgroup, so the systemd line is the first match. Its parent,
// /sys/fs/cgroup, is the base to which /cpu/kestrel3_agent is added.
constexpr char kMountsV1[] =
    "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
    "tmpfs /sys/fs/cgroup tmpfs ro,nosuid,nodev,noexec,mode=755 0 0\n"
    "cgroup /sys/fs/cgroup/systemd cgroup rw,nosuid,nodev,noexec,relatime,xattr,name=systemd 0 0\n"
    "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,nosuid,nodev,noexec,relatime,cpu,cpuacct 0 0\n";

TEST(CGroupTest, FirstCgroupMountsParentNamesTheGroup) {
  struct Case {
    std::string mounts;
    std::string dir;  // empty: no cgroup mount
  } cases[] = {
      {kMountsV1, "/sys/fs/cgroup/cpu/kestrel3_agent"},
      {"cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw 0 0\n", "/sys/fs/cgroup/cpu/kestrel3_agent"},
      {"cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid 0 0\n", ""},
      {"", ""},
  };
  // The second case shows that the mount's own name is not used: cpu,cpuacct still leads to the
  // cpu directory. The third shows that type cgroup2 does not count as cgroup.
  for (const Case& c : cases) {
    auto paths = ParseCGroupMounts(c.mounts);
    if (c.dir.empty()) {
      ASSERT_FALSE(paths.ok()) << c.mounts;
      EXPECT_EQ(paths.error(), "cgroup arm is not mount");
    } else {
      ASSERT_TRUE(paths.ok()) << c.mounts;
      EXPECT_EQ(paths->dir, c.dir);
      EXPECT_EQ(paths->share, c.dir + "/cpu.shares");
    }
  }
}

class StartCGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log::TryInitLogger(logdir_.path().string(), "t_", ".log", 1, "DEBUG").ok());
    root_.Write("proc/self/mounts", kMountsV1);
  }
  void Run() {
    std::thread t([&] {
      StartCGroup(host::HostFs(root_.path().string()), clock_, 4242,
                  [&](std::string_view s) { out_ += s; });
    });
    // The sleep has to have begun before the clock is moved, since the advance is what ends it.
    ASSERT_TRUE(clock_.WaitForSleeper(std::chrono::seconds(2)));
    clock_.Advance(std::chrono::seconds(2));
    // After the join out_ can be read without a lock, as the callback wrote it on the other
    // thread.
    t.join();
  }
  std::string Log() {
    // Buffered lines have to reach the files before they are read. Directory order is unspecified,
    // so callers search for single lines.
    log::Flush();
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(logdir_.path())) {
      all += testing::ReadFile(e.path());
    }
    return all;
  }
  testing::TempDir logdir_;
  testing::TempDir root_;
  testing::ManualClock clock_;
  std::string out_;
};

TEST_F(StartCGroupTest, WritesSharesAndJoinsAnExistingGroup) {
  const auto dir = root_.path() / "sys/fs/cgroup/cpu/kestrel3_agent";
  // The group directory has to exist beforehand; StartCGroup does not create it, as the next test
  // shows.
  std::filesystem::create_directories(dir);
  Run();
  EXPECT_EQ(testing::ReadFile(dir / "cpu.shares"), "110");
  EXPECT_EQ(testing::ReadFile(dir / "tasks"), "4242");
  EXPECT_EQ(out_, "/sys/fs/cgroup/cpu/kestrel3_agent/cpu.shares\nadd 4242\n");
}

TEST_F(StartCGroupTest, MissingGroupIsLoggedAndTasksUntouched) {
  Run();
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "sys/fs/cgroup/cpu/kestrel3_agent"));
  // The path is reported before the write is tried. The missing "add 4242" shows that a failed
  // share write stops the join.
  EXPECT_EQ(out_, "/sys/fs/cgroup/cpu/kestrel3_agent/cpu.shares\n");
  EXPECT_NE(Log().find("[ERROR][cgroup][StartCGroup] failed to set cgroups cpu.shares,"),
            std::string::npos);
}

TEST_F(StartCGroupTest, UnifiedHierarchyOnlyIsReported) {
  // Replaces the v1 mount table that SetUp wrote.
  root_.Write("proc/self/mounts", "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n");
  Run();
  // With no mount found there is no path to report, so the callback gets nothing.
  EXPECT_EQ(out_, "");
  EXPECT_NE(Log().find("[cgroup][StartCGroup] start cgroup failed,cgroup arm is not mount"),
            std::string::npos);
}

TEST(KernelReleaseTest, ReadsReleaseUpToNulAndEmptyOnFailure) {
  // A nonzero result from the call gives an empty string and no error.
  EXPECT_EQ(ReadKernelRelease([](struct utsname*) { return EFAULT; }), "");
  EXPECT_EQ(ReadKernelRelease([](struct utsname* u) {
              std::strcpy(u->release, "5.10.0-26-amd64");
              return 0;
            }),
            "5.10.0-26-amd64");
  struct utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(ReadKernelRelease(), u.release);  // the real call
}

}  // namespace
}  // namespace k3::housekeeping

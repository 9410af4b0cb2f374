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

// A Debian 12 / Ubuntu 22.04 host: the unified hierarchy only.
constexpr char kMountsV2[] =
    "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
    "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid,nodev,noexec,relatime,nsdelegate 0 0\n";
// A hybrid host (systemd's default before 247): v1 controllers and the unified hierarchy beside.
constexpr char kMountsHybrid[] =
    "tmpfs /sys/fs/cgroup tmpfs ro,nosuid,nodev,noexec,mode=755 0 0\n"
    "cgroup2 /sys/fs/cgroup/unified cgroup2 rw,nosuid,nodev,noexec,relatime,nsdelegate 0 0\n"
    "cgroup /sys/fs/cgroup/systemd cgroup rw,nosuid,nodev,noexec,relatime,xattr,name=systemd 0 0\n"
    "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,nosuid,nodev,noexec,relatime,cpu,cpuacct 0 0\n";

TEST(CGroupTest, MountTableChoosesTheHierarchy) {
  struct Case {
    std::string mounts;
    std::string dir;      // the v1 group; empty: no v1 cgroup mount
    std::string unified;  // the v2 path's mount; empty: not a unified-only host
  } cases[] = {
      {kMountsV1, "/sys/fs/cgroup/cpu/kestrel3_agent", ""},
      {"cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw 0 0\n", "/sys/fs/cgroup/cpu/kestrel3_agent", ""},
      {kMountsHybrid, "/sys/fs/cgroup/cpu/kestrel3_agent", ""},
      {kMountsV2, "", "/sys/fs/cgroup"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    auto paths = ParseCGroupMounts(c.mounts);
    EXPECT_EQ(UnifiedOnlyMount(c.mounts), c.unified) << c.mounts;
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

TEST(CGroupTest, SharesMapToTheServiceManagersWeight) {
  const std::pair<int64_t, int64_t> cases[] = {
      {110, 5}, {2, 1}, {0, 1}, {1024, 39}, {262144, 10000}, {1 << 30, 10000}};
  for (auto [shares, weight] : cases) EXPECT_EQ(CpuWeightFromShares(shares), weight) << shares;
}

TEST(CGroupTest, OwnUnifiedGroupFromSelfCgroup) {
  auto service = ParseUnifiedGroup("0::/system.slice/kestrel3-agent.service\n");
  ASSERT_TRUE(service.ok());
  EXPECT_EQ(*service, "/system.slice/kestrel3-agent.service");
  auto hybrid = ParseUnifiedGroup("12:cpu,cpuacct:/\n1:name=systemd:/user.slice\n0::/user.slice\n");
  ASSERT_TRUE(hybrid.ok());
  EXPECT_EQ(*hybrid, "/user.slice");
  EXPECT_FALSE(ParseUnifiedGroup("12:cpu,cpuacct:/\n").ok());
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

// A fake unified hierarchy under the temporary root: the agent in a service's group that offers
// the cpu controller.
class UnifiedCGroupTest : public StartCGroupTest {
 protected:
  void SetUp() override {
    StartCGroupTest::SetUp();
    root_.Write("proc/self/mounts", kMountsV2);
    root_.Write("proc/self/cgroup", "0::/system.slice/k.service\n");
    root_.Write("sys/fs/cgroup/system.slice/k.service/cgroup.controllers", "cpu io memory pids\n");
    root_.Write("sys/fs/cgroup/system.slice/k.service/cgroup.subtree_control", "");
    root_.Write("sys/fs/cgroup/system.slice/k.service/cgroup.procs", "");
  }
  const std::filesystem::path own_ = root_.path() / "sys/fs/cgroup/system.slice/k.service";
  const std::filesystem::path child_ = own_ / "kestrel3_agent";
  static constexpr char kManagerLine[] =
      "its CPU weight comes from the service manager (CPUWeight=5)";
};

TEST_F(UnifiedCGroupTest, MakesAWeightedChildOfItsOwnGroupAndMovesIn) {
  Run();
  EXPECT_EQ(testing::ReadFile(child_ / "cpu.weight"), "5");
  EXPECT_EQ(testing::ReadFile(child_ / "cgroup.procs"), "4242");
  EXPECT_EQ(testing::ReadFile(own_ / "cgroup.subtree_control"), "+cpu");
  EXPECT_EQ(out_,
            "/sys/fs/cgroup/system.slice/k.service/kestrel3_agent/cpu.weight\nadd 4242\n");
  EXPECT_NE(Log().find("[INFO][cgroup][StartCGroup] cgroup v2: cpu.weight 5 set in "
                       "/sys/fs/cgroup/system.slice/k.service/kestrel3_agent"),
            std::string::npos)
      << Log();
}

TEST_F(UnifiedCGroupTest, RefusalsLeaveTheWeightToTheServiceManager) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool moved_back;  // the agent had joined the child and went back to its own group
  } cases[] = {
      {"no cpu controller offered (only hugetlb, as in a private namespace here)",
       [&] { root_.Write(own_ / "cgroup.controllers", "hugetlb\n"); }, false},
      {"no unified line in /proc/self/cgroup",
       [&] { root_.Write("proc/self/cgroup", "4:cpu:/\n"); }, false},
      {"the child cannot be made (a file holds its name)",
       [&] { root_.Write(child_, ""); }, false},
      {"the controller cannot be enabled for the children",
       [&] {
         std::filesystem::remove(own_ / "cgroup.subtree_control");
         std::filesystem::create_directory(own_ / "cgroup.subtree_control");
       },
       true},
  };
  size_t refusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    std::filesystem::remove_all(child_);
    out_.clear();
    c.arrange();
    Run();
    const std::string log = Log();
    size_t lines = 0;
    for (size_t p = 0; (p = log.find(kManagerLine, p)) != std::string::npos; ++p) ++lines;
    EXPECT_EQ(lines, ++refusals) << log;
    EXPECT_FALSE(std::filesystem::exists(child_ / "cpu.weight"));
    EXPECT_EQ(testing::ReadFile(own_ / "cgroup.procs"), c.moved_back ? "4242" : "");
  }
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

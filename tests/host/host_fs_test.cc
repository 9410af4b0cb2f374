#include "host/host_fs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testutil/temp_dir.h"

namespace k3::host {
namespace {

TEST(HostFsTest, ReadsAndListsUnderTheRoot) {
  k3::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "proc/12/task");
  std::ofstream(dir.path() / "proc/loadavg") << "0.5 0.25 0.1 1/2 3\n";
  std::ofstream(dir.path() / "proc/12/task/13") << "";
  std::ofstream(dir.path() / "proc/12/task/12") << "";

  // The root's trailing slash must not be doubled in the joined path.
  HostFs fs(dir.path().string() + "/");
  EXPECT_EQ(fs.Path("/proc/loadavg"), dir.path().string() + "/proc/loadavg");
  auto text = fs.ReadFile("/proc/loadavg");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "0.5 0.25 0.1 1/2 3\n");
  auto names = fs.ListDir("/proc/12/task");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"12", "13"}));

  auto missing = fs.ReadFile("/proc/stat");
  ASSERT_FALSE(missing.ok());
  // The message names the path as the caller gave it, without the temporary root.
  EXPECT_EQ(missing.error(), "open /proc/stat: no such file or directory");
  EXPECT_FALSE(fs.ListDir("/proc/99").ok());
  EXPECT_EQ(HostFs("/").Path("/proc/stat"), "/proc/stat");
}

// Under a host root the files /proc shows each reader as its own are the host's first process's.
TEST(HostFsTest, HostRootReadsPerReaderFilesAsTheFirstProcess) {
  const HostFs fs = HostFs::ForHostRoot("/host/");
  const std::pair<const char*, const char*> cases[] = {
      {"/proc/mounts", "/host/proc/1/mounts"},   {"/proc/net/dev", "/host/proc/1/net/dev"},
      {"/proc/net", "/host/proc/1/net"},         {"/proc/netstat", "/host/proc/netstat"},
      {"/proc/stat", "/host/proc/stat"},         {"/sys/class/net/eth0", "/host/sys/class/net/eth0"},
      {"/etc/passwd", "/host/etc/passwd"},
  };
  for (const auto& [abs, path] : cases) EXPECT_EQ(fs.Path(abs), path) << abs;
  EXPECT_EQ(HostFs::ForHostRoot("/").Path("/proc/net/dev"), "/proc/net/dev");
  EXPECT_EQ(HostFs("/host").Path("/proc/net/dev"), "/host/proc/net/dev");  // fixture trees
}

TEST(HostFsTest, SplitsAndParses) {
  EXPECT_EQ(SplitFields("  cpu  1\t2 \r\n"), (std::vector<std::string_view>{"cpu", "1", "2"}));
  EXPECT_TRUE(SplitFields(" \t ").empty());
  // Into a fixed array: the first fields are kept, the count is of all of them.
  std::string_view two[2];
  // A count of 4 against room for 2 tells the caller that fields were left out.
  EXPECT_EQ(SplitFieldsInto(" sda 1  2 3\r", two), 4u);
  EXPECT_EQ(two[0], "sda");
  EXPECT_EQ(two[1], "1");
  EXPECT_EQ(SplitFieldsInto(" \t ", two), 0u);
  // A blank line in the middle stays as an empty entry, but a final newline adds none.
  EXPECT_EQ(SplitLines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(SplitLines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(TrimSpace(" 1000 \n"), "1000");

  EXPECT_EQ(*ParseUint64("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "-1", "1x", "abc", "18446744073709551616", " 1"}) {
    EXPECT_FALSE(ParseUint64(bad).ok()) << bad;
  }
  EXPECT_EQ(*ParseInt64("-1"), -1);
  EXPECT_EQ(*ParseDouble("0.25"), 0.25);
  // A double cannot hold 2^63 - 1, so both sides round to 2^63.
  EXPECT_EQ(*ParseDouble("9223372036854775807"), 9223372036854775807.0);
  EXPECT_FALSE(ParseDouble("unlimited").ok());
}

}  // namespace
}  // namespace k3::host

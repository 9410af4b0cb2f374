#include "host/kept_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testutil/temp_dir.h"

namespace k3::host {
namespace {

// A proc file stays open and each reading is the kernel's current text.
TEST(KeptOpenFileTest, ProcFileReadsAreFresh) {
  KeptOpenFile uptime(HostFs("/"), "/proc/uptime");
  auto first = uptime.Read();
  ASSERT_TRUE(first.ok()) << first.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto second = uptime.Read();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE(*first, *second);
  EXPECT_EQ(second->back(), '\n');

  // A text longer than a first guess comes whole.
  KeptOpenFile maps(HostFs("/"), "/proc/self/maps");
  for (int i = 0; i < 2; ++i) {
    auto text = maps.Read();
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_GT(text->size(), 4096u);
    EXPECT_EQ(text->back(), '\n');
  }
}

// A fixture file is read afresh: replaced, removed and put back between readings.
TEST(KeptOpenFileTest, OtherFilesAreReadAsTheyNowAre) {
  k3::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "proc");
  const auto path = dir.path() / "proc/stat";
  std::ofstream(path) << "one\n";
  KeptOpenFile file(HostFs(dir.path().string()), "/proc/stat");
  EXPECT_EQ(*file.Read(), "one\n");

  std::ofstream(dir.path() / "new") << "two\n";
  std::filesystem::rename(dir.path() / "new", path);
  EXPECT_EQ(*file.Read(), "two\n");

  std::filesystem::remove(path);
  auto missing = file.Read();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "open /proc/stat: no such file or directory");
  std::ofstream(path) << "three\n";
  EXPECT_EQ(*file.Read(), "three\n");
}

// A reused buffer holds exactly the current text, whether the earlier one was longer or
// shorter; a failed reading leaves an error and the next one works again.
TEST(KeptOpenFileTest, ReadIntoReplacesTheBuffer) {
  k3::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "proc");
  const auto path = dir.path() / "proc/diskstats";
  KeptOpenFile file(HostFs(dir.path().string()), "/proc/diskstats");
  std::string buf = "left over";
  for (const std::string& text : {std::string(10000, 'x') + "\n", std::string("short\n"),
                                  std::string(), std::string(5000, 'y')}) {
    std::ofstream(path, std::ios::trunc) << text;
    ASSERT_TRUE(file.ReadInto(buf).ok());
    EXPECT_EQ(buf, text);
  }
  std::filesystem::remove(path);
  Status missing = file.ReadInto(buf);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "open /proc/diskstats: no such file or directory");
  std::ofstream(path) << "back\n";
  ASSERT_TRUE(file.ReadInto(buf).ok());
  EXPECT_EQ(buf, "back\n");
}

}  // namespace
}  // namespace k3::host

/*
 * Checks the text form of an agent's start time against exact strings for fixed times, and the
 * lines that CatchFatalInfo leaves in a directory against a pattern.
 */
#include "agent/fatal_log.h"

#include <stdlib.h>
#include <filesystem>
#include <time.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "testutil/temp_dir.h"

namespace k3::agent {
namespace {

TEST(FatalLogTest, StartTimeTextFormat) {
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  // The fraction .123450000 s is expected as .12345, without its trailing zeros, while the m= part
  // keeps all nine digits.
  system_clock::time_point t{seconds(1700000000) + nanoseconds(123450000)};
  EXPECT_EQ(StartTimeText(t, milliseconds(1500)),
            "2023-11-14 22:13:20.12345 +0000 UTC m=+1.500000000");
  EXPECT_EQ(StartTimeText(system_clock::time_point{seconds(1700000000)}, nanoseconds(7)),
            "2023-11-14 22:13:20 +0000 UTC m=+0.000000007");
}

TEST(FatalLogTest, AppendsOneLinePerCall) {
  testing::TempDir dir;
  CatchFatalInfo(dir.path().string());
  CatchFatalInfo(dir.path().string());
  std::string content = testing::ReadFile(dir.path() / "fatal.log");
  // FullMatch must cover the whole file, so two calls have to leave exactly two lines, the second
  // appended to the first.
  EXPECT_TRUE(RE2::FullMatch(content,
                             "(agent start time: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d+)? "
                             "[+-]\\d{4} \\S+ m=\\+\\d+\\.\\d{9}\\n){2}"))
      << content;
  EXPECT_EQ(std::filesystem::status(dir.path() / "fatal.log").permissions(),
            std::filesystem::perms(0640));
}

}  // namespace
}  // namespace k3::agent

// Pure helpers of the logger: line format, level names, file names, ParseIdx.

#include "log/logger.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>

namespace k3::log {
namespace {

using std::chrono::system_clock;

// Compares the logger's text helpers with literal strings, without writing a file. Local turns
// calendar fields in local time into a time point, and FormatLine, LogName and TodayLogPrefix must
// render that point back to the same fields, so the expected text holds in whatever time zone the
// test runs. LevelFromName and ParseIdx take no time and are checked row by row from tables.
// ParseIdx reads back the names that LogName builds, so the two must agree on where the date ends
// and the index starts.
system_clock::time_point Local(int y, int mo, int d, int h, int mi, int s, int64_t us = 0) {
  struct tm tm {};
  // struct tm counts years from 1900 and months from zero, so 2024 and 3 are stored as 124 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime decide whether daylight saving applies; the zero from the
  // initialiser would claim standard time and could move a summer hour by one.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(mktime(&tm)) + std::chrono::microseconds(us);
}

// The fraction is a plain count of microseconds, not a decimal fraction: 5 microseconds print as
// .5, and a whole second prints as .0. Lines within one second therefore do not sort by their
// text.
TEST(FormatLine, MicrosecondsWithoutLeadingZeros) {
  auto t = Local(2024, 3, 5, 14, 7, 9);
  EXPECT_EQ(FormatLine(kInfo, "[grpc][Update] x", t + std::chrono::microseconds(123456)),
            "[2024-03-05 14:07:09.123456] [INFO][grpc][Update] x\n");
  EXPECT_EQ(FormatLine(kInfo, "m", t + std::chrono::microseconds(5)),
            "[2024-03-05 14:07:09.5] [INFO]m\n");
  EXPECT_EQ(FormatLine(kInfo, "m", t), "[2024-03-05 14:07:09.0] [INFO]m\n");
  // Nanoseconds are cut to whole microseconds.
  EXPECT_EQ(FormatLine(kInfo, "m", t + std::chrono::nanoseconds(42999)),
            "[2024-03-05 14:07:09.42] [INFO]m\n");
}

TEST(FormatLine, TagsAndLineEnd) {
  auto t = Local(2024, 1, 2, 3, 4, 5, 600000);
  EXPECT_EQ(FormatLine(kDebug, "a", t), "[2024-01-02 03:04:05.600000] [DEBUG]a\n");
  EXPECT_EQ(FormatLine(kInfo, "a", t), "[2024-01-02 03:04:05.600000] [INFO]a\n");
  EXPECT_EQ(FormatLine(kWarn, "a", t), "[2024-01-02 03:04:05.600000] [WARN]a\n");
  EXPECT_EQ(FormatLine(kError, "a", t), "[2024-01-02 03:04:05.600000] [ERROR]a\n");
  // A message already ending with a line end gets none added; an empty one gets none either.
  EXPECT_EQ(FormatLine(kWarn, "a\n", t), "[2024-01-02 03:04:05.600000] [WARN]a\n");
  EXPECT_EQ(FormatLine(kWarn, "", t), "[2024-01-02 03:04:05.600000] [WARN]");
  // Just the end of the message is looked at: the inner line end stays, and the second line
  // carries no time or level.
  EXPECT_EQ(FormatLine(kWarn, "a\nb", t), "[2024-01-02 03:04:05.600000] [WARN]a\nb\n");
}

// A name matches when it is wholly upper or wholly lower case. Anything else, mixed case and a
// leading space included, falls back to 2, the level of INFO.
TEST(LevelFromName, ExactlyEightNames) {
  struct Case {
    const char* name;
    int level;
  } cases[] = {{"DEBUG", 1},   {"debug", 1}, {"INFO", 2},  {"info", 2}, {"WARN", 3},
               {"warn", 3},    {"ERROR", 4}, {"error", 4}, {"Info", 2}, {"Warn", 2},
               {"warning", 2}, {"", 2},      {"Debug", 2}, {"ERR", 2},  {" debug", 2}};
  for (const auto& c : cases) EXPECT_EQ(LevelFromName(c.name), c.level) << '"' << c.name << '"';
}

TEST(LogName, DateAndIndexWithoutLeadingZeros) {
  // The last microsecond of the day must keep its own date instead of rounding up to the 6th.
  auto t = Local(2024, 3, 5, 23, 59, 59, 999999);
  EXPECT_EQ(LogName("log", "hearth_", ".log", 0, t), "log/hearth_202403050.log");
  EXPECT_EQ(LogName("log", "hearth_", ".log", 10, t), "log/hearth_2024030510.log");
  EXPECT_EQ(LogName("/var/log/k3", "", "", 3, Local(2025, 12, 31, 0, 0, 0)),
            "/var/log/k3/202512313");
  EXPECT_EQ(TodayLogPrefix("log", "hearth_", t), "log/hearth_20240305");
  // Month and day keep their leading zeros, so the date is eight digits wide; that fixed width is
  // what separates it from the index behind it.
  EXPECT_EQ(TodayLogPrefix(".", "a", Local(2024, 11, 9, 1, 0, 0)), "./a20241109");
}

// Three steps can fail in turn: finding the dir in the path, matching prefix, eight digits and
// suffix, and reading the index as a number within 32 bits. For dir "log/x" six characters are
// dropped, which leaves "earth_202403051.log", so the prefix "xhearth_" no longer matches. An
// empty dir drops nothing.
TEST(ParseIdx, Table) {
  struct Case {
    const char* path;
    const char* dir;
    const char* prefix;
    const char* suffix;
    int64_t idx;        // when error is empty
    const char* error;  // expected substring of the error, "" for success
  } cases[] = {
      {"log/hearth_202403050.log", "log", "hearth_", ".log", 0, ""},
      {"log/hearth_2024030510.log", "log", "hearth_", ".log", 10, ""},
      {"hearth_202403052.log", "", "hearth_", ".log", 2, ""},
      // Not anchored; the dot of the suffix matches any character.
      {"/d/log/hearth_202403053.log.gz", "/d/log", "hearth_", ".log", 3, ""},
      {"log/hearth_202403057xlog", "log", "hearth_", ".log", 7, ""},
      {"log/x-hearth_20240305-4.log", "log", "hearth_", ".log", -4, ""},
      {"log/hearth_202403052147483647.log", "log", "hearth_", ".log", 2147483647, ""},
      {"other/hearth_202403050.log", "logs", "hearth_", ".log", 0, "invalid log filename"},
      // The dir may appear anywhere in the path; the first len(dir)+1 characters are dropped
      // and the unanchored search still finds the name.
      {"x/log/hearth_202403051.log", "log", "hearth_", ".log", 1, ""},
      {"log/xhearth_202403051.log", "log/x", "xhearth_", ".log", 0,
       "parse idx failed: invalid format"},
      {"log/fatal.log", "log", "hearth_", ".log", 0, "parse idx failed: invalid format"},
      {"log/hearth_2024030.log", "log", "hearth_", ".log", 0, "parse idx failed: invalid format"},
      {"log/hearth_20240305abc.log", "log", "hearth_", ".log", 0,
       "parse idx failed: invalid index \"abc\""},
      {"log/hearth_20240305.log", "log", "hearth_", ".log", 0,
       "parse idx failed: invalid index \"\""},
      {"log/hearth_202403052147483648.log", "log", "hearth_", ".log", 0,
       "parse idx failed: index \"2147483648\" out of range"},
  };
  for (const auto& c : cases) {
    Result<int64_t> r = ParseIdx(c.path, c.dir, c.prefix, c.suffix);
    if (*c.error == '\0') {
      // ASSERT is needed because the next line reads a value that exists on success alone.
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
      EXPECT_EQ(*r, c.idx) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error(), c.error) << c.path;
    }
  }
}

}  // namespace
}  // namespace k3::log

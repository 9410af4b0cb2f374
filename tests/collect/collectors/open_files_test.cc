/*
 * Checks open file collection from the line parser up to the finished samples. The parser takes a
 * text and a mode: 0 splits the first line into fields, 1 looks for a hard nofile limit that
 * applies to every user. OpenFileNum puts together the count in use, file-max and that limit, and
 * reports the lower of the two maxima. The tree tests rewrite files under one temporary root
 * between calls, and each call sees the new content.
 */
#include "collect/collectors/open_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "collect/host_gauges.h"
#include "log/logger.h"
#include "testutil/temp_dir.h"

namespace k3::collect {
namespace {

using Fields = std::vector<std::string>;

std::string FixtureRoot(const std::string& name) {
  return std::string(K3_SOURCE_DIR) + "/tests/collect/collectors/fixtures/openfiles/" + name;
}

// For a gauge without labels. at() throws when the family or its metric is missing, so the test
// fails instead of reading past the end.
double PlainGauge(const GaugeFamily& f) {
  return f.registry()->Collect().at(0).metric.at(0).gauge.value;
}

TEST(GetSysOpenFileStatTest, LimitsFileTakesOnlyAHardLimitForEveryUser) {
  struct Case {
    const char* text;
    bool found;  // else LimitUnable
  };
  // Apart from the empty text, each rejected case differs from a matching line in one respect: a
  // comment sign, the user, the type, the item or words after the value.
  const Case cases[] = {
      {"#*               hard    nofile          65535\n", false},
      {"# *              hard    nofile          65535\n", false},
      {"root             hard    nofile          65535\n", false},
      {"@staff           hard    nofile          65535\n", false},
      {"*                soft    nofile          65535\n", false},
      {"*                -       nofile          65535\n", false},
      {"*                hard    nproc           65535\n", false},
      {"*                hard    nofile          65535   # trailing words\n", false},
      {"", false},
      {"\t*\thard\tnofile\t65535\r\n", true},
      {"*                hard    nofile          unlimited\n", true},  // fails later, as a number
  };
  for (const Case& c : cases) {
    // Adds the line under test to any failure message, since all cases fail at the same place in
    // the loop.
    SCOPED_TRACE(c.text);
    Result<Fields> r = parseSysOpenFileStat(c.text, 1);
    if (c.found) {
      ASSERT_TRUE(r.ok()) << r.error();
      // User, type, item and value, with the tabs and the carriage return of the last but one case
      // stripped.
      EXPECT_EQ(r->size(), 4u);
      EXPECT_EQ((*r)[0], "*");
    } else {
      EXPECT_TRUE(IsLimitUnable(r));
      EXPECT_EQ(r.error(), "/etc/security/limits.conf is commented, limit unable");
    }
  }
}

TEST(GetSysOpenFileStatTest, FirstLineModeAndBadModes) {
  Result<Fields> r = parseSysOpenFileStat("1000\t0\t65535\nsecond line\n", 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Fields{"1000", "0", "65535"}));
  // An empty text has no first line to split and gives the same error as an unknown mode.
  // OpenFileNum passes this text on in its log when file-nr is empty.
  EXPECT_EQ(parseSysOpenFileStat("", 0).error(), "bad mode");
  EXPECT_EQ(parseSysOpenFileStat("1 2 3\n", 2).error(), "bad mode");

  // A read failure comes back unchanged, in every mode, and is not LimitUnable.
  host::HostFs fs(FixtureRoot("host"));
  Result<Fields> missing = getSysOpenFileStat(fs, "/proc/sys/fs/file-nr", 0);
  EXPECT_EQ(missing.error(), "open /proc/sys/fs/file-nr: no such file or directory");
  Result<Fields> missing_limits = getSysOpenFileStat(fs, "/etc/security/nope.conf", 1);
  EXPECT_FALSE(missing_limits.ok());
  // The difference matters to OpenFileNum: with LimitUnable it goes on with file-max alone, while
  // a read failure ends the collection without a list.
  EXPECT_FALSE(IsLimitUnable(missing_limits));
  // The host's own limits file is all comments.
  EXPECT_TRUE(IsLimitUnable(getSysOpenFileStat(fs, "/etc/security/limits.conf", 1)));
}

TEST(OpenFileNumTest, HardLimitBelowFileMax) {
  HostGaugeSet g;
  CollectResult r = OpenFileNum(host::HostFs(FixtureRoot("hard")), g);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0]->metric(), "sys.host.open.file.used");
  EXPECT_EQ((*r)[0]->value(), 1000);
  EXPECT_EQ((*r)[1]->metric(), "sys.host.open.file.used.percent");
  EXPECT_EQ((*r)[1]->value(), 0);  // 1000 / 65535 = 0.015, a ratio, rounded to one decimal
  EXPECT_EQ((*r)[2]->metric(), "sys.host.open.file.max");
  // The maximum is the hard limit here, and it is also the divisor of the ratio above.
  EXPECT_EQ((*r)[2]->value(), 65535);
  // The gauges keep the unrounded ratio.
  EXPECT_DOUBLE_EQ(PlainGauge(g.open_file_used_percent), 1000.0 / 65535);
  EXPECT_EQ(PlainGauge(g.open_file_num_used), 1000);
  EXPECT_EQ(PlainGauge(g.open_file_num_max), 65535);
}

// Runs the collector on a tree that each test changes as it goes, and reads back what was logged.
class OpenFileNumTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log::TryInitLogger(logdir_.path().string(), "t_", ".log", 1, "DEBUG").ok());
    // The first number, 5000, is the count in use. No limits.conf is written here: each test
    // supplies its own, and its absence is the first failure tested.
    root_.Write("proc/sys/fs/file-nr", "5000\t0\t200000\n");
    root_.Write("proc/sys/fs/file-max", "200000\n");
  }
  std::string Log() {
    log::Flush();
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(logdir_.path())) {
      all += testing::ReadFile(e.path());
    }
    return all;
  }
  // Builds the file access anew but reuses gauges_, so the gauges carry over from one call to the
  // next within a test.
  CollectResult Collect() { return OpenFileNum(host::HostFs(root_.path().string()), gauges_); }

  HostGaugeSet gauges_;
  testing::TempDir logdir_;
  testing::TempDir root_;
};

TEST_F(OpenFileNumTreeTest, WithoutApplicableLimitFileMaxIsTheMax) {
  // A commented line is no applicable limit, so the maximum falls back to the 200000 of file-max.
  root_.Write("etc/security/limits.conf", "#* hard nofile 1024\n");
  CollectResult r = Collect();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[2]->value(), 200000);
  // 5000 / 200000 = 0.025, which rounds to 0.0 at one decimal.
  EXPECT_EQ((*r)[1]->value(), 0.0);  // 0.025
  // A hard limit above file-max does not raise it.
  root_.Write("etc/security/limits.conf", "* hard nofile 1048576\n");
  r = Collect();
  ASSERT_TRUE(r.has_value());
  // The lower of 1048576 and 200000.
  EXPECT_EQ((*r)[2]->value(), 200000);
  // A small limit: 5000 / 10000 -> 0.5.
  root_.Write("etc/security/limits.conf", "* hard nofile 10000\n");
  r = Collect();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[1]->value(), 0.5);
}

// The steps build on each other: files broken earlier stay broken and the log keeps growing. Each
// step therefore breaks something new and looks for a message that no earlier step could have
// written.
TEST_F(OpenFileNumTreeTest, FailuresLogTheirStepAndGiveNoList) {
  // No limits file at all: that is a read error, not LimitUnable.
  EXPECT_FALSE(Collect().has_value());
  EXPECT_NE(Log().find("[ERROR][funcs][OpenFileNum] read /etc/security/limits.conf failed, err: "
                       "open /etc/security/limits.conf: no such file or directory"),
            std::string::npos);

  root_.Write("etc/security/limits.conf", "*  hard  nofile  unlimited\n");
  EXPECT_FALSE(Collect().has_value());
  // "unlimited" passes the parser as a fourth field and fails only when it is turned into a
  // number. "local" in the message stands for limits.conf, "global" further down for file-max.
  EXPECT_NE(Log().find("[funcs][OpenFileNum] open file max local ParseFloat error: "),
            std::string::npos);

  root_.Write("proc/sys/fs/file-max", "lots\n");
  EXPECT_FALSE(Collect().has_value());
  // limits.conf still says "unlimited", yet the file-max error has to appear, so file-max is
  // converted before the limit.
  EXPECT_NE(Log().find("[funcs][OpenFileNum] open file max global ParseFloat error: "),
            std::string::npos);

  root_.Write("proc/sys/fs/file-nr", "");
  EXPECT_FALSE(Collect().has_value());
  EXPECT_NE(Log().find("[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: bad mode"),
            std::string::npos)
      << Log();
}

}  // namespace
}  // namespace k3::collect

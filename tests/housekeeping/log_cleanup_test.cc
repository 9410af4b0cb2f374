#include "housekeeping/log_cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testutil/log_capture.h"
#include "testutil/manual_clock.h"
#include "testutil/temp_dir.h"

namespace k3::housekeeping {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kNow = 1'700'000'000;

class LogCleanupTest : public ::testing::Test {
 protected:
  LogCleanupTest() : cfg_(std::make_shared<config::AgentConfig>()) {
    cfg_->log.logdir = dir_.path().string();
    cfg_->log.logprefix = "agent_";
    cfg_->log.logsuffix = ".log";
    cfg_->log.logsize = 50;
    cfg_->log.logtotalsize = 500;
    cfg_->SetLogRetention(604800);
  }

  // A file (or, with `is_dir`, a directory) last changed `age` seconds before the clock's now.
  void Make(const std::string& name, int64_t age = 0, bool is_dir = false) {
    const fs::path p = dir_.path() / name;
    if (is_dir) {
      fs::create_directory(p);
    } else {
      dir_.Write(name, "line\n");
    }
    struct timespec ts[2] = {{kNow - age, 0}, {kNow - age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void Pass() {
    LogCleaner cleaner(clock_, [this] { return cfg_; });
    cleaner.CleanOnce();
  }

  testing::LogCapture logs_;
  testing::TempDir dir_;
  testing::ManualClock clock_{kNow};
  std::shared_ptr<config::AgentConfig> cfg_;
};

TEST(RankLogFilesTest, OrdersByDateThenIndexWithUnparsedNamesFirst) {
  // Expected order, oldest first.
  const std::vector<std::string> ordered = {
      "agent_.log",              // no date
      "agent_20240305.log",      // date without an index
      "agent_202403051.log.1",   // another suffix
      "agent_x202403052.log",    // not the logger's form
      "agent_202403045.log",     // yesterday, index 5
      "agent_2024030410.log",    // yesterday, index 10: numerically above 5
      "agent_202403050.log",     // today, index 0: newer than any of yesterday's
      "agent_202403059.log",
      "agent_2024030510.log",
  };
  std::vector<std::string> shuffled = ordered;
  std::reverse(shuffled.begin(), shuffled.end());
  std::swap(shuffled[1], shuffled[5]);
  const auto ranks = RankLogFiles(shuffled, "agent_", ".log");
  ASSERT_EQ(ranks.size(), ordered.size());
  for (size_t i = 0; i < ordered.size(); ++i) {
    EXPECT_EQ(ranks.at(ordered[i]), static_cast<int64_t>(i)) << ordered[i];
  }
}

TEST_F(LogCleanupTest, AgeRuleUsesRetentionOfAtLeastAnHourAndWritesItBack) {
  cfg_->SetLogRetention(0);
  Make("agent_202403040.log", 3601);   // older than an hour: removed
  Make("agent_202403041.log", 3599);   // younger: kept (retention 0 would remove it)
  Make("agent_old", 90 * 86400, true);  // a directory with the prefix: never removed
  Make("other_202403040.log", 90 * 86400);  // another program's file: never touched
  Make("fatal.log", 90 * 86400);
  // Names with the prefix that the logger never writes belong to someone else sharing the
  // directory, and stay however old they are.
  Make("agent_helper.log", 90 * 86400);
  Make("agent_202403040.log.gz", 90 * 86400);
  Make("agent_20240304.log", 90 * 86400);
  Pass();
  EXPECT_EQ(cfg_->LogRetention(), 3600);
  EXPECT_EQ(Names(), (std::vector<std::string>{"agent_20240304.log", "agent_202403040.log.gz",
                                               "agent_202403041.log", "agent_helper.log",
                                               "agent_old", "fatal.log", "other_202403040.log"}));
  const std::string removed = (dir_.path() / "agent_202403040.log").string();
  EXPECT_NE(logs_.Text().find("[INFO][cron][CleanLog] remove log " + removed + " success\n"),
            std::string::npos)
      << logs_.Text();
}

TEST_F(LogCleanupTest, OldFileGoesWhateverItsRankAndLongerRetentionIsKept) {
  cfg_->SetLogRetention(86400);
  Make("agent_202403050.log", 86401);  // today's newest by name, but unchanged for a day
  Make("agent_202403049.log", 100);
  Pass();
  EXPECT_EQ(cfg_->LogRetention(), 86400);
  EXPECT_EQ(Names(), std::vector<std::string>{"agent_202403049.log"});
}

TEST_F(LogCleanupTest, BudgetKeepsTheNewestFilesAcrossDays) {
  // 500 / 50 allows 10 files: of 12 (ranks 0-11) only rank 0 is more than 10 below the newest.
  // Yesterday's indexes 5-10, then today's 0-5; the oldest is yesterday's index 5, which sorts
  // after yesterday's index 10 by name.
  std::vector<std::string> all;
  for (int i = 5; i <= 10; ++i) all.push_back("agent_20240304" + std::to_string(i) + ".log");
  for (int i = 0; i <= 5; ++i) all.push_back("agent_20240305" + std::to_string(i) + ".log");
  for (const auto& n : all) Make(n, 60);
  // Not the logger's: neither counted against the budget nor removed by it.
  Make("agent_notes.log", 60);
  Pass();
  std::vector<std::string> want(all.begin() + 1, all.end());
  want.push_back("agent_notes.log");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(), want);
}

TEST_F(LogCleanupTest, FileCountFromTotalAndFileSize) {
  struct Case {
    int64_t logsize, logtotalsize;
    size_t kept;  // newest files left of five
  } cases[] = {
      {10, 30, 4},   // N = 3
      {50, 0, 1},    // N = 0: only the newest stays
      {0, 100, 3},   // file size 50 MiB is assumed: N = 2
      {-1, 100, 3},
      {50, -100, 1},  // negative budget: N = 0, the newest still stays
      {50, 500, 5},   // within budget
  };
  for (const Case& c : cases) {
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove(e.path());
    for (int i = 0; i < 5; ++i) Make("agent_20240305" + std::to_string(i) + ".log", 10);
    cfg_->log.logsize = c.logsize;
    cfg_->log.logtotalsize = c.logtotalsize;
    Pass();
    std::vector<std::string> want;
    for (int i = 5 - static_cast<int>(c.kept); i < 5; ++i) {
      want.push_back("agent_20240305" + std::to_string(i) + ".log");
    }
    EXPECT_EQ(Names(), want) << c.logsize << " " << c.logtotalsize;
  }
}

TEST_F(LogCleanupTest, EmptyPrefixRemovesNothing) {
  cfg_->log.logprefix = "";
  cfg_->log.logtotalsize = 0;
  Make("agent_202403040.log", 90 * 86400);
  Make("hearth_202403040.log", 90 * 86400);
  Make("hearth_202403041.log");
  Pass();
  EXPECT_EQ(Names().size(), 3u);
}

TEST_F(LogCleanupTest, UnreadableDirectoryIsLogged) {
  cfg_->log.logdir = (dir_.path() / "missing").string();
  Pass();
  EXPECT_NE(logs_.Text().find("[ERROR][cron][CleanLog] read log dir failed: open " +
                              (dir_.path() / "missing").string() +
                              ": no such file or directory\n"),
            std::string::npos)
      << logs_.Text();
}

TEST_F(LogCleanupTest, FailedRemovalIsLoggedAndThePassGoesOn) {
  if (geteuid() == 0) GTEST_SKIP() << "root removes files from read-only directories";
  Make("agent_202403040.log", 90 * 86400);
  Make("agent_202403041.log", 90 * 86400);
  fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  Pass();
  fs::permissions(dir_.path(), fs::perms::owner_all);
  EXPECT_EQ(Names().size(), 2u);
  const std::string text = logs_.Text();
  for (const char* n : {"agent_202403040.log", "agent_202403041.log"}) {
    const std::string p = (dir_.path() / n).string();
    EXPECT_NE(text.find("[ERROR][cron][CleanLog] remove log " + p + " failed: remove " + p +
                        ": permission denied\n"),
              std::string::npos)
        << text;
  }
}

TEST_F(LogCleanupTest, PassesAtOnceThenEveryTenMinutesUntilStopped) {
  cfg_->log.logsize = 0;  // must not stop the passes
  Make("agent_202403040.log", 30 * 86400);
  TimerThread timer(clock_);
  LogCleaner cleaner(clock_, [this] { return cfg_; });
  cleaner.StartCleaning(timer);

  ASSERT_TRUE(clock_.WaitForSleeper(600s));
  EXPECT_TRUE(Names().empty());

  Make("agent_202403041.log", 30 * 86400);
  clock_.Advance(599s);
  EXPECT_EQ(Names().size(), 1u);  // the pause has not ended: no pass yet
  clock_.Advance(1s);
  ASSERT_TRUE(clock_.WaitForSleeper(600s));
  EXPECT_TRUE(Names().empty());

  cleaner.Stop();
}

}  // namespace
}  // namespace k3::housekeeping

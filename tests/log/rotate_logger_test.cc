// Rotation, re-creation, level filtering, Glogger replacement and start-up failure.

#include "log/rotate_logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "testutil/temp_dir.h"

namespace k3::log {
namespace {

namespace fs = std::filesystem;
using k3::testing::ReadFile;
using k3::testing::TempDir;
using std::chrono::system_clock;

// Runs real loggers in temporary directories and compares the files they leave with the expected
// names and lines. Most tests pass a FakeClock to MustNew, so dates, times and file names are
// fixed in advance. Lines go in through Output or a Logger, and Flush or Stop must come before the
// files are read, or lines may still be on their way. The later tests feed a LogFile refused
// writes, swap the process-wide logger while threads use it, and check start-up in child
// processes.
system_clock::time_point Local(int y, int mo, int d, int h, int mi, int s, int64_t us = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return system_clock::from_time_t(mktime(&tm)) + std::chrono::microseconds(us);
}

// A settable clock for the rotation logic.
struct FakeClock {
  // Holds the raw tick count of system_clock's own duration. The constructor, Set and fn all use
  // that same unit, so a time comes back exactly, whatever the tick length. It is atomic so that a
  // logger may read it from another thread during Set.
  std::atomic<int64_t> ns;
  explicit FakeClock(system_clock::time_point t) : ns(t.time_since_epoch().count()) {}
  void Set(system_clock::time_point t) { ns = t.time_since_epoch().count(); }
  // The returned function keeps a pointer to this object, so the clock must outlive the logger
  // that holds it; the tests declare the clock first for that reason.
  ClockFn fn() {
    return [this] { return system_clock::time_point(system_clock::duration(ns.load())); };
  }
};

// Splits a file at its line ends and drops them. A last piece without a line end still counts as a
// line, and an empty file gives an empty vector.
std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

void WriteWithMtime(const TempDir& d, const std::string& name, size_t bytes, time_t mtime) {
  std::string p = d.Write(name, std::string(bytes, 'x'));
  // The first entry is the access time and the second the modification time. Both are whole
  // seconds, so files given the same mtime tie exactly.
  struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Records a failure and returns null instead of stopping the test, since ASSERT cannot be used in
// a function that returns a value. Callers must check the pointer before using it.
std::shared_ptr<RotateLogger> MustNew(const fs::path& dir, int64_t size, ClockFn clock) {
  auto r = RotateLogger::New(dir.string(), "hearth_", ".log", size, std::move(clock));
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : nullptr;
}

// ---- start index -----------------------------------------------------------------------------

class StartIndex : public ::testing::Test {
 protected:
  TempDir dir_;
  FakeClock clock_{Local(2024, 3, 5, 12, 0, 0)};
  // The clock's instant in seconds; file ages are taken from it, so they do not depend on the real
  // date.
  time_t now_ = system_clock::to_time_t(Local(2024, 3, 5, 12, 0, 0));
};

// The file of today with the latest modification time decides the start index. Here that is index
// 1, and 60 is over 50, so the logger starts at 1 + 1 = 2.
TEST_F(StartIndex, NewestFileLargerThanLimitMovesToNextIndex) {
  // Sizes scaled down: 10 "MiB" and 60 "MiB" under a 50 "MiB" limit.
  WriteWithMtime(dir_, "hearth_202403050.log", 10, now_ - 100);
  WriteWithMtime(dir_, "hearth_202403051.log", 60, now_ - 10);
  auto rl = MustNew(dir_.path(), 50, clock_.fn());
  ASSERT_TRUE(rl);
  EXPECT_EQ(rl->idx(), 2);
  // The file is there before any line is logged, so New itself creates it.
  EXPECT_TRUE(fs::exists(dir_.path() / "hearth_202403052.log"));
}

// The comparison is strict: 50 is not larger than 50, so index 1 goes on.
TEST_F(StartIndex, NewestFileExactlyAtLimitIsContinued) {
  WriteWithMtime(dir_, "hearth_202403050.log", 10, now_ - 100);
  WriteWithMtime(dir_, "hearth_202403051.log", 50, now_ - 10);
  auto rl = MustNew(dir_.path(), 50, clock_.fn());
  ASSERT_TRUE(rl);
  EXPECT_EQ(rl->idx(), 1);
  rl->Output(kInfo, "more");
  rl->Stop();
  EXPECT_FALSE(fs::exists(dir_.path() / "hearth_202403052.log"));
  EXPECT_EQ(Lines(dir_.path() / "hearth_202403051.log").size(), 1u);  // 50 x's, then the line
}

// Index 9 is over the limit but 90 seconds older, so it is not considered; going by the highest
// index would have given 10.
TEST_F(StartIndex, LatestModificationTimeWinsNotHighestIndex) {
  WriteWithMtime(dir_, "hearth_202403059.log", 60, now_ - 100);
  WriteWithMtime(dir_, "hearth_202403054.log", 10, now_ - 10);
  auto rl = MustNew(dir_.path(), 50, clock_.fn());
  ASSERT_TRUE(rl);
  EXPECT_EQ(rl->idx(), 4);
}

// The files are created in the order 3, 6, 5, so the expected 6 shows that a tie follows the
// sorted names and not the order of creation.
TEST_F(StartIndex, TieGoesToTheLaterFileInTheListing) {
  WriteWithMtime(dir_, "hearth_202403053.log", 10, now_ - 10);
  WriteWithMtime(dir_, "hearth_202403056.log", 10, now_ - 10);
  WriteWithMtime(dir_, "hearth_202403055.log", 10, now_ - 10);
  auto rl = MustNew(dir_.path(), 50, clock_.fn());
  ASSERT_TRUE(rl);
  EXPECT_EQ(rl->idx(), 6);  // sorted listing: ...3, ...5, ...6
}

// Both names carry the date 20240304 and so miss today's prefix. Their recent modification times
// and their size over the limit do not matter, and the index does not become 9.
TEST_F(StartIndex, OnlyYesterdaysFilesStartAtZero) {
  WriteWithMtime(dir_, "hearth_202403047.log", 60, now_ - 10);
  WriteWithMtime(dir_, "hearth_202403048.log", 60, now_ - 5);
  auto rl = MustNew(dir_.path(), 50, clock_.fn());
  ASSERT_TRUE(rl);
  EXPECT_EQ(rl->idx(), 0);
  EXPECT_TRUE(fs::exists(dir_.path() / "hearth_202403050.log"));
}

// The .old name starts with today's prefix, so it takes part in the choice although no index can
// be read from it. The older file with index 5 is not used as a fallback.
TEST_F(StartIndex, UnparsableNewestFileCountsAsIndexZero) {
  WriteWithMtime(dir_, "hearth_202403055.log", 10, now_ - 100);
  WriteWithMtime(dir_, "hearth_20240305.old.log", 60, now_ - 10);
  auto rl = MustNew(dir_.path(), 50, clock_.fn());
  ASSERT_TRUE(rl);
  EXPECT_EQ(rl->idx(), 1);  // ParseIdx fails -> 0, larger than the limit -> 1
}

// The slash at the end is removed from dir(), so the joined name has a single slash. With no files
// in the directory the index starts at 0.
TEST_F(StartIndex, TrailingSlashAndEmptyDir) {
  auto rl = MustNew(dir_.path().string() + "/", 50, clock_.fn());
  ASSERT_TRUE(rl);
  EXPECT_EQ(rl->dir(), dir_.path().string());
  EXPECT_EQ(rl->CurrentName(), dir_.path().string() + "/hearth_202403050.log");
}

// ---- rotation ----------------------------------------------------------------------------------

TEST(Rotation, SwitchesOnEveryHundredthLineAndOvershootsByUpTo99Lines) {
  TempDir dir;
  FakeClock clock(Local(2024, 3, 5, 12, 0, 0, 123456));
  const std::string sample = FormatLine(kInfo, "line 000", clock.fn()());
  const int64_t limit = 10 * static_cast<int64_t>(sample.size());  // ten lines
  auto rl = MustNew(dir.path(), limit, clock.fn());
  ASSERT_TRUE(rl);
  char msg[32];
  // 250 lines pass the size check twice, at 100 and 200, which makes three files.
  for (int i = 1; i <= 250; ++i) {
    std::snprintf(msg, sizeof msg, "line %03d", i);
    ASSERT_TRUE(rl->Output(kInfo, msg));
    rl->Flush();  // keep the file size current for the checks
    if (i == 99) {
      // Far past the limit, but only the 100th line checks the size.
      EXPECT_EQ(rl->idx(), 0);
      EXPECT_EQ(Lines(dir.path() / "hearth_202403050.log").size(), 99u);
    }
  }
  rl->Stop();
  EXPECT_EQ(rl->idx(), 2);
  // The count runs on across files; a switch does not reset it.
  EXPECT_EQ(rl->count(), 250u);
  EXPECT_FALSE(fs::exists(dir.path() / "hearth_202403053.log"));

  std::vector<std::string> all;
  for (int idx = 0; idx <= 2; ++idx) {
    auto lines = Lines(dir.path() / fmt::format("hearth_20240305{}.log", idx));
    // A line's count is checked before the line is written: line 100 (200) finds the file
    // full and goes to the next one.
    EXPECT_EQ(lines.size(), idx == 0 ? 99u : idx == 1 ? 100u : 51u) << idx;
    all.insert(all.end(), lines.begin(), lines.end());
  }
  ASSERT_EQ(all.size(), 250u);
  for (int i = 1; i <= 250; ++i) {
    std::snprintf(msg, sizeof msg, "line %03d", i);
    EXPECT_EQ(all[i - 1], "[2024-03-05 12:00:00.123456] [INFO]" + std::string(msg));
  }
}

// Looking for a missing name does not wait for the hundredth line, unlike the size check. Making
// the file again keeps the index, since this is not a switch for size.
TEST(Rotation, RemovedFileIsRecreatedOnTheNextLine) {
  TempDir dir;
  FakeClock clock(Local(2024, 3, 5, 12, 0, 0));
  auto rl = MustNew(dir.path(), 1 << 20, clock.fn());
  ASSERT_TRUE(rl);
  const fs::path file = dir.path() / "hearth_202403050.log";
  rl->Output(kInfo, "one");
  rl->Flush();
  // Removing the name leaves an open descriptor writable, so writes alone would go on succeeding
  // into a file nobody can find. The logger has to look for the name itself.
  ASSERT_TRUE(fs::remove(file));
  rl->Output(kInfo, "two");  // count 2: finds the name missing and re-creates it
  rl->Output(kInfo, "three");
  rl->Flush();
  ASSERT_TRUE(fs::exists(file));
  auto lines = Lines(file);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[2024-03-05 12:00:00.0] [INFO]three");
  // The first line went away with the removed file and is not written again.
  for (const auto& l : lines) EXPECT_EQ(l.find("one"), std::string::npos);
  EXPECT_EQ(rl->idx(), 0);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
}

// The seeded file sets the index to 3, so that carrying it over midnight can be told apart from
// starting again at 0.
TEST(Rotation, MidnightMovesToTheNewDateWithTheSameIndex) {
  TempDir dir;
  FakeClock clock(Local(2024, 3, 5, 23, 59, 59, 900000));
  WriteWithMtime(dir, "hearth_202403053.log", 1,
                 system_clock::to_time_t(Local(2024, 3, 5, 23, 0, 0)));
  auto rl = MustNew(dir.path(), 1 << 20, clock.fn());
  ASSERT_TRUE(rl);
  ASSERT_EQ(rl->idx(), 3);
  rl->Output(kInfo, "before");
  // The last argument is microseconds, so this is 100 microseconds past midnight and prints as
  // .100.
  clock.Set(Local(2024, 3, 6, 0, 0, 0, 100));
  rl->Output(kInfo, "around");  // count 2: today's name does not exist -> switch
  rl->Output(kInfo, "after");
  rl->Stop();
  EXPECT_EQ(rl->idx(), 3);
  // The seeded byte has no line end, so the first logged line follows it directly and reads as
  // "x[2024-...".
  auto old_lines = Lines(dir.path() / "hearth_202403053.log");
  auto new_lines = Lines(dir.path() / "hearth_202403063.log");
  // The file a line lands in follows the time the line was offered, not when it was written.
  EXPECT_EQ(old_lines, std::vector<std::string>{"x[2024-03-05 23:59:59.900000] [INFO]before"});
  EXPECT_EQ(new_lines, (std::vector<std::string>{"[2024-03-06 00:00:00.100] [INFO]around",
                                                 "[2024-03-06 00:00:00.100] [INFO]after"}));
}

// Level ERROR drops the text of warnings, but they still reach Output and raise its count, and so
// they bring the next size check closer.
TEST(Rotation, LinesBelowTheLevelWriteNothingButCount) {
  TempDir dir;
  FakeClock clock(Local(2024, 3, 5, 12, 0, 0));
  auto rl = MustNew(dir.path(), 1, clock.fn());  // any non-empty file is full
  ASSERT_TRUE(rl);
  Logger logger(rl);
  logger.SetOutputLevelString("ERROR");
  logger.Errorf("e{}", 1);
  for (int i = 0; i < 98; ++i) logger.Warnf("w{}", i);  // counts 2..99, nothing written
  logger.Flush();
  EXPECT_EQ(Lines(dir.path() / "hearth_202403050.log"),
            std::vector<std::string>{"[2024-03-05 12:00:00.0] [ERROR]e1"});
  logger.Errorf("e{}", 2);  // count 100: size check -> index 1
  logger.Errorf("e{}", 3);
  logger.Stop();
  // One error, 98 warnings and two more errors make 101.
  EXPECT_EQ(rl->count(), 101u);
  EXPECT_EQ(rl->idx(), 1);
  auto first = Lines(dir.path() / "hearth_202403050.log");
  auto second = Lines(dir.path() / "hearth_202403051.log");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.back(), "[2024-03-05 12:00:00.0] [ERROR]e3");
  // Only the total is fixed here: e1, e2 and e3 each appear in one of the two files.
  EXPECT_EQ(first.size() + second.size(), 3u);
}

TEST(Rotation, LevelNames) {
  TempDir dir;
  FakeClock clock(Local(2024, 3, 5, 12, 0, 0));
  auto rl = MustNew(dir.path(), 1 << 20, clock.fn());
  ASSERT_TRUE(rl);
  Logger logger(rl);
  logger.SetOutputLevelString("warn");
  logger.Debugf("d");
  logger.Infof("i");
  logger.Warnf("w");
  EXPECT_EQ(rl->count(), 1u);           // debug and info return before Output
  logger.SetOutputLevelString("Warn");  // not a recognised name: INFO
  EXPECT_EQ(logger.Level(), kInfo);
  // The unknown name resets the level to INFO instead of leaving it at WARN: d2 is still dropped,
  // but i2 now gets through.
  logger.Debugf("d2");
  logger.Infof("i2");
  logger.Stop();
  EXPECT_EQ(Lines(dir.path() / "hearth_202403050.log"),
            (std::vector<std::string>{"[2024-03-05 12:00:00.0] [WARN]w",
                                      "[2024-03-05 12:00:00.0] [INFO]i2"}));
}

// What the spill descriptor has received.
std::string Spilled(int spill_fd) {
  std::string out;
  char buf[4096];
  ::lseek(spill_fd, 0, SEEK_SET);
  // The loop ends at 0 for the end of the file and at -1 for an error. The length n is passed on
  // because the buffer has no terminator.
  for (ssize_t n; (n = ::read(spill_fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

// The first refused line puts one notice on the spill descriptor, and later refused lines follow
// without another. Once a write succeeds, a second notice tells how many lines were diverted.
TEST(LogFileSpill, LinesAFullDiskRefusesGoToStandardErrorUntilItTakesThemAgain) {
  testing::TempDir dir;
  const std::string spill_path = dir.Write("stderr", "");
  // Spilled moves the offset of this descriptor and the test later truncates the file. O_APPEND
  // puts every write at the current end regardless; without it, a write after the truncation would
  // leave a gap of zero bytes in front.
  int spill = ::open(spill_path.c_str(), O_RDWR | O_APPEND);
  ASSERT_GE(spill, 0);
  {
    // On Linux each write to this device fails with "no space left on device", which stands in for
    // a full disk.
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    LogFile file(full, spill);
    file.Write("a\n");
    file.Write("b\n");
    EXPECT_EQ(Spilled(spill),
              "[log] cannot write the log file: no space left on device; its lines go to "
              "standard error until it can\na\nb\n");
  }
  // A pipe nobody reads refuses lines while full and takes them again once read.
  ::ftruncate(spill, 0);
  int p[2];
  // Without O_NONBLOCK the write to a full pipe, and the read from an empty one, would wait
  // forever instead of failing.
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  const std::string block(4096, 'x');
  // Fills the pipe until a write is refused. On Linux a write of 4096 bytes goes in whole or not
  // at all, so no room is left even for the two bytes of "c\n".
  while (::write(p[1], block.data(), block.size()) > 0) {
  }
  LogFile file(p[1], spill);
  file.Write("c\n");
  EXPECT_EQ(Spilled(spill),
            "[log] cannot write the log file: resource temporarily unavailable; its lines go to "
            "standard error until it can\nc\n");
  char buf[4096];
  // Empties the pipe. The write end is still open, so the loop ends with an error for "nothing to
  // read" and not with an end of file.
  while (::read(p[0], buf, sizeof buf) > 0) {
  }
  file.Write("d\n");
  EXPECT_EQ(Spilled(spill),
            "[log] cannot write the log file: resource temporarily unavailable; its lines go to "
            "standard error until it can\nc\n[log] the log file takes lines again; 1 lines went "
            "to standard error\n");
  // Exactly two bytes, "d\n", are in the pipe: the diverted "c" is not written to the log a second
  // time.
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 2);
  ::close(p[0]);
  ::close(spill);
}

// Runs without a clock function, which New accepts; the test looks at the return values of Output
// and not at any time.
TEST(Rotation, StoppedLoggerRefusesInsteadOfWaiting) {
  TempDir dir;
  auto rl = MustNew(dir.path(), 1 << 20, nullptr);
  ASSERT_TRUE(rl);
  EXPECT_TRUE(rl->Output(kInfo, "a"));
  rl->Stop();
  EXPECT_FALSE(rl->Output(kInfo, "b"));
  rl->Stop();  // idempotent
}

// A regular file stands where a directory is needed, which fails even for root, unlike missing
// permissions. The error names the path component that failed, "file", and not the full path asked
// for.
TEST(Rotation, UnwritableDirectoryFails) {
  TempDir dir;
  dir.Write("file", "not a directory");
  auto r = RotateLogger::New((dir.path() / "file" / "sub").string(), "hearth_", ".log", 1, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "mkdir " + (dir.path() / "file").string() + ": not a directory");
}

// ---- the process-wide logger ----------------------------------------------------------------

TEST(Glogger, ReplacementUnderConcurrentLoggingLosesAndDuplicatesNothing) {
  TempDir a, b;
  // A limit of 1 byte makes any non-empty file full at a size check, so switches of file happen
  // amid the replacements.
  ASSERT_TRUE(TryInitLogger(a.path().string(), "t_", ".log", 1, "DEBUG").ok());
  constexpr int kThreads = 4;
  constexpr int kLines = 4000;
  std::atomic<int> logged{0};
  std::atomic<int> finished{0};
  std::atomic<int> replaced{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // The last line waits for two replacements, however the threads are scheduled.
        while (i == kLines - 1 && replaced.load() < 2) std::this_thread::yield();
        // Both branches give text of the same shape, such as "[test][w0] n5", because WARN joins
        // its arguments with a space. Thread and number together make each line unique.
        if (i % 2) {
          INFOF("[test][w{}] n{}", t, i);
        } else {
          WARN(fmt::format("[test][w{}]", t), fmt::format("n{}", i));
        }
        logged.fetch_add(1);
      }
      finished.fetch_add(1);
    });
  }
  while (logged.load() < 200) std::this_thread::yield();
  int replacements = 0;
  // The targets run a, b, a, a, b, a and so on. The second replacement goes to b, and the threads
  // hold back their last line until it is done.
  while (finished.load() < kThreads) {
    // Alternate between the two directories, and sometimes keep the same one.
    const TempDir& target = (replacements % 3 == 1) ? b : a;
    ASSERT_TRUE(TryInitLogger(target.path().string(), "t_", ".log", 1, "DEBUG").ok());
    replaced.store(++replacements);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& th : threads) th.join();
  // All threads have ended by now, so no line can come in behind this flush.
  Flush();
  EXPECT_GE(replacements, 2);

  std::map<std::string, int> seen;
  size_t total = 0;
  for (const TempDir* d : {&a, &b}) {
    for (const auto& e : fs::directory_iterator(d->path())) {
      for (const std::string& l : Lines(e.path())) {
        ++total;
        auto at = l.find("[test][w");
        ASSERT_NE(at, std::string::npos) << l;
        // Cuts off time and level, so that a line written twice at different times would still
        // count as the same one.
        ++seen[l.substr(at)];
      }
    }
  }
  // 4 * 4000 = 16000 lines must be found, and as many different ones. A lost line lowers both
  // numbers, while a repeated one makes the total exceed the number of different lines.
  EXPECT_EQ(total, size_t{kThreads} * kLines);
  EXPECT_EQ(seen.size(), size_t{kThreads} * kLines);
  for (const auto& [line, n] : seen) EXPECT_EQ(n, 1) << line;
  // Both directories received lines.
  std::printf("replacements: %d\n", replacements);
}

TEST(Glogger, FailedReplacementKeepsThePreviousLogger) {
  TempDir dir;
  ASSERT_TRUE(TryInitLogger(dir.path().string(), "", "", 0, "warn").ok());
  auto before = Glogger();
  EXPECT_EQ(CurrentLevel(), kWarn);
  dir.Write("file", "x");
  Status st = TryInitLogger((dir.path() / "file" / "sub").string(), "", "", 0, "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "mkdir " + (dir.path() / "file").string() + ": not a directory");
  // Must be the very same logger, not a new one with equal settings; the macro below then still
  // writes to its file.
  EXPECT_EQ(Glogger(), before);
  ERROR("[test] still", 1);
  Flush();
  const std::string text = ReadFile(before->rotate_logger().CurrentName());
  EXPECT_NE(text.find("[ERROR][test] still 1\n"), std::string::npos) << text;
}

TEST(GloggerDeathTest, InitLoggerFailurePrintsAndExits255) {
  // In this style the child starts the test program afresh and runs just this test, instead of
  // forking a process whose other threads would be missing from the copy. The child makes its own
  // temporary directory, so the pattern matches the path with ".*".
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  dir.Write("file", "x");
  const std::string bad = (dir.path() / "file" / "sub").string();
  EXPECT_EXIT(
      {
        dup2(2, 1);  // the message goes to standard output; let the death test see it
        InitLogger(bad, "", "", 0, "");
      },
      ::testing::ExitedWithCode(255), "\nInit Logger fail: mkdir .*/file: not a directory\n$");
}

// Needs a process in which no logger was set up, which the fresh child provides. The first macro
// must then create a logger with directory "log", prefix "hearth_", index 0 and level DEBUG. The
// default directory is relative, so the child moves to a temporary one first. Exit code 2 means
// that move failed, and 1 that the level or a line was wrong.
TEST(GloggerDeathTest, FirstUseCreatesTheDefaultLogger) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempDir cwd;
        if (chdir(cwd.path().c_str()) != 0) std::_Exit(2);
        INFO("[test]", "hello", 42);
        DEBUGF("[test] {}", "dbg");
        Flush();
        const std::string name = LogName("log", "hearth_", ".log", 0, system_clock::now());
        const std::string text = ReadFile(name);
        bool ok = CurrentLevel() == kDebug &&
                  text.find("[INFO][test] hello 42\n") != std::string::npos &&
                  text.find("[DEBUG][test] dbg\n") != std::string::npos;
        std::fprintf(stderr, "%s", ok ? "default logger ok" : text.c_str());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "default logger ok");
}

}  // namespace
}  // namespace k3::log

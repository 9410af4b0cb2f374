#include "collect/klog/file_follower.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testutil/temp_dir.h"

namespace k3::collect {
namespace {

using Line = std::pair<std::string, int64_t>;
using Lines = std::vector<Line>;

void Append(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the text has reached the file
  // before the next step of a test.
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

void Replace(const std::string& path, const std::string& text) {
  // An existing file is emptied in place and keeps its identity; a missing one is created.
  std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
}

// A follower running on its own thread, collecting what it delivers.
class Followed {
 public:
  // `before` runs on the follower's task with each line before it is collected.
  explicit Followed(std::string path, std::function<void(std::string_view)> before = nullptr)
      : follower_(std::move(path)), before_(std::move(before)) {
    thread_ = std::thread([this] {
      status_ = follower_.Run([this](std::string_view line, int64_t n) {
        if (before_) before_(line);
        std::lock_guard lock(mu_);
        lines_.emplace_back(std::string(line), n);
        cv_.notify_all();
      });
    });
  }
  ~Followed() {
    follower_.Stop();
    thread_.join();
  }

  // Every line so far, once there are at least `count` (or after 10 s).
  Lines WaitLines(size_t count) {
    std::unique_lock lock(mu_);
    // A timeout is not reported here; the caller's comparison then fails and shows the lines that
    // did arrive.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return lines_.size() >= count; });
    return lines_;
  }

 private:
  FileFollower follower_;
  const std::function<void(std::string_view)> before_;
  std::thread thread_;
  Status status_;
  std::mutex mu_;
  std::condition_variable cv_;
  Lines lines_;  // guarded by mu_
};

TEST(FileFollowerTest, DeliversCompleteLinesNumberedFromOne) {
  testing::TempDir dir;
  const std::string path = dir.Write("app.log", "one\ntwo\r\nthr");
  Followed f(path);
  EXPECT_EQ(f.WaitLines(2), (Lines{{"one", 1}, {"two", 2}}));
  // The unfinished line is completed by what is appended later.
  Append(path, "ee\nfour\n");
  EXPECT_EQ(f.WaitLines(4), (Lines{{"one", 1}, {"two", 2}, {"three", 3}, {"four", 4}}));
}

TEST(FileFollowerTest, TruncationStartsAgainAtLineOne) {
  testing::TempDir dir;
  const std::string path = dir.Write("app.log", "first line\nsecond line\n");
  Followed f(path);
  ASSERT_EQ(f.WaitLines(2).size(), 2u);
  // 4 bytes replace the 23 already read, so the file is now shorter than the reading position.
  Replace(path, "new\n");
  EXPECT_EQ(f.WaitLines(3).back(), (Line{"new", 1}));
}

// A copy-and-truncate while the follower is busy with a line: the file has grown past the old
// read position again when the follower looks, and what was appended before the truncation is
// only in the copy.
TEST(FileFollowerTest, CopyAndTruncateSeenLateStillGivesEveryLine) {
  testing::TempDir dir;
  const std::string path = dir.Write("app.log", "a\n");
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Followed f(path, [&](std::string_view line) {
    if (line != "a") return;
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();
  Append(path, "b\n");
  std::filesystem::copy_file(path, path + ".1");
  Replace(path, "c is longer\nd\n");
  release.set_value();
  EXPECT_EQ(f.WaitLines(4), (Lines{{"a", 1}, {"b", 2}, {"c is longer", 1}, {"d", 2}}));
}

// A writer that goes on writing to the moved file until it reopens the name (a syslog daemon
// before its reload): those lines count, before the new file's.
TEST(FileFollowerTest, MovedFileIsReadUntilTheNewOneIsWritten) {
  testing::TempDir dir;
  const std::string path = dir.Write("app.log", "a\n");
  Followed f(path);
  ASSERT_EQ(f.WaitLines(1).size(), 1u);
  std::filesystem::rename(path, path + ".1");
  Replace(path, "");
  Append(path + ".1", "b\n");
  EXPECT_EQ(f.WaitLines(2), (Lines{{"a", 1}, {"b", 2}}));
  Append(path, "c\n");
  EXPECT_EQ(f.WaitLines(3), (Lines{{"a", 1}, {"b", 2}, {"c", 1}}));
}

TEST(FileFollowerTest, FollowsTheNameAcrossMoveAndRemoval) {
  testing::TempDir dir;
  const std::string path = dir.Write("app.log", "a\n");
  Followed f(path);
  ASSERT_EQ(f.WaitLines(1).size(), 1u);

  // Moved away: what reached the old file first is still read, then the new file from line 1.
  Append(path, "b\n");
  std::filesystem::rename(path, path + ".1");
  Replace(path, "c\n");
  EXPECT_EQ(f.WaitLines(3), (Lines{{"a", 1}, {"b", 2}, {"c", 1}}));

  // Removed, then created again.
  std::filesystem::remove(path);
  Replace(path, "d\ne\n");
  EXPECT_EQ(f.WaitLines(5), (Lines{{"a", 1}, {"b", 2}, {"c", 1}, {"d", 1}, {"e", 2}}));
}

TEST(FileFollowerTest, WaitsForAFileThatDoesNotExistYet) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "later.log").string();
  Followed f(path);
  Replace(path, "hello\n");
  EXPECT_EQ(f.WaitLines(1), (Lines{{"hello", 1}}));
}

TEST(FileFollowerTest, LongLinesAreCutAndKeepTheCount) {
  testing::TempDir dir;
  const std::string path = dir.Write("app.log", std::string(200 * 1024, 'x') + "\nnext\n");
  Followed f(path);
  Lines got = f.WaitLines(2);
  ASSERT_EQ(got.size(), 2u);
  // The rest of the 200 KiB line is dropped, not delivered as a second line, so "next" is still
  // number 2.
  EXPECT_EQ(got[0].first, std::string(FileFollower::kMaxLineBytes, 'x'));
  EXPECT_EQ(got[1], (Line{"next", 2}));

  // A long line arriving in pieces is cut the same way.
  Append(path, std::string(40 * 1024, 'y'));
  Append(path, std::string(40 * 1024, 'y'));
  Append(path, "\ntail\n");
  got = f.WaitLines(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].first, std::string(FileFollower::kMaxLineBytes, 'y'));
  EXPECT_EQ(got[3], (Line{"tail", 4}));
}

TEST(FileFollowerTest, SetupErrorsAndStopBeforeRun) {
  FileFollower missing_dir("/nonexistent-k3-dir/app.log");
  Status st = missing_dir.Run([](std::string_view, int64_t) {});
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.error().find("/nonexistent-k3-dir"), std::string::npos) << st.error();

  testing::TempDir dir;
  FileFollower stopped(dir.Write("app.log", "never read\n"));
  // A stop made before Run is remembered: Run returns success without reading the line present.
  stopped.Stop();
  int delivered = 0;
  EXPECT_TRUE(stopped.Run([&](std::string_view, int64_t) { ++delivered; }).ok());
  EXPECT_EQ(delivered, 0);
}

}  // namespace
}  // namespace k3::collect

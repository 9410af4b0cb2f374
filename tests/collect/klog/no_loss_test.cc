// The kernel-log watch loses no match: not across rotations by rename or by copy-and-truncate,
// not across a stop and a restart (with rotations while it was down), and a match read but not
// yet collected at a stop is reported after the restart, once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collect/klog/watch_rig.h"

namespace k3::collect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void Append(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// `count` kernel lines matching kRigFs, numbered from `first` so that no two are alike.
std::string Lines(int first, int count, bool rfc3339 = false) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    out += rfc3339 ? "2027-01-05T04:09:41.564436+00:00 vm kernel: [ 9012.123456] EXT4-fs error "
                   : "Mar 10 12:00:01 vm kernel: [9012.123456] EXT4-fs error ";
    out += std::to_string(i) + "\n";
  }
  return out;
}

enum class Rotation { kRename, kCopyTruncate };

// Rotates `path` as logrotate does with "create" or with "copytruncate".
void Rotate(const fs::path& path, Rotation how) {
  const fs::path rotated = path.string() + ".1";
  if (how == Rotation::kRename) {
    fs::rename(path, rotated);
    Append(path, "");
  } else {
    // Copied beside and renamed into place, so a reader of the previous ".1" is not disturbed.
    const fs::path tmp = path.string() + ".copy";
    fs::copy_file(path, tmp, fs::copy_options::overwrite_existing);
    fs::rename(tmp, rotated);
    fs::resize_file(path, 0);
  }
}

// A log file beside the rig's log directory.
class NoLossTest : public WatchRig {
 protected:
  NoLossTest() { cfg_->collector.klogsource = "file"; }

  // Starts a watch and waits until it has chosen where to resume.
  void StartWatch() {
    auto starts = [&] {
      return Count("[sys][CollectKernelLog] Tail file, firstopen or reopen, ") +
             Count("[sys][CollectKernelLog] Tail file, firstopen, found");
    };
    const size_t before = starts();
    StartWatchOn(messages_.string(), "/", [&] { return starts() > before; });
  }

  const fs::path messages_ = dir_.path() / "messages";
};

TEST_F(NoLossTest, BurstAsTheFirstWriteAfterARotationOfAQuietLog) {
  for (const Rotation how : {Rotation::kRename, Rotation::kCopyTruncate}) {
    SCOPED_TRACE(how == Rotation::kRename ? "rename" : "copytruncate");
    fs::remove(messages_);
    fs::remove(logdir_ / "kernel.record");
    Append(messages_, Lines(0, 3));
    StartWatch();  // the present lines are passed over
    Rotate(messages_, how);
    Append(messages_, Lines(100, 20));  // one write, longer than what the file held
    EXPECT_EQ(CollectAfter(20), 20);
    StopWatch();
  }
}

TEST_F(NoLossTest, MatchesNotCollectedAtAStopAreReportedAfterTheRestartOnce) {
  Append(messages_, "");
  StartWatch();
  Append(messages_, Lines(0, 10));
  ASSERT_TRUE(WaitFor([&] { return watch_->Alarms().Items().size() == 10; }));
  watch_->StopForExit();
  EXPECT_EQ(Ones(watch_->KernelLog()), 0);  // stopping: nothing taken
  StopWatch();

  Append(messages_, Lines(10, 5));  // written while stopped
  StartWatch();
  EXPECT_EQ(CollectAfter(15), 15);
  EXPECT_EQ(Ones(watch_->KernelLog()), 0);
  StopWatch();

  StartWatch();
  EXPECT_EQ(Ones(watch_->KernelLog()), 0);  // collected once: not again after a restart
  Append(messages_, Lines(15, 1));
  EXPECT_EQ(CollectAfter(1), 1);
}

TEST_F(NoLossTest, RotatedWhileStoppedTheRestOfTheRotatedFileIsReadFirst) {
  size_t round = 0;
  for (const Rotation how : {Rotation::kRename, Rotation::kCopyTruncate}) {
    SCOPED_TRACE(how == Rotation::kRename ? "rename" : "copytruncate");
    ++round;
    fs::remove(messages_);
    fs::remove(logdir_ / "kernel.record");
    Append(messages_, "");
    StartWatch();
    Append(messages_, Lines(0, 5));
    EXPECT_EQ(CollectAfter(5), 5);
    StopWatch();

    Append(messages_, Lines(5, 10));
    Rotate(messages_, how);
    Append(messages_, Lines(15, 10));
    StartWatch();
    EXPECT_EQ(CollectAfter(20), 20);
    EXPECT_EQ(Count("in " + messages_.string() + ".1 at line 5: reading on from there"), round)
        << log_.Text();
    StopWatch();
  }
}

TEST_F(NoLossTest, RecordInNeitherFileSkipsThePresentLinesAndSaysHowMany) {
  Append(messages_, "");
  StartWatch();
  Append(messages_, Lines(0, 2));
  EXPECT_EQ(CollectAfter(2), 2);
  StopWatch();
  // Two rotations while stopped: the recorded line is gone from both files.
  Rotate(messages_, Rotation::kRename);
  Append(messages_, Lines(2, 3));
  Rotate(messages_, Rotation::kRename);
  Append(messages_, Lines(5, 4));
  StartWatch();
  EXPECT_EQ(Count("the 4 lines now in " + messages_.string() + " are passed over"), 1u)
      << log_.Text();
  Append(messages_, Lines(9, 1));
  EXPECT_EQ(CollectAfter(1), 1);
}

TEST_F(NoLossTest, RecordsOfOtherFormsAndRepeatedLines) {
  // RFC 3339 lines, two of them alike: the record's line number tells which one was handled.
  const std::string same = "2027-01-05T04:09:41Z vm kernel: EXT4-fs error same\n";
  Append(messages_, same + Lines(0, 1, true) + same + Lines(1, 2, true));
  const std::string with_number =
      std::string(kKlogPositionHeader) + "\nline " + same.substr(0, same.size() - 1) +
      "\nnumber 3\n";
  struct Case {
    const char* name;
    std::string record;
    int matches;  // read after the restart
  };
  const Case cases[] = {
      {"line and number", with_number, 2},
      // The older form, the bare line: resumed behind its first occurrence.
      {"older form", same.substr(0, same.size() - 1), 4},
      // Not a line of the file, nor of any: the present lines are passed over.
      {"garbage", "\x01\x02 not a record \xff", 0},
      // A record of the kernel log device: no line of this file.
      {"device record", std::string(kKlogPositionHeader) + "\nboot 1234\nseq 77\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(logdir_ / "kernel.record", std::ios::trunc | std::ios::binary) << c.record;
    StartWatch();
    Append(messages_, Lines(50, 1, true));  // one more, so each case ends on a known match
    EXPECT_EQ(CollectAfter(c.matches + 1), c.matches + 1);
    StopWatch();
    // Put the file back as it was.
    fs::remove(messages_);
    Append(messages_, same + Lines(0, 1, true) + same + Lines(1, 2, true));
  }
}

// Rotations every 100 ms while lines are written, by rename and by copy-and-truncate in turn.
// A watch follows a name, so it can be one rotation behind (the file it still reads was moved
// away or copied to <file>.1) but not two: a file that was rotated away twice before it was
// opened is out of its sight. So each rotation first waits until the watch has read what was
// written up to a moment before it; the lines written meanwhile keep it one rotation behind, and
// a slow machine makes the test slower, not the watch two rotations behind.
TEST_F(NoLossTest, RotationEvery100msWhileLinesAreWritten) {
  Append(messages_, "");
  StartWatch();
  constexpr int kLines = 600;
  std::mutex file_mu;  // the writer and the rotator take turns, as a syslog daemon and logrotate
  std::atomic<int> written{0};
  std::atomic<bool> done{false};
  std::thread rotator([&] {
    for (int i = 0; !done.load(); ++i) {
      std::this_thread::sleep_for(100ms);
      const auto read_up_to = static_cast<size_t>(written.load());
      EXPECT_TRUE(WaitFor([&] { return watch_->Alarms().Items().size() >= read_up_to; }));
      std::lock_guard lock(file_mu);
      Rotate(messages_, i % 2 == 0 ? Rotation::kRename : Rotation::kCopyTruncate);
    }
  });
  for (int i = 0; i < kLines; ++i) {
    {
      std::lock_guard lock(file_mu);
      Append(messages_, Lines(i, 1));
      written.store(i + 1);
    }
    std::this_thread::sleep_for(1ms);
  }
  done.store(true);
  rotator.join();
  EXPECT_EQ(CollectAfter(kLines), kLines);
}

}  // namespace
}  // namespace k3::collect

// The kernel's log device as the watch's source: its record format, resuming by boot id and
// sequence number, overwritten records, a device that cannot be opened; on fixture trees and,
// as root, on the real device.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "collect/klog/kmsg_reader.h"
#include "collect/klog/watch_rig.h"
#include "testutil/log_capture.h"

namespace k3::collect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(KmsgRecordTest, HeaderFieldsAndMessage) {
  struct Case {
    const char* text;
    bool ok;
    int facility, level;
    int64_t seq;
    const char* message;
  };
  const Case cases[] = {
      {"6,1234,5678901,-;EXT4-fs error (device vda1)\n SUBSYSTEM=block\n DEVICE=b254:1\n", true,
       0, 6, 1234, "EXT4-fs error (device vda1)"},
      // Written through the device by a program: the user facility; fields after the flags.
      {"11,7,99,-,caller=T42;Out of memory: Killed process 5", true, 1, 3, 7,
       "Out of memory: Killed process 5"},
      {"3,8,1,c;a;b", true, 0, 3, 8, "a;b"},  // only the first ";" ends the header
      {"6,1,2,-;", true, 0, 6, 1, ""},
      {"no header at all", false, 0, 0, 0, nullptr},
      {"6,x,2,-;text", false, 0, 0, 0, nullptr},
      {"6,1;text", false, 0, 0, 0, nullptr},
      {"-6,1,2,-;text", false, 0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<KmsgRecord> r = ParseKmsgRecord(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!r) continue;
    EXPECT_EQ(r->facility, c.facility);
    EXPECT_EQ(r->level, c.level);
    EXPECT_EQ(r->seq, c.seq);
    EXPECT_EQ(r->message, c.message);
  }
}

std::string Record(int64_t seq, const std::string& text) {
  return "3," + std::to_string(seq) + ",1000,-;" + text + "\n SUBSYSTEM=test\n";
}

// A root with a fixture device (a regular file of records) and a boot id.
class KmsgWatchTest : public WatchRig {
 protected:
  KmsgWatchTest() {
    fs::create_directories(root_ / "dev");
    SetBoot("boot-one");
    cfg_->collector.klogsource = "auto";  // and no file: the device is read
  }

  void SetBoot(const std::string& id) {
    fs::create_directories(root_ / "proc/sys/kernel/random");
    std::ofstream(root_ / "proc/sys/kernel/random/boot_id", std::ios::trunc) << id << "\n";
  }
  void AddRecords(const std::string& text) {
    std::ofstream(root_ / "dev/kmsg", std::ios::app | std::ios::binary) << text;
  }
  void StartWatch(const std::string& wait_for = "[sys][CollectKernelLog] reading the kernel log") {
    const size_t before = Count(wait_for);
    StartWatchOn((dir_.path() / "no-such-messages").string(), root_.string(),
                 [&] { return Count(wait_for) > before; });
  }

  const fs::path root_ = dir_.path() / "root";
};

TEST_F(KmsgWatchTest, FirstStartSkipsPresentRecordsRestartResumesRebootReadsAll) {
  AddRecords(Record(1, "EXT4-fs error before the first start"));
  StartWatch();
  EXPECT_NE(log_.Text().find("reading the kernel log " + (root_ / "dev/kmsg").string() +
                             ": records from now on"),
            std::string::npos);
  AddRecords(Record(2, "EXT4-fs error one") + Record(3, "nothing"));
  EXPECT_EQ(CollectAfter(1), 1);
  EXPECT_EQ(watch_->State().source, "kmsg");
  EXPECT_EQ(watch_->State().lines_read, 2);
  StopWatch();

  // Same boot: the records up to the recorded one are passed over, one written while stopped
  // is read, and one read but not collected before the stop is reported after the restart.
  AddRecords(Record(4, "EXT4-fs error while stopped"));
  StartWatch();
  EXPECT_NE(log_.Text().find("behind record 3 of this boot"), std::string::npos);
  AddRecords(Record(5, "EXT4-fs error not collected"));
  ASSERT_TRUE(WaitFor([&] { return watch_->Alarms().Items().size() == 2; }));
  StopWatch();
  StartWatch();
  EXPECT_EQ(CollectAfter(2), 2);
  StopWatch();

  // Records 6 and 7 were overwritten before they were read: counted and logged.
  AddRecords(Record(8, "EXT4-fs error after a gap"));
  StartWatch();
  EXPECT_EQ(CollectAfter(1), 1);
  EXPECT_TRUE(WaitFor([&] {
    return Count("2 kernel log records were overwritten before they were read (records 6 to 7)") ==
           1;
  })) << log_.Text();
  StopWatch();

  // Rebooted: the device holds the new boot's records only, every one of them is read.
  fs::remove(root_ / "dev/kmsg");
  AddRecords(Record(0, "EXT4-fs error early in the boot") + Record(1, "EXT4-fs error next"));
  SetBoot("boot-two");
  StartWatch();
  EXPECT_EQ(CollectAfter(2), 2);
  EXPECT_NE(log_.Text().find("every record of this boot"), std::string::npos);
}

TEST_F(KmsgWatchTest, LongRecordsAndBadRecordFiles) {
  // A record of 8 KiB is read whole.
  const std::string long_text = "EXT4-fs error " + std::string(8 * 1024, 'x');
  struct Case {
    const char* name;
    std::string record;
  };
  const Case cases[] = {
      {"garbage", "\x01\x02 garbage \xff\n"},
      {"older form", "Mar 10 12:00:01 vm kernel: EXT4-fs error"},
      {"another boot, first start of the device", ""},  // no record: records from now on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / "dev/kmsg");
    AddRecords(Record(10, "EXT4-fs error present before the start"));
    fs::remove(logdir_ / "kernel.record");
    if (!c.record.empty()) std::ofstream(logdir_ / "kernel.record") << c.record;
    StartWatch();
    AddRecords(Record(11, long_text));
    EXPECT_EQ(CollectAfter(1), 1);
    StopWatch();
  }
  EXPECT_EQ(ParseKlogPosition(testing::ReadFile(logdir_ / "kernel.record")).seq, 11);
}

TEST_F(KmsgWatchTest, DeviceThatCannotBeOpenedIsReportedAndRetried) {
  fs::remove_all(root_ / "dev");
  StartWatch("[sys][CollectKernelLog] cannot read the kernel log: open " +
             (root_ / "dev/kmsg").string());
  EXPECT_TRUE(WaitFor([&] { return !watch_->State().problem.empty(); }));
  EXPECT_FALSE(watch_->State().following);
  // Retried on the clock, and logged once while the reason stays the same.
  ASSERT_TRUE(clock_.WaitForSleeper(KernelLogWatch::kDeviceRetry));
  clock_.Advance(KernelLogWatch::kDeviceRetry);
  ASSERT_TRUE(clock_.WaitForSleeper(KernelLogWatch::kDeviceRetry));
  EXPECT_EQ(Count("cannot read the kernel log"), 1u);
  fs::create_directories(root_ / "dev");
  AddRecords("");
  clock_.Advance(KernelLogWatch::kDeviceRetry);
  ASSERT_TRUE(WaitFor([&] { return watch_->State().following; }));
  EXPECT_TRUE(watch_->State().problem.empty());
  AddRecords(Record(1, "EXT4-fs error"));
  EXPECT_EQ(CollectAfter(1), 1);
}

TEST_F(KmsgWatchTest, WithoutABootIdTheDeviceIsReadFromNowOn) {
  fs::remove(root_ / "proc/sys/kernel/random/boot_id");
  AddRecords(Record(1, "EXT4-fs error before the start"));
  std::ofstream(logdir_ / "kernel.record")
      << kKlogPositionHeader << "\nline \nnumber 0\nboot boot-one\nseq 0\n";
  StartWatch();
  EXPECT_EQ(Count("records from now on"), 1u) << log_.Text();
  EXPECT_EQ(Count("[WARN][sys][CollectKernelLog] no boot id"), 1u);
  AddRecords(Record(2, "EXT4-fs error after"));
  EXPECT_EQ(CollectAfter(1), 1);
}

// As root on a host whose kernel log device can be written: a line written into the kernel's log
// is matched once, not again after a restart, and one written while stopped is matched after.
TEST(KmsgLiveDeviceTest, LineWrittenToTheKernelLogMatchesOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "writing to /dev/kmsg needs root";
  const int fd = ::open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "/dev/kmsg cannot be written here";
  ::close(fd);
  auto write_line = [](const std::string& text) {
    const int w = ::open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    const std::string line = "<3>" + text + "\n";
    ASSERT_EQ(::write(w, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(w);
  };
  // A keyword of this run only, so lines of other tests running at the same time never match.
  const std::string key = "k3-live-" + std::to_string(std::random_device{}());

  testing::LogCapture log;
  testing::TempDir dir;
  MonitorLists lists;
  lists.SetConfigLists({}, {}, {{1, key, "", "live"}});
  lists.MarkKlogConfInited();
  HostGaugeSet gauges;
  testing::ManualClock clock;
  auto cfg = std::make_shared<config::AgentConfig>();
  cfg->transfer.enabled = true;
  cfg->collector.klogsource = "kmsg";
  const std::string logdir = dir.path().string();
  size_t starts = 0;
  auto run = [&](const std::function<void(KernelLogWatch&)>& while_running) {
    KernelLogWatch watch(lists, gauges, clock, "", [cfg] { return cfg; }, "/");
    std::thread t([&] { watch.CollectKernelLog(logdir); });
    ++starts;
    auto started = [&] {
      const std::string all = log.Text();
      size_t n = 0;
      for (size_t at = all.find("reading the kernel log /dev/kmsg"); at != std::string::npos;
           at = all.find("reading the kernel log /dev/kmsg", at + 1)) {
        ++n;
      }
      return n >= starts;
    };
    EXPECT_TRUE(WaitFor(started)) << log.Text();
    while_running(watch);
    watch.StopForExit();
    t.join();
  };
  auto ones = [](KernelLogWatch& w) { return Ones(w.KernelLog()); };
  write_line(key + " before the first start");
  run([&](KernelLogWatch& w) {
    write_line(key + " one");
    EXPECT_TRUE(WaitFor([&] { return w.Alarms().Items().size() == 1; }));
    EXPECT_EQ(ones(w), 1);
  });
  write_line(key + " while stopped");
  run([&](KernelLogWatch& w) {
    EXPECT_TRUE(WaitFor([&] { return w.Alarms().Items().size() == 1; })) << log.Text();
    // The record of "one" is not read again; "while stopped" is.
    EXPECT_EQ(ones(w), 1);
  });
}

}  // namespace
}  // namespace k3::collect

// A full disk under the resend store and the log files: both live on a small tmpfs that the test
// mounts (as root; otherwise writes go to /dev/full, see FullDisk) while the back end refuses
// every call, so the store fills the disk. The pipeline must keep taking samples, the log lines
// the disk refuses must reach standard error, and after the back end recovers the only samples
// missing at the sink must be the ones the store counted as refused.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "fault/delivery_rig.h"
#include "log/logger.h"
#include "testutil/eventually.h"
#include "testutil/fault_figure.h"
#include "testutil/temp_dir.h"
#include "testutil/tmpfs_mount.h"

namespace k3::fault {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int64_t kPerPeriod = 240;
constexpr char kDiskSize[] = "size=160k";
// Real seconds the eight minutes of collection during the outage may take (24 at x20).
constexpr double kOutageRealLimit = 24 * 2;

// Thread-compatible. The resend and log directories below `dir` on a disk that runs full: a
// tmpfs of kDiskSize mounted on `dir` when the process may mount (unmounted lazily on
// destruction, so nothing is left behind even with files still open; K3_FAULT_NO_MOUNT set in
// the environment skips it); otherwise stand-ins that fail every write with ENOSPC: /dev/full
// behind the name the store appends to (a name far in the future stays the newest file) and
// behind today's log file. Empty() removes the stand-ins, as a replay makes room on a real disk.
class FullDisk {
 public:
  FullDisk(const fs::path& dir, const std::string& log_prefix, const std::string& log_suffix)
      : dir_(dir) {
    if (std::getenv("K3_FAULT_NO_MOUNT") == nullptr) {
      tmpfs_ = std::make_unique<testing::TmpfsMount>(dir_, kDiskSize);
      if (tmpfs_->mounted()) return;
      tmpfs_.reset();
    }
    fs::create_directories(store_dir());
    fs::create_directories(log_dir());
    stand_ins_ = {store_dir() / "4102444800",
                  log::LogName(log_dir().string(), log_prefix, log_suffix, 0,
                               std::chrono::system_clock::now())};
    for (const auto& p : stand_ins_) fs::create_symlink("/dev/full", p);
  }
  bool mounted() const { return tmpfs_ != nullptr; }
  fs::path store_dir() const { return dir_ / "resend"; }
  fs::path log_dir() const { return dir_ / "log"; }
  void Empty() {
    std::error_code ec;
    for (const auto& p : stand_ins_) fs::remove(p, ec);
  }
  int64_t FreeBytes() const { return tmpfs_ ? tmpfs_->FreeBytes() : 0; }

 private:
  fs::path dir_;
  std::unique_ptr<testing::TmpfsMount> tmpfs_;
  std::vector<fs::path> stand_ins_;
};

// Thread-compatible. Standard error goes to a file for as long as the object lives.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) : path_(path) {
    ::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    ::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::string Text() const { return testing::ReadFile(path_); }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(FullDiskTest, StoreAndLogsOnAFullDiskLoseOnlyWhatIsCounted) {
  testing::FaultFigure figure(
      "full disk under store and logs, back end down 8 min",
      "samples lost beyond those counted; collection kept pace; log lines to stderr");
  testing::TempDir dir;
  FullDisk disk(dir.path() / "disk", "fault_", ".log");
  figure.set_fault(fmt::format("full disk ({}) under store and logs, back end down 8 min",
                               disk.mounted() ? fmt::format("{} tmpfs", kDiskSize)
                                              : std::string("/dev/full stand-ins: no mount")));
  StderrCapture err((dir.path() / "stderr").string());
  ASSERT_TRUE(log::TryInitLogger(disk.log_dir().string(), "fault_", ".log", 50, "INFO").ok());
  const std::string record = (dir.path() / "sink.jsonl").string();
  SinkBackend backend;
  const std::string failed = backend.Start(record);
  ASSERT_EQ(failed, "");
  testing::SinkProcess& sink = *backend.sink;

  RigOptions options;
  options.zk = backend.zk.ConnStr();
  options.datadir = disk.store_dir().string();
  options.maxbytes = int64_t{1} << 30;  // the example's cap: the disk is what runs out
  DeliveryRig rig(options);
  ASSERT_TRUE(rig.Start());

  std::atomic<bool> watching{true};
  std::atomic<int64_t> least_free{disk.FreeBytes()};
  std::thread watcher([&] {
    while (watching) {
      least_free = std::min(least_free.load(), disk.FreeBytes());
      std::this_thread::sleep_for(50ms);
    }
  });

  rig.ProducePeriod(kPerPeriod, 60s);
  ASSERT_TRUE(sink.Control(R"({"fail": true})"));
  const auto outage_from = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) rig.ProducePeriod(kPerPeriod, 60s);
  const double outage_real =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - outage_from).count();
  ASSERT_TRUE(sink.Control(R"({"fail": false})"));
  disk.Empty();
  rig.ProducePeriod(kPerPeriod, 60s);

  const int64_t produced = rig.next_seq();
  // Every sample that was not refused arrives; give the replay its time, then count.
  Arrival a;
  testing::Eventually(
      [&] {
        a = CountArrivals({record}, produced);
        return a.lost() <= rig.stats().ResendDroppedNum && MeasureDir(options.datadir).bytes == 0;
      },
      300s, 200ms);
  watching = false;
  watcher.join();
  // The logger writes to the disk again once the replay has made room.
  log::INFOF("[fault] after the disk emptied");
  log::Flush();
  rig.Stop();
  const int64_t dropped = rig.stats().ResendDroppedNum;
  const int64_t unreadable = rig.stats().UnmarshalFailedNum;
  const std::string stderr_text = err.Text();
  std::string logs;
  for (const auto& e : fs::directory_iterator(disk.log_dir())) {
    if (e.is_regular_file()) logs += testing::ReadFile(e.path());
  }
  const bool logging_again = logs.find("[fault] after the disk emptied") != std::string::npos;

  EXPECT_LT(least_free, 8192) << "the disk never filled: the test proved nothing";
  EXPECT_GT(dropped, 0) << "the full disk refused nothing";
  // A line the disk cut short counts as refused, and as unreadable once the replay meets it.
  EXPECT_LE(a.lost(), dropped) << "samples lost beyond those counted; first missing "
                               << a.first_missing;
  // 8 virtual minutes are 24 real seconds: the producer was never held up for long (the rest is
  // room for a busy machine).
  EXPECT_LT(outage_real, kOutageRealLimit);
  EXPECT_NE(stderr_text.find("[log] cannot write the log file: no space left on device"),
            std::string::npos);
  EXPECT_TRUE(logging_again) << "the log file took no line after the disk emptied";
  // The stand-in is a different file from the one that takes lines again: only the tmpfs case
  // sees one file recover.
  if (disk.mounted()) {
    EXPECT_NE(stderr_text.find("[log] the log file takes lines again"), std::string::npos);
  }
  const bool pass = least_free < 8192 && dropped > 0 && a.lost() <= dropped &&
                    outage_real < kOutageRealLimit && logging_again &&
                    stderr_text.find("cannot write the log file") != std::string::npos;
  figure.Report(
      fmt::format("{} of {} lost, {} counted refused ({} cut lines read back as unreadable), "
                  "{} duplicates; 8 min of collection took {:.1f} s real (x20); least free {} "
                  "bytes",
                  a.lost(), produced, dropped, unreadable, a.duplicates, outage_real,
                  least_free.load()),
      pass);
  EXPECT_EQ(sink.Stop(), 0);
}

}  // namespace
}  // namespace k3::fault

/*
 * Drives a ResendStore through its cycle: batches are appended to files named by their start time,
 * scanned once they are old enough, sent in chunks of up to 1000 samples and then deleted. The
 * fixture wires the store to a clock, a random source and a sender that the tests control. A test
 * sets the time, stores or plants files, calls RunOnce on its own thread and compares recorded
 * calls, counters, log text and directory contents. Time must be moved past the split time before
 * a pass will send what was just stored. Two tests run the reader loop in a thread instead, one of
 * them on the system clock with a directory watch.
 */
#include "delivery/resend_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "delivery/resend_line.h"
#include "log/logger.h"
#include "testutil/eventually.h"
#include "testutil/temp_dir.h"
#include "testutil/tmpfs_mount.h"

namespace k3::delivery {
namespace {

namespace fs = std::filesystem;
using k3::testing::ReadFile;
using k3::testing::TempDir;

// Time stands still unless a test moves it; sleeps are recorded and cost a real millisecond so
// reader loops never spin.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t seconds) { Set(seconds); }
  time_point Now() override { return time_point(std::chrono::milliseconds(now_ms_.load())); }
  // Now() does not move here, so file ages stay the same through retries and pauses. A test that
  // needs an older file has to call Set or Advance.
  void SleepFor(std::chrono::milliseconds d) override {
    slept_ms_ += d.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Set(int64_t seconds) { now_ms_ = seconds * 1000; }
  void Advance(std::chrono::seconds d) { now_ms_ += d.count() * 1000; }

  // Atomic because the reader thread adds to it while the test thread may read it.
  std::atomic<int64_t> slept_ms_{0};

 private:
  std::atomic<int64_t> now_ms_{0};
};

// Always 0; records every bound asked for.
class FakeRandom final : public Random {
 public:
  // Zero is the shortest pause the store can draw. The bounds are what tests compare, since they
  // show which pause was asked for and in what order.
  int64_t Int(int64_t n) override {
    std::lock_guard lock(mu_);
    asked_.push_back(n);
    return 0;
  }
  std::vector<int64_t> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> asked_;
};

// The timestamps stand for the samples: their number is the chunk size and their values tell which
// samples were in it. A gray call has attempt 0 because UpdateGray is given no attempt number.
struct Call {
  bool gray = false;
  int attempt = 0;
  std::vector<int64_t> timestamps;
};

// Records every call; `outcome` (default: success) decides each one.
class FakeSender final : public TransferSender {
 public:
  Status Update(Batch& batch, int attempt) override { return Record(batch, false, attempt); }
  Status UpdateGray(Batch& batch) override { return Record(batch, true, 0); }

  // Hands out a copy made under the lock, so a test can walk through it while a reader thread goes
  // on recording.
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<size_t> Sizes() {
    std::vector<size_t> out;
    for (const Call& c : Calls()) out.push_back(c.timestamps.size());
    return out;
  }
  // Forgets the calls so far and swaps the rule in one step. Without an argument the rule is empty
  // and later calls succeed.
  void Reset(std::function<bool(const Call&)> outcome = nullptr) {
    std::lock_guard lock(mu_);
    calls_.clear();
    outcome_ = std::move(outcome);
  }

 private:
  // A call is recorded before it is judged, so refused calls show up in Calls() and Sizes() too.
  Status Record(Batch& batch, bool gray, int attempt) {
    Call c{gray, attempt, {}};
    for (const auto& s : batch) c.timestamps.push_back(s->timestamp());
    // The rule is copied out and run after the lock is released. Rules here append to files or
    // stop the store, and one that asked this sender for its calls would deadlock if the lock were
    // still held.
    std::function<bool(const Call&)> outcome;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(c);
      outcome = outcome_;
    }
    if (outcome && !outcome(c)) return Error{"refused"};
    return Status::Ok();
  }

  std::mutex mu_;
  std::vector<Call> calls_;
  std::function<bool(const Call&)> outcome_;
};

// Timestamps count up from first_ts, but values restart at 0.5 in each batch. So MakeBatch(3) ends
// with value 2.5, while MakeBatch(1, 3) holds the same timestamp with value 0.5.
Batch MakeBatch(int n, int64_t first_ts = 1) {
  Batch b;
  for (int i = 0; i < n; ++i) {
    auto s = std::make_unique<TransferRequest_MetricValue>();
    s->set_metric("sys.host.test");
    s->set_endpoint("h1");
    s->set_value(i + 0.5);
    s->set_timestamp(first_ts + i);
    s->set_metrictype("GAUGE");
    s->set_frequency(60);
    b.push_back(std::move(s));
  }
  return b;
}

// The bytes StoreBatch is expected to write for MakeBatch with the same arguments, each line
// closed by a line feed. Tests use it both to plant files and to check stored ones.
std::string Lines(int n, int64_t first_ts = 1) {
  std::string out;
  for (const auto& s : MakeBatch(n, first_ts)) out += MarshalResendLine(*s) + "\n";
  return out;
}

// Sorted because directory order is unspecified. The error code keeps a missing directory from
// throwing: it gives an empty list, so an empty result does not prove that the directory exists.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// occurs twice in "aaa".
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class ResendStoreTest : public ::testing::Test {
 protected:
  // Larger than the greatest file age used below, 86401 seconds, so that kNow - age stays a
  // positive number and a valid file name (13599 at the least).
  static constexpr int64_t kNow = 100000;

  void SetUp() override {
    // Each test logs into its own temporary directory, so Logs() can count lines without seeing
    // those of another test.
    ASSERT_TRUE(log::TryInitLogger(logs_.path().string(), "t_", ".log", 1, "DEBUG").ok());
  }

  // Flushes first so that lines still held by the logger are in the files when they are read.
  std::string Logs() {
    log::Flush();
    std::string all;
    for (const auto& e : fs::directory_iterator(logs_.path())) all += ReadFile(e.path());
    return all;
  }

  std::string Dir() const { return settings_.datadir; }
  // Creates the directory if needed and replaces a file of the same name, so planting a name again
  // starts from the new content alone.
  static std::string Put(const std::string& dir, const std::string& name,
                         const std::string& content) {
    fs::create_directories(dir);
    std::string path = (fs::path(dir) / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string Put(const std::string& dir, int64_t name, const std::string& content) {
    return Put(dir, std::to_string(name), content);
  }

  // Declaration order matters: settings_ takes its path from tmp_, and store_ holds on to the
  // members above it. It must therefore be built last and destroyed first.
  TempDir tmp_;
  TempDir logs_;
  FakeClock clock_{kNow};
  FakeRandom random_;
  FakeSender sender_;
  DeliveryStats stats_;
  ResendSettings settings_{60, 86400, (tmp_.path() / "data").string()};
  // The lambda returns settings_ as it stands when asked, which lets a test change a setting after
  // the store has been built.
  ResendStore store_{sender_, clock_, random_, [this] { return settings_; }, stats_};
};

// ---- Storing ----

TEST_F(ResendStoreTest, FilesAreNamedByStartTimeAndSharedAcrossDirectories) {
  // With a split time of 60, the file started at 1000 still takes the batch at 1060: a new file
  // needs an age above 60, not equal to it.
  for (int64_t t : {1000, 1030, 1059, 1060}) {
    clock_.Set(t);
    store_.StoreBatch(Dir(), MakeBatch(1, t));
  }
  EXPECT_EQ(Names(Dir()), std::vector<std::string>{"1000"});
  EXPECT_EQ(ReadFile(fs::path(Dir()) / "1000"),
            Lines(1, 1000) + Lines(1, 1030) + Lines(1, 1059) + Lines(1, 1060));

  // At 1061 the age is 61, so a new file starts under the current second.
  clock_.Set(1061);
  store_.StoreBatch(Dir(), MakeBatch(2, 1061));
  EXPECT_EQ(Names(Dir()), (std::vector<std::string>{"1000", "1061"}));
  EXPECT_EQ(ReadFile(fs::path(Dir()) / "1061"), Lines(2, 1061));
  EXPECT_EQ(store_.LastFileStart(), 1061);

  // The other directory follows the same period and name.
  std::string gray = (tmp_.path() / "datagray").string();
  // Only 39 seconds into the period begun at 1061, so the gray directory gets that name even
  // though it had no file yet.
  clock_.Set(1100);
  store_.StoreBatch(gray, MakeBatch(1, 1100));
  EXPECT_EQ(Names(gray), std::vector<std::string>{"1061"});
  // The writing mark is gone once StoreBatch returns; while it is set, a scan passes the file
  // over.
  EXPECT_FALSE(store_.file_states().IsWriting("1061"));

  // Stored batches are for the agent's user and group only.
  EXPECT_EQ(fs::status(gray).permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(fs::path(gray) / "1061").permissions(), fs::perms(0640));
  EXPECT_EQ(fs::status(fs::path(Dir()) / "1000").permissions(), fs::perms(0640));
}

TEST_F(ResendStoreTest, FirstStoreOfAProcessPicksRecentFileOrStartsNewOne) {
  struct Case {
    std::vector<std::string> existing;
    std::string expected_file;
  };
  // Ages at time 1000: 990 is 10 seconds old and 940 exactly 60, both still usable, while 900 is
  // 100 seconds old and too old.
  const Case cases[] = {
      {{"990"}, "990"},               // at most splittime old: appended to
      {{"900", "940"}, "940"},        // newest one
      {{"900"}, "1000"},              // too old: a new file
      {{"notes.txt", "x1"}, "1000"},  // no decimal names: a new file, never "0"
  };
  int i = 0;
  for (const Case& c : cases) {
    // A new store for each case, because the start time remembered from an earlier store would
    // decide the name before the directory is looked at.
    ResendStore store(
        sender_, clock_, random_, [this] { return settings_; }, stats_);
    clock_.Set(1000);
    std::string dir = (tmp_.path() / ("case" + std::to_string(i++))).string();
    fs::create_directories(dir);
    for (const auto& n : c.existing) Put(dir, n, "");
    store.StoreBatch(dir, MakeBatch(1, 7));
    EXPECT_EQ(ReadFile(fs::path(dir) / c.expected_file), Lines(1, 7)) << dir;
    EXPECT_FALSE(fs::exists(fs::path(dir) / "0")) << dir;
    // Picking up an existing file leaves LastFileStart at 0; a file this store started sets it.
    EXPECT_EQ(store.LastFileStart(), c.expected_file == "1000" ? 1000 : 0) << dir;
  }
  std::string logs = Logs();
  EXPECT_NE(logs.find("[ERROR][cache][getDataFileName] Invalid file Name: notes.txt, err: "),
            std::string::npos)
      << logs;
}

TEST_F(ResendStoreTest, BadDirectoriesAreLoggedAndNeverStopTheStore) {
  // A regular file where the directory should be makes both listing and opening fail. A pass over
  // it still returns true, since it found nothing to send and broke nothing off.
  std::string file = Put(tmp_.path().string(), 1, "not a directory");
  settings_.datadir = file;
  store_.StoreBatch(file, MakeBatch(3));
  EXPECT_TRUE(store_.RunOnce(Service::kTransfer, file));
  EXPECT_FALSE(store_.LatestFileChanged(Service::kTransfer, file));

  // Not even root can create a directory under /proc, so this fails whatever user runs the test.
  std::string uncreatable = "/proc/k3-no-such-dir/resend";
  store_.StoreBatch(uncreatable, MakeBatch(1));

  EXPECT_TRUE(sender_.Calls().empty());
  EXPECT_EQ(ReadFile(file), "not a directory");
  std::string logs = Logs();
  for (const char* want :
       {"[cache][getDataFileName] Find data dir err: ",
        "[cache][storeThroughBuff] failed to open write file: ",
        "[cache][getFileNameArr] Find data dir err: ",
        "[cache][getDataFileName] Create directory: /proc/k3-no-such-dir/resend, err: "}) {
    EXPECT_NE(logs.find(want), std::string::npos) << want << "\n" << logs;
  }
}

TEST_F(ResendStoreTest, FullDiskLogsEverySampleItLoses) {
  fs::create_directories(Dir());
  // Writes to /dev/full fail with "no space left". The link carries the name of the current
  // second, so the store takes it for its current file and appends to it.
  fs::create_symlink("/dev/full", fs::path(Dir()) / std::to_string(kNow));
  store_.StoreBatch(Dir(), MakeBatch(300));
  std::string logs = Logs();
  // Samples accepted into the write buffer before the first failure get no log line of their own,
  // hence fewer than 300 lines. The drop counter below still has to reach the full 300.
  size_t lost = CountOf(logs, "[cache][storeThroughBuff] Write data: ");
  EXPECT_GT(lost, 200u) << logs;  // every sample after the first failed block
  EXPECT_LT(lost, 300u);
  EXPECT_NE(logs.find("error: write "), std::string::npos);
  // A failed write must clear the mark as well, or the file would be passed over by scans until
  // the entry expires.
  EXPECT_FALSE(store_.file_states().IsWriting(std::to_string(kNow)));
  // Every sample refused by the full disk is counted, and the store keeps running.
  EXPECT_EQ(stats_.ResendDroppedNum.load(), 300);
  EXPECT_NE(logs.find("[cache][storeThroughBuff] 300 of 300 samples lost writing "),
            std::string::npos);
}

TEST_F(ResendStoreTest, FullDiskAfterACutLineCountsOnlyTheSamplesItLoses) {
  testing::TmpfsMount disk(Dir(), "size=8k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  // A crash left the current file ending inside a line, and the disk is full.
  {
    std::ofstream cut(fs::path(Dir()) / std::to_string(kNow));
    // Writes without a line feed until the stream fails, so the whole file is one unfinished line
    // and no space is left.
    while (cut << "{\"Metric\":\"cut\"") {
    }
  }
  // The premise of the test: with room left, some samples might be stored and the count would be
  // below 3.
  ASSERT_EQ(disk.FreeBytes(), 0);
  store_.StoreBatch(Dir(), MakeBatch(3));
  // The line feed that would end the cut line is no sample.
  EXPECT_EQ(stats_.ResendDroppedNum.load(), 3);
}

// ---- Defaults and limits ----

TEST_F(ResendStoreTest, EmptyDirectoriesMeanTheDefaultsLoggedOnce) {
  config::AgentConfig cfg;
  EXPECT_EQ(ResendDataDir(cfg), "./var/resend");
  // Asked a second time on purpose: the log check below expects a single notice for both calls.
  EXPECT_EQ(ResendDataDir(cfg), "./var/resend");
  EXPECT_EQ(ResendDataDirGray(cfg), "./var/resend_gray");
  cfg.resend.datadir = "/srv/r";
  cfg.resend.datadirgray = "/srv/g";
  EXPECT_EQ(ResendDataDir(cfg), "/srv/r");
  EXPECT_EQ(ResendDataDirGray(cfg), "/srv/g");
  std::string logs = Logs();
  EXPECT_EQ(CountOf(logs, "resend.datadir is empty, using ./var/resend"), 1u) << logs;
  EXPECT_EQ(CountOf(logs, "resend.datadirgray is empty, using ./var/resend_gray"), 1u);
}

TEST_F(ResendStoreTest, RetentionThatIsNotPositiveMeansADayAndSparesTheCurrentFile) {
  for (int64_t retention : {0, -5}) {
    SCOPED_TRACE(retention);
    settings_.retentiontime = retention;
    // Under the fallback of 86400 only the first age is expired; the other two are past the split
    // time and returned. Taken literally, a retention of 0 would have deleted all three.
    for (int64_t age : {86401, 86399, 61}) Put(Dir(), kNow - age, Lines(1));
    std::vector<StoreFile> got = store_.ScanFiles(Dir());
    EXPECT_EQ(got.size(), 2u);
    EXPECT_FALSE(fs::exists(fs::path(Dir()) / std::to_string(kNow - 86401)));
    // Clears the directory so the next retention value starts with the same three files.
    fs::remove_all(Dir());
  }
  EXPECT_EQ(CountOf(Logs(), "resend.retentiontime 0 is not positive, using 86400"), 1u);

  // A retention shorter than the split time never deletes the file being appended to.
  settings_.retentiontime = 10;
  store_.StoreBatch(Dir(), MakeBatch(1));
  // The file is now 30 seconds old: past the retention of 10, but within the split time of 60, so
  // the second batch still goes into it. The scan must neither return nor delete it.
  clock_.Advance(std::chrono::seconds(30));
  store_.StoreBatch(Dir(), MakeBatch(1, 2));
  EXPECT_TRUE(store_.ScanFiles(Dir()).empty());
  const std::string kept = ReadFile(fs::path(Dir()) / std::to_string(kNow));
  EXPECT_EQ(CountOf(kept, "\n"), 2u) << kept;
}

TEST_F(ResendStoreTest, CapRemovesTheOldestClosedFilesFirst) {
  const std::string one = Lines(1);
  struct Case {
    std::string name;
    int64_t cap;        // resend.maxbytes
    int batch;          // samples stored
    int removed;        // of the three closed files, oldest first
    bool batch_stored;
  };
  // Three closed files of 10 lines each, plus the batch.
  const int64_t file = static_cast<int64_t>(Lines(10, 100).size());
  // Measured with four-digit timestamps, as in the batch stored below, so that the caps are exact
  // to the byte.
  const int64_t batch5 = static_cast<int64_t>(Lines(5, 7000).size());
  // The total before storing would be three files plus the batch. One byte short of that costs the
  // oldest file; a cap of one file plus the batch and one byte costs two. A batch that cannot fit
  // even alone is dropped without removing anything, since no removal would make room for it.
  const Case cases[] = {
      {"no cap", 0, 5, 0, true},
      {"fits", 3 * file + batch5 + 1, 5, 0, true},
      {"one file too many", 3 * file + batch5 - 1, 5, 1, true},
      {"two files too many", file + batch5 + 1, 5, 2, true},
      {"batch larger than the cap", batch5 - 1, 5, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    ResendStore store(sender_, clock_, random_, [&] {
      ResendSettings s = settings_;
      s.maxbytes = c.cap;
      return s;
    }, stats_);
    // The age also serves as the first timestamp. All timestamps stay at three digits (100 to
    // 309), which gives each file exactly the size computed above.
    for (int64_t age : {300, 200, 100}) Put(Dir(), kNow - age, Lines(10, age));
    const int64_t dropped_before = stats_.ResendDroppedNum.load();

    store.StoreBatch(Dir(), MakeBatch(c.batch, 7000));

    int removed = 0;
    for (int64_t age : {300, 200, 100}) {
      const bool gone = !fs::exists(fs::path(Dir()) / std::to_string(kNow - age));
      // The loop goes from oldest to newest, so file number i must be gone exactly when i is below
      // c.removed. With 1 removed, only the file aged 300 is gone.
      EXPECT_EQ(gone, removed++ < c.removed) << age;
    }
    const fs::path current = fs::path(Dir()) / std::to_string(kNow);
    // A refused batch may leave an empty current file or none; both count as not stored.
    EXPECT_EQ(fs::exists(current) && !ReadFile(current).empty(), c.batch_stored);
    // A removed file loses its 10 samples and a refused batch loses its own: two files give 20,
    // the oversized batch gives 5.
    EXPECT_EQ(stats_.ResendDroppedNum.load() - dropped_before,
              10 * c.removed + (c.batch_stored ? 0 : c.batch));
  }
  std::string logs = Logs();
  EXPECT_NE(logs.find(fmt::format("over {} bytes: removed {}", 3 * file + batch5 - 1,
                                  (fs::path(Dir()) / std::to_string(kNow - 300)).string())),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find(", 10 samples lost"), std::string::npos);
  EXPECT_NE(logs.find("5 samples dropped"), std::string::npos);
}

// A missing key and an explicit 0 must stay distinct: the first gives the default of 1073741824
// bytes, the second is kept as 0, which the cap test shows to mean no cap.
TEST_F(ResendStoreTest, MissingMaxbytesMeansOneGibibyte) {
  auto cfg = config::ParseConfig(R"({"resend": {"datadir": "/x"}})");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ((*cfg)->resend.maxbytes, int64_t{1} << 30);
  cfg = config::ParseConfig(R"({"resend": {"maxbytes": 0}})");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ((*cfg)->resend.maxbytes, 0);
}

// ---- Crash safety ----

TEST_F(ResendStoreTest, AppendAfterATruncatedLastLineStartsANewLine) {
  const std::string cut = R"({"Metric":"sys.host.test","Val)";
  // Ten seconds old, so the first store of this process picks it up and appends to it.
  Put(Dir(), kNow - 10, Lines(2) + cut);

  store_.StoreBatch(Dir(), MakeBatch(1, 3));

  const std::string path = (fs::path(Dir()) / std::to_string(kNow - 10)).string();
  // The added line feed confines the damage to the cut line. Without it the new sample would be
  // joined to the broken text and lost along with it.
  EXPECT_EQ(ReadFile(path), Lines(2) + cut + "\n" + Lines(1, 3));
  // Brings the file's age to 71 seconds, past the split time, so that the pass below sends it.
  clock_.Advance(std::chrono::seconds(61));
  EXPECT_TRUE(store_.RunOnce(Service::kTransfer, Dir()));
  ASSERT_EQ(sender_.Calls().size(), 1u);
  EXPECT_EQ(sender_.Calls()[0].timestamps, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(stats_.UnmarshalFailedNum.load(), 1);
}

TEST_F(ResendStoreTest, SampleWithALongLineIsStoredAndReadBackWhole) {
  Batch batch = MakeBatch(2);
  // Makes one line more than 10 KiB long. If reading split it, the pieces would be counted as
  // unreadable lines and the chunk would come up short.
  batch[0]->set_tags("t=" + std::string(10240, 'v'));
  store_.StoreBatch(Dir(), batch);
  clock_.Advance(std::chrono::seconds(61));
  EXPECT_TRUE(store_.RunOnce(Service::kTransfer, Dir()));
  ASSERT_EQ(sender_.Sizes(), std::vector<size_t>{2});
  EXPECT_EQ(stats_.UnmarshalFailedNum.load(), 0);
}

TEST_F(ResendStoreTest, AFileAppendedToWhileBeingSentIsKept) {
  const std::string name = std::to_string(kNow - 100);
  Put(Dir(), name, Lines(2));
  bool appended = false;
  // The append happens inside the send, between reading the file and deleting it. The flag limits
  // it to the first call, so the second pass finds the file unchanged and can delete it.
  sender_.Reset([&](const Call&) {
    if (!appended) {
      appended = true;
      store_.AppendToFile(Dir(), name, MakeBatch(1, 50));
    }
    return true;
  });

  EXPECT_TRUE(store_.RunOnce(Service::kTransfer, Dir()));
  // Deleting now would lose sample 50, which was never sent. Keeping the file means the first two
  // samples are delivered again on the next pass.
  EXPECT_EQ(ReadFile(fs::path(Dir()) / name), Lines(2) + Lines(1, 50));

  // The next pass sends it whole and deletes it.
  EXPECT_TRUE(store_.RunOnce(Service::kTransfer, Dir()));
  EXPECT_FALSE(fs::exists(fs::path(Dir()) / name));
}

TEST_F(ResendStoreTest, EachReaderWatchesItsOwnDirectoryForNewerFiles) {
  const std::string gray_dir = (tmp_.path() / "data_gray").string();
  Put(gray_dir, kNow - 100, Lines(2));
  // The gray service fails for a while; meanwhile the other directory gets a newer file.
  int failures = 5;
  // Five refusals outlast the three attempts and lead into the persistent retry, which gives up
  // when a newer file is found. A newer file in the other directory must not trigger that.
  sender_.Reset([&](const Call&) {
    Put(Dir(), kNow - 70, Lines(1, 9000));
    return failures-- <= 0;
  });

  EXPECT_TRUE(store_.RunOnce(Service::kGray, gray_dir));
  EXPECT_TRUE(Names(gray_dir).empty());
  EXPECT_EQ(store_.LatestFileName(gray_dir), kNow - 100);
  // Still 0, because nothing has scanned this directory; the gray pass updated just its own entry.
  EXPECT_EQ(store_.LatestFileName(Dir()), 0);
}

// ---- Scanning ----

TEST_F(ResendStoreTest, ScanPicksEligibleFilesDeletesExpiredAndIgnoresOtherNames) {
  // Both limits are exclusive: age 60 is not yet eligible and 86400 is not yet expired, while 61
  // and 86401 are.
  for (int64_t age : {61, 60, 86400, 86401, 100, 0}) Put(Dir(), kNow - age, "");
  // A name has to consist of digits alone. "-5" and "+7" would pass a plain integer parse, and
  // "12x" a parse that stops at the first bad character.
  for (const char* other : {"abc", "12x", "-5", "+7"}) Put(Dir(), other, "");
  fs::create_directories(fs::path(Dir()) / "sub");
  // Old enough to be sent, but marked as being written, so the scan must leave it out and leave it
  // on disk.
  store_.file_states().ModifyFileState(std::to_string(kNow - 100), true);

  std::vector<StoreFile> got = store_.ScanFiles(Dir());

  // The scan lists oldest first, while a pass sends newest first.
  std::vector<StoreFile> want{{kNow - 86400, std::to_string(kNow - 86400)},
                              {kNow - 61, std::to_string(kNow - 61)}};
  EXPECT_EQ(got, want);
  EXPECT_FALSE(fs::exists(fs::path(Dir()) / std::to_string(kNow - 86401)));
  // Five of the six numbered files remain, next to the four odd names and the subdirectory.
  EXPECT_EQ(Names(Dir()).size(), 5u + 5u);  // nothing else removed
  std::string logs = Logs();
  for (const char* n : {"abc", "12x", "-5", "+7", "sub"}) {
    EXPECT_NE(logs.find(std::string("[cache][getFileNameArr] Invalid file Name: ") + n + ", err: "),
              std::string::npos)
        << n;
  }
  EXPECT_TRUE(sender_.Calls().empty());
}

// ---- Reading ----

TEST_F(ResendStoreTest, SendsNewestFirstInChunksOfThousandAndDeletes) {
  Put(Dir(), kNow - 200, Lines(2500, 1));
  Put(Dir(), kNow - 100, Lines(3, 5000));

  EXPECT_TRUE(store_.RunOnce(Service::kTransfer, Dir()));

  // The newer file goes first with its 3 samples, then the older one is cut into 1000, 1000 and
  // 500. Samples of two files are not mixed in one chunk.
  EXPECT_EQ(sender_.Sizes(), (std::vector<size_t>{3, 1000, 1000, 500}));
  std::vector<Call> calls = sender_.Calls();
  EXPECT_EQ(calls[0].timestamps.front(), 5000);
  EXPECT_EQ(calls[1].timestamps.front(), 1);
  EXPECT_EQ(calls[2].timestamps.front(), 1001);
  EXPECT_EQ(calls[3].timestamps.back(), 2500);
  for (const Call& c : calls) EXPECT_FALSE(c.gray);
  EXPECT_TRUE(Names(Dir()).empty());
  // The newest name seen is remembered after the file itself has been sent and deleted.
  EXPECT_EQ(store_.LatestFileName(Dir()), kNow - 100);
  // Pauses: after each full chunk, and after each file (seconds, then milliseconds).
  EXPECT_EQ(random_.Asked(), (std::vector<int64_t>{33, 1000, 33, 33, 33, 1000}));
}

TEST_F(ResendStoreTest, BrokenOffFileStaysWholeAndIsResentFromItsStart) {
  std::string old_path = Put(Dir(), kNow - 200, Lines(2500, 1));
  // The second chunk fails; while it does, a newer file becomes eligible.
  sender_.Reset([this](const Call& c) {
    // The emptiness check comes first because front() on an empty vector is undefined. Refusing
    // only the chunk that starts at 1001 lets the first chunk through.
    if (c.timestamps.empty() || c.timestamps.front() != 1001) return true;
    if (!fs::exists(fs::path(Dir()) / std::to_string(kNow - 70))) {
      Put(Dir(), kNow - 70, Lines(1, 9000));
    }
    return false;
  });

  // False reports a pass that was broken off: after its failed attempts the reader sees the newer
  // file and leaves the old one for later.
  EXPECT_FALSE(store_.RunOnce(Service::kTransfer, Dir()));

  // One call for the first chunk and three attempts for the second; the last 500 lines are never
  // reached.
  EXPECT_EQ(sender_.Sizes(), (std::vector<size_t>{1000, 1000, 1000, 1000}));
  // The file keeps no record of progress, so samples 1 to 1000 are sent a second time in the next
  // pass.
  EXPECT_EQ(ReadFile(old_path), Lines(2500, 1));
  // Three attempts make two retries, although all three failures are logged.
  EXPECT_EQ(stats_.TransferRetryNum.load(), 2);
  std::string logs = Logs();
  for (int a : {0, 1, 2}) {
    EXPECT_NE(logs.find("[cache][sendData] Filled point sender to transfer failed, retry " +
                        std::to_string(a) + " ()"),
              std::string::npos);
  }

  sender_.Reset();
  EXPECT_TRUE(store_.RunOnce(Service::kTransfer, Dir()));
  EXPECT_EQ(sender_.Sizes(), (std::vector<size_t>{1, 1000, 1000, 500}));
  EXPECT_EQ(sender_.Calls()[1].timestamps.front(), 1);
  EXPECT_TRUE(Names(Dir()).empty());
}

TEST_F(ResendStoreTest, PersistentRetryRepeatsTheChunkUntilDelivered) {
  Put(Dir(), kNow - 100, Lines(5));
  // Calls fail while the counter is above zero, so four fail and the fifth succeeds.
  int failures = 4;
  sender_.Reset([&failures](const Call&) { return failures-- <= 0; });

  EXPECT_TRUE(store_.RunOnce(Service::kTransfer, Dir()));

  std::vector<Call> calls = sender_.Calls();
  ASSERT_EQ(calls.size(), 5u);
  std::vector<int> attempts;
  for (const Call& c : calls) {
    attempts.push_back(c.attempt);
    EXPECT_EQ(c.timestamps, calls[0].timestamps);
  }
  // The first round uses up attempts 0, 1 and 2; the persistent retry starts a new round at 0,
  // which succeeds at 1.
  EXPECT_EQ(attempts, (std::vector<int>{0, 1, 2, 0, 1}));
  // Two retries in the first round and one in the second. Starting the new round is not counted
  // itself.
  EXPECT_EQ(stats_.TransferRetryNum.load(), 3);
  // 5 and 30 are the waits between attempts, 33 comes before the persistent retry, and 5 follows
  // its first failure. The last two bounds are the usual pauses after a file.
  EXPECT_EQ(random_.Asked(), (std::vector<int64_t>{5, 30, 33, 5, 33, 1000}));
  EXPECT_TRUE(Names(Dir()).empty());
}

TEST_F(ResendStoreTest, EveryChunkTheServiceTookIsReported) {
  std::vector<Service> answered;  // the reader runs on this thread (RunOnce)
  store_.ReportDeliveries([&answered](Service s) { answered.push_back(s); });
  // 1,500 lines: two chunks, and no empty chunk at the end of the file is reported.
  Put(Dir(), kNow - 100, Lines(1500));
  int failures = 2;  // the first chunk is refused twice before it goes
  sender_.Reset([&failures](const Call&) { return failures-- <= 0; });
  EXPECT_TRUE(store_.RunOnce(Service::kTransfer, Dir()));
  EXPECT_EQ(sender_.Sizes(), (std::vector<size_t>{1000, 1000, 1000, 500}));
  // One report for each chunk taken, not for each try: four calls give two reports.
  EXPECT_EQ(answered, (std::vector<Service>{Service::kTransfer, Service::kTransfer}));

  // A file refused to the end reports nothing.
  answered.clear();
  Put(Dir(), kNow - 90, Lines(3));
  int refused = 0;
  sender_.Reset([&](const Call&) {
    // The third refusal ends the first round. With no newer file to break it off, the persistent
    // retry would otherwise repeat without end and RunOnce would not return.
    if (++refused == 3) store_.Stop();  // the persistent retry then gives up
    return false;
  });
  EXPECT_FALSE(store_.RunOnce(Service::kTransfer, Dir()));
  EXPECT_TRUE(answered.empty());
}

TEST_F(ResendStoreTest, UnreadableLinesAreCountedAndSkipped) {
  std::string long_line = R"({"Metric":")" + std::string(5000, 'x') + R"(","Timestamp":1})";
  std::string ten_kib = R"({"Metric":")" + std::string(10240, 'y') + R"(","Timestamp":2})";
  // The value alone fills the limit, so the JSON around it is sure to push the line over.
  std::string too_long =
      R"({"Metric":")" + std::string(ResendStore::kMaxLineBytes, 'z') + R"(","Timestamp":3})";
  struct Case {
    std::string name;
    std::string content;
    size_t sent;
    int64_t failed;
  };
  // A complete object counts even without a line end, since only parsing decides. An empty line is
  // counted as unreadable, but an empty file has no line to count.
  const Case cases[] = {
      {"garbage line", "not json\n" + Lines(10), 10, 1},
      {"truncated last line", Lines(10) + R"({"Metric":"m","Val)", 10, 1},
      {"last line without line end", R"({"Metric":"m","Timestamp":3})", 1, 0},
      {"line over 4096 bytes, read whole", long_line + "\n" + Lines(1), 2, 0},
      {"10 KiB line, read whole", ten_kib + "\n" + Lines(1), 2, 0},
      {"line over the limit, skipped whole", too_long + "\n" + Lines(1), 1, 1},
      {"line over the limit at the end", Lines(1) + too_long, 1, 1},
      {"empty line", "\n" + Lines(1), 1, 1},
      {"empty file", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender_.Reset();
    // The counter runs on across the cases, so each case looks at the difference.
    int64_t before = stats_.UnmarshalFailedNum.load();
    Put(Dir(), kNow - 100, c.content);
    EXPECT_TRUE(store_.RunOnce(Service::kTransfer, Dir()));
    ASSERT_EQ(sender_.Sizes(), std::vector<size_t>{c.sent});  // one chunk, even when empty
    EXPECT_EQ(stats_.UnmarshalFailedNum.load() - before, c.failed);
    // Unreadable lines do not hold a file back: once its chunk is taken it is deleted, bad lines
    // included. This also frees the name for the next case.
    EXPECT_TRUE(Names(Dir()).empty());
  }
  std::string logs = Logs();
  EXPECT_NE(logs.find("[receiver][ReadThroughBuff] unmarshal failed, content: not json, err="),
            std::string::npos);
  EXPECT_NE(logs.find(fmt::format("[receiver][ReadThroughBuff] line of {} bytes in ",
                                  too_long.size())),
            std::string::npos);
}

// The service a reader sends to is the one it was started for, whatever its directory is called.
TEST_F(ResendStoreTest, EachReaderSendsToTheServiceItWasGiven) {
  struct Case {
    std::string dir;
    Service service;
  };
  // Names and services contradict each other in the first three cases, so a choice based on the
  // path would fail here.
  const Case cases[] = {
      {"gray-staging/transfer", Service::kTransfer},
      {"plain", Service::kGray},
      {"resend_gray", Service::kGray},
      {"resend", Service::kTransfer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string dir = (tmp_.path() / c.dir).string();
    Put(dir, kNow - 100, Lines(2));
    DeliveryStats stats;
    ResendStore store(sender_, clock_, random_, [this] { return settings_; }, stats);
    // A single refusal forces one retry, which makes the service visible in the counters and the
    // log as well as in the calls.
    int failures = 1;
    sender_.Reset([&failures](const Call&) { return failures-- <= 0; });

    EXPECT_TRUE(store.RunOnce(c.service, dir));

    const bool gray = c.service == Service::kGray;
    std::vector<Call> calls = sender_.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].gray, gray);
    EXPECT_EQ(calls[1].gray, gray);
    EXPECT_EQ(stats.TransferGrayRetryNum.load(), gray ? 1 : 0);
    EXPECT_EQ(stats.TransferRetryNum.load(), gray ? 0 : 1);
    EXPECT_TRUE(Names(dir).empty());
  }
  const std::string logs = Logs();
  EXPECT_EQ(CountOf(logs, "Filled point sender to transfer failed, retry 0 (gray)"), 2u) << logs;
  EXPECT_EQ(CountOf(logs, "Filled point sender to transfer failed, retry 0 ()"), 2u);
}

TEST_F(ResendStoreTest, ReaderLoopDeliversUntilStopped) {
  Put(Dir(), kNow - 100, Lines(1));
  std::thread reader([this] { store_.RunReader(Service::kTransfer, Dir()); });
  // Waits in bounded steps, so a reader that sends nothing fails the size check below instead of
  // hanging the test.
  for (int i = 0; i < 5000 && sender_.Calls().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  store_.Stop();
  reader.join();
  EXPECT_EQ(sender_.Sizes(), std::vector<size_t>{1});
  // These are recorded sleeps: the loop asked for at least a second in total, while the fake clock
  // spent about a millisecond on each request.
  EXPECT_GE(clock_.slept_ms_.load(), 1000);
}

// With a directory watch an idle reader does not scan every second, yet sends a file as soon
// as it appears (also in a directory made after the reader started), one that falls due in that
// second, and stops at once when asked.
TEST_F(ResendStoreTest, WatchedReaderScansOnChangeOrDueTimeOnly) {
  using namespace std::chrono_literals;
  using k3::testing::Eventually;
  // A split time of 2 seconds lets a new file fall due quickly, as this test runs on real time.
  const ResendSettings settings{2, 86400, Dir()};
  ResendStore store(
      sender_, SystemClock(), random_, [&] { return settings; }, stats_);
  store.WatchDirectories(InotifyDirWatch);
  ASSERT_FALSE(fs::exists(Dir()));
  // The reader marks the log when it sends, so the scan after a send is the first junk line
  // after the mark.
  const std::string sent = "test: file sent";
  const std::string junk = "Invalid file Name: junk";
  sender_.Reset([&sent](const Call&) {
    log::INFOF("{}", sent);
    return true;
  });
  std::thread reader([&] { store.RunReader(Service::kTransfer, Dir()); });
  // Gives the reader time to go idle while its directory does not exist yet, so the writes below
  // have to wake it.
  std::this_thread::sleep_for(1500ms);

  Put(Dir(), "junk", "");  // every scan logs it
  // Seconds on the clock the store reads (time() may lag it by a tick).
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  Put(Dir(), now() - 100, Lines(1));
  EXPECT_TRUE(Eventually([&] { return sender_.Calls().size() == 1; }, 30s, 10ms));
  // The scan that sees the sent file gone.
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string logs = Logs();
        // Only a junk line after the mark counts. Earlier ones may come from scans made before the
        // file was sent.
        const size_t mark = logs.find(sent);
        return mark != std::string::npos && logs.find(junk, mark) != std::string::npos;
      },
      30s, 50ms))
      << Logs();
  // Events of the test's own writes may still be queued behind the send and wake one more
  // scan: wait until the reader has been quiet for a stretch longer than a second (a reader
  // that scans every second never is), then it must stay quiet.
  size_t scans = CountOf(Logs(), junk);
  EXPECT_TRUE(Eventually(
      [&] {
        std::this_thread::sleep_for(1500ms);
        const size_t now_scans = CountOf(Logs(), junk);
        const bool quiet = now_scans == scans;
        scans = now_scans;
        return quiet;
      },
      30s, 10ms))
      << "the idle reader kept scanning: " << Logs();
  // A reader that scanned each second would add about three more junk lines in this time.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(CountOf(Logs(), junk), scans);  // quiet since

  // Named by the current second, so it is not eligible yet. Its arrival alone must not send it;
  // the reader has to wake again when it falls due.
  const int64_t named = now();
  Put(Dir(), named, Lines(2));
  EXPECT_TRUE(Eventually([&] { return sender_.Calls().size() == 2; }, 60s, 10ms));
  // Whole seconds above 2, so at least 3 have passed: the same exclusive limit as in the scan
  // test.
  EXPECT_GT(now() - named, settings.splittime);  // not before it was eligible
  EXPECT_EQ(sender_.Sizes(), (std::vector<size_t>{1, 2}));

  const auto asked = std::chrono::steady_clock::now();
  store.Stop();
  reader.join();
  // Well short of the idle wait that a missed wake-up would cost.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, ResendStore::kMaxIdleWait / 2);
}

TEST_F(ResendStoreTest, FileStateEntriesExpireAfterAnHourAndArePurged) {
  FileStateMap& states = store_.file_states();
  states.ModifyFileState("a", true);
  clock_.Advance(std::chrono::minutes(59));
  EXPECT_TRUE(states.IsWriting("a"));
  // Without this renewal the next check, 118 minutes after the first mark, would find the entry
  // expired.
  states.ModifyFileState("a", true);  // restarts the hour
  clock_.Advance(std::chrono::minutes(59));
  EXPECT_TRUE(states.IsWriting("a"));
  // Now 61 minutes after the renewal, just over the hour.
  clock_.Advance(std::chrono::minutes(2));
  EXPECT_FALSE(states.IsWriting("a"));
  states.ModifyFileState("b", false);
  EXPECT_EQ(states.Size(), 2u);  // "a" expired but not yet purged
  clock_.Advance(std::chrono::hours(10));
  EXPECT_FALSE(states.IsWriting("b"));
  // Nothing here asks for a purge; expired entries go away in the course of ordinary lookups.
  EXPECT_EQ(states.Size(), 0u);
}

}  // namespace
}  // namespace k3::delivery

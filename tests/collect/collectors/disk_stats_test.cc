/*
 * Checks the path from /proc/diskstats text to per-device readings and on to I/O rates. The parser
 * tests pass text straight in; the history tests write it under a temporary root, move a fake
 * clock on, call UpdateDiskStats and then read samples, gauges, the table or JSON back. Rates come
 * from the two readings kept for a device, so a test needs two updates in different seconds before
 * it can expect samples. The last test runs the same parsing against the real host.
 */
#include "collect/collectors/disk_stats.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <prometheus/metric_family.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>

#include "collect/collectors/sample_helpers.h"
#include "collect/host_gauges.h"
#include "log/logger.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace k3::collect {
namespace {

using testing::LogCapture;

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Fixture(const std::string& name) {
  return testing::ReadFile(std::filesystem::path(K3_SOURCE_DIR) / "tests/collect/collectors/fixtures/disk" /
                           name);
}

// Time stands still until a test calls Set or Advance, which makes the intervals between readings
// exact. The mutex lets another thread call Now while the test moves the time.
class FakeClock final : public Clock {
 public:
  time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Returns at once and leaves now_ alone, so sleeping does not make time pass here.
  void SleepFor(milliseconds) override {}
  void Set(time_point t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  std::mutex mu_;
  // Starts on a whole second, so steps of 1000 ms land on whole seconds too.
  time_point now_{seconds(1700000000)};
};

// Returns nullopt when no series carries the device label, which lets a test tell a missing gauge
// from one that is 0.
std::optional<double> GaugeValue(const GaugeFamily& family, const std::string& device) {
  for (const auto& mf : family.registry()->Collect()) {
    for (const auto& m : mf.metric) {
      for (const auto& l : m.label) {
        if (l.name == "device" && l.value == device) return m.gauge.value;
      }
    }
  }
  return std::nullopt;
}


TEST(ParseDiskStatsTest, FieldCountMustFitTheKernel) {
  LogCapture logs;
  const auto ts = Clock::time_point(seconds(1700000000));
  struct Case {
    const char* fixture;
    const char* release;
    std::vector<std::string> devices;
  };
  // A column count that does not fit the release is not an error: the parse succeeds with an empty
  // list. The same 14-column file gives three devices on 3.10 and none on 4.18.
  const Case cases[] = {
      {"diskstats_14", "3.10.0-1160.el7.x86_64", {"sda", "sda1", "dm-0"}},  // sr0 never read
      {"diskstats_18", "4.18.0-348.el8.x86_64", {"sda", "sda1", "sdb", "vda"}},
      {"diskstats_14", "4.18.0-348.el8.x86_64", {}},
      {"diskstats_20", "5.10.0-21-amd64", {"vda"}},  // loop and zram devices never read
      {"diskstats_20", "6.18.44-fc-v2633", {"vda"}},
      {"diskstats_20", "", {}},
  };
  for (const Case& c : cases) {
    auto got = ParseDiskStats(Fixture(c.fixture), c.release, ts);
    ASSERT_TRUE(got.ok()) << got.error();
    std::vector<std::string> devices;
    for (const DiskStats& s : *got) devices.push_back(s.Device);
    // Comparing vectors checks the order of the devices as well as their names.
    EXPECT_EQ(devices, c.devices) << c.fixture << " on " << c.release;
  }
  const std::string log = logs.Text();
  // One compare line per device line of the mismatched file (sr0 is skipped before the gate).
  size_t compare_lines = 0;
  // Restarts one character after the last hit, so repeated messages are all counted. The three
  // expected are for sda, sda1 and dm-0 in the 4.18 case.
  for (size_t at = log.find("size: 14"); at != std::string::npos;
       at = log.find("size: 14", at + 1)) {
    ++compare_lines;
  }
  EXPECT_EQ(compare_lines, 3u) << log;
  EXPECT_NE(log.find("[util][KernelVersion][Compare] compare kernel version got false, version: "
                     "4.18, size: 14"),
            std::string::npos);

  // Columns 4 to 14 in table order; the discard and flush columns of newer kernels are ignored.
  auto vda = ParseDiskStats(Fixture("diskstats_20"), "5.10.0", ts);
  ASSERT_TRUE(vda.ok());
  ASSERT_EQ(vda->size(), 1u);
  // 254 and 0 are the major and minor device numbers; after the name come eleven counters and then
  // the time that was passed to the parser.
  const DiskStats want{254,   0,        "vda",  81160, 10816,  6660842, 93302, 79038,
                       41738, 55078776, 398140, 0,     124744, 543108,  ts};
  EXPECT_EQ((*vda)[0], want);
}

TEST(ParseDiskStatsTest, OneMalformedNumberFailsTheReading) {
  const auto ts = Clock::time_point(seconds(1));
  const std::string good = "8 0 sda 1 2 3 4 5 6 7 8 9 10 11\n";
  // A line with too few columns is skipped and does not fail the reading, unlike the full-width
  // lines below that hold a bad number.
  EXPECT_TRUE(ParseDiskStats(good + "short line\n", "3.10", ts).ok());
  // The bad value sits in the last counter, in the minor number, and in a counter with a minus
  // sign. The last matters because the C library's unsigned conversions accept a minus and wrap
  // the value. The good sda line comes first, to show that no partial list is returned.
  for (const char* bad : {"8 0 sdb 1 2 3 4 5 6 7 8 9 10 x\n", "8 z sdb 1 2 3 4 5 6 7 8 9 10 11\n",
                          "8 0 sdb 1 -2 3 4 5 6 7 8 9 10 11\n"}) {
    EXPECT_FALSE(ParseDiskStats(good + bad, "3.10", ts).ok()) << bad;
  }
}

TEST(ListDiskStatsTest, MissingFileIsNamed) {
  testing::TempDir root;
  FakeClock clock;
  auto got = ListDiskStats(host::HostFs(root.path().string()), "5.10", clock);
  ASSERT_FALSE(got.ok());
  // The message gives the path as seen inside the root, without the temporary directory in front.
  EXPECT_EQ(got.error(), "/proc/diskstats not exists");
}

// 20-column line (kernel 5.5 and later) with the counters the I/O rates use.
struct Counters {
  // Defaults to 1 because the parser leaves out devices that were never read; with 0 a plain
  // Line("sda", {}) would yield no device.
  uint64_t reads = 1, read_merged = 0, read_sectors = 0, msec_read = 0;
  uint64_t writes = 0, write_merged = 0, write_sectors = 0, msec_write = 0;
  uint64_t msec_total = 0;
};
std::string Line(const std::string& dev, const Counters& c) {
  // Three identifying columns, eight counters, a fixed 0 for the I/Os in flight, the busy time and
  // seven zeros make 20, the width that the fixture's 5.10 release requires.
  return fmt::format("8 0 {} {} {} {} {} {} {} {} {} 0 {} 0 0 0 0 0 0 0\n", dev, c.reads,
                     c.read_merged, c.read_sectors, c.msec_read, c.writes, c.write_merged,
                     c.write_sectors, c.msec_write, c.msec_total);
}

class DiskStatsHistoryTest : public ::testing::Test {
 protected:
  DiskStatsHistoryTest()
      : cfg_(std::make_shared<config::AgentConfig>()),
        history_(
            host::HostFs(root_.path().string()), clock_, [this] { return cfg_; },
            "5.10.0-21-amd64", gauges_, patterns_) {
    // The entry is a pattern, not a full name: "sd" selects sda and sdb but not vda.
    cfg_->collector.diskstats.device_name.whitelist = {"sd"};
  }
  void Write(const std::string& text) { root_.Write("proc/diskstats", text); }
  // Writes `text`, moves the clock on by `step` and updates.
  void Update(const std::string& text, milliseconds step = milliseconds(1000)) {
    Write(text);
    // The clock has to move before the update, since the reading is stamped with the current time
    // and a second one within the same second is ignored.
    clock_.Advance(step);
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(history_.UpdateDiskStats().ok());
  }

  testing::TempDir root_;
  FakeClock clock_;
  std::shared_ptr<config::AgentConfig> cfg_;
  HostGaugeSet gauges_;
  host::PatternCache patterns_;
  // Declared last so that the clock, gauges and patterns handed to it are built earlier and
  // destroyed later. The lambda reads cfg_ at call time, so a test can edit the configuration
  // after construction.
  DiskStatsHistory history_;
};

TEST_F(DiskStatsHistoryTest, RatesOverOneSecondForWhitelistedDevices) {
  Update(Line("sda", {}) + Line("sdb", {}) + Line("vda", {}));
  EXPECT_FALSE(history_.IOStatsMetrics().has_value()) << "one reading gives no interval";

  // The first reading had reads 1 and the other counters 0, so the increases are 100 reads, 50
  // writes, 2048 sectors read and 1024 written. With 512-byte sectors that is 2048 * 512 = 1048576
  // and 1024 * 512 = 524288 bytes.
  Counters sda{.reads = 101,
               .read_merged = 7,
               .read_sectors = 2048,
               .msec_read = 150,
               .writes = 50,
               .write_merged = 3,
               .write_sectors = 1024,
               .msec_write = 350,
               .msec_total = 1500};
  Update(Line("sda", sda) + Line("sdb", {.reads = 2, .msec_total = 250}) +
         Line("vda", {.reads = 9}));
  auto samples = history_.IOStatsMetrics();
  ASSERT_TRUE(samples.has_value());
  // Eight metrics for two devices.
  EXPECT_EQ(samples->size(), 16u);  // sda and sdb, not vda
  const auto a = ByMetric(*samples, "device=sda");
  EXPECT_EQ(a, (std::map<std::string, double>{
                   {"sys.host.disk.io.read.bytes", 1048576},
                   {"sys.host.disk.io.write.bytes", 524288},
                   {"sys.host.disk.io.read.requests", 100},
                   {"sys.host.disk.io.write.requests", 50},
                   {"sys.host.disk.io.await", 3},  // (150 + 350) ms / 150 requests
                   {"sys.host.disk.io.rrqm.requests", 7},
                   {"sys.host.disk.io.wrqm.requests", 3},
                   {"sys.host.disk.io.util", 100},  // 1500 ms busy in 1000 ms: capped
               }));
  // 250 ms busy in 1000 ms is 25 percent.
  EXPECT_EQ(ByMetric(*samples, "device=sdb")["sys.host.disk.io.util"], 25);
  EXPECT_EQ((*samples)[0]->metrictype(), "gauge");

  HostGaugeSet& g = gauges_;
  EXPECT_EQ(GaugeValue(g.disk_io_read_bytes, "sda"), 1048576);
  EXPECT_EQ(GaugeValue(g.disk_io_write_bytes, "sda"), 524288);
  EXPECT_EQ(GaugeValue(g.disk_io_read_requests, "sda"), 100);
  EXPECT_EQ(GaugeValue(g.disk_io_util, "sdb"), 25);
  // A device outside the whitelist gets no gauge series at all, not one with value 0.
  EXPECT_FALSE(GaugeValue(g.disk_io_util, "vda").has_value());

  // Over two seconds the rates are per second, but the request gauges keep the raw counts.
  sda.reads += 400;
  sda.read_sectors += 4096;
  // The clock moves 2.5 s but the interval counts as 2 whole seconds: 400 reads / 2 = 200 and 4096
  // * 512 / 2 = 1048576. Dividing by 2.5 would give 160 reads.
  Update(Line("sda", sda) + Line("sdb", {.reads = 2, .msec_total = 250}) +
             Line("vda", {.reads = 9}),
         milliseconds(2500));
  samples = history_.IOStatsMetrics();
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(ByMetric(*samples, "device=sda")["sys.host.disk.io.read.requests"], 200);
  EXPECT_EQ(ByMetric(*samples, "device=sda")["sys.host.disk.io.read.bytes"], 1048576);
  // The raw count is the increase since the previous reading, not the running total of 501.
  EXPECT_EQ(GaugeValue(g.disk_io_read_requests, "sda"), 400);

  // No new reading is taken here: the filters apply to the stored readings when samples are asked
  // for. "a$" matches sda and overrides the whitelist, while sdb still yields samples.
  cfg_->collector.diskstats.device_name.blacklist = {"a$"};
  samples = history_.IOStatsMetrics();
  ASSERT_TRUE(samples.has_value());
  EXPECT_TRUE(ByMetric(*samples, "device=sda").empty());
  cfg_->collector.diskstats.device_name.whitelist.clear();
  EXPECT_FALSE(history_.IOStatsMetrics().has_value()) << "an empty whitelist selects nothing";
}

TEST_F(DiskStatsHistoryTest, DeviceCountChangeRestartsEveryDevice) {
  Update(Line("sda", {.reads = 1}));
  Update(Line("sda", {.reads = 11}));
  ASSERT_TRUE(history_.IOStatsMetrics().has_value());

  // Going from one device to two fills both slots of sda with the new reading, so its step from 11
  // to 21 is never reported as a rate.
  Update(Line("sda", {.reads = 21}) + Line("sdb", {.reads = 5}));
  DiskStatsMap map = history_.GetDiskStats();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map["sda"][0], map["sda"][1]);
  EXPECT_EQ(map["sda"][0].ReadRequests, 21u);
  EXPECT_FALSE(history_.IOStatsMetrics().has_value());

  Update(Line("sda", {.reads = 31}) + Line("sdb", {.reads = 6}));
  auto samples = history_.IOStatsMetrics();
  ASSERT_TRUE(samples.has_value());
  // Counted from the restart reading: 31 - 21 = 10 for sda and 6 - 5 = 1 for sdb, over one second.
  EXPECT_EQ(ByMetric(*samples, "device=sda")["sys.host.disk.io.read.requests"], 10);
  EXPECT_EQ(ByMetric(*samples, "device=sdb")["sys.host.disk.io.read.requests"], 1);

  // A device that goes away is dropped from the table.
  Update(Line("sdb", {.reads = 7}));
  map = history_.GetDiskStats();
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.count("sda"), 0u);
}

TEST_F(DiskStatsHistoryTest, WrappedMillisecondCountersAndDeviceResets) {
  // sdb is there throughout, so the device count never changes.
  // 32-bit millisecond columns wrap: the increase is taken modulo 2^32.
  Update(Line("sda", {.reads = 1, .msec_read = 4294967000, .writes = 1, .msec_total = 4294967200}) +
         Line("sdb", {.reads = 1}));
  // For msec_read, 4294967296 - 4294967000 + 200 = 496; for msec_total, 4294967296 - 4294967200 +
  // 300 = 396.
  Update(Line("sda", {.reads = 11, .msec_read = 200, .writes = 1, .msec_total = 300}) +
         Line("sdb", {.reads = 1}));
  auto samples = history_.IOStatsMetrics();
  ASSERT_TRUE(samples.has_value());
  auto sda = ByMetric(*samples, "device=sda");
  EXPECT_DOUBLE_EQ(sda["sys.host.disk.io.util"], 39.6);  // 396 ms busy in 1000 ms
  // 496 / 10 is 49.6; the await value drops the fraction, whereas util above keeps it.
  EXPECT_EQ(sda["sys.host.disk.io.await"], 49);         // 496 ms over 10 requests
  EXPECT_EQ(sda["sys.host.disk.io.read.requests"], 10);

  // A reset (the counters start again from small values): nothing for this pair of readings,
  // then rates again from the next one.
  Update(Line("sda", {.reads = 2, .msec_total = 5}) + Line("sdb", {.reads = 3}));
  samples = history_.IOStatsMetrics();
  ASSERT_TRUE(samples.has_value());
  // Only the device that was reset loses its samples; sdb goes on with 3 - 1 = 2 reads.
  EXPECT_TRUE(ByMetric(*samples, "device=sda").empty());
  EXPECT_EQ(ByMetric(*samples, "device=sdb")["sys.host.disk.io.read.requests"], 2);
  Update(Line("sda", {.reads = 4, .msec_total = 105}) + Line("sdb", {.reads = 3}));
  samples = history_.IOStatsMetrics();
  ASSERT_TRUE(samples.has_value());
  // The reading after the reset is the new base: 105 - 5 = 100 ms busy in 1000 ms.
  EXPECT_EQ(ByMetric(*samples, "device=sda")["sys.host.disk.io.util"], 10);

  // A counter past 32 bits that goes down cannot have wrapped.
  Update(Line("sda", {.reads = 5, .msec_total = 5'000'000'000}) + Line("sdb", {.reads = 4}));
  // The reads still rise from 5 to 6, so the fall of msec_total alone is enough to drop the
  // samples of sda.
  Update(Line("sda", {.reads = 6, .msec_total = 1000}) + Line("sdb", {.reads = 5}));
  samples = history_.IOStatsMetrics();
  ASSERT_TRUE(samples.has_value());
  EXPECT_TRUE(ByMetric(*samples, "device=sda").empty());
}

TEST_F(DiskStatsHistoryTest, SecondReadingInTheSameSecondIsIgnored) {
  Update(Line("sda", {.reads = 1}));
  Update(Line("sda", {.reads = 5}), milliseconds(1000));
  // The three readings fall at 1, 2 and 2.010 seconds after the start. The last shares its second
  // with the one before, so it is dropped, yet the update still reports success.
  Update(Line("sda", {.reads = 9}), milliseconds(10));
  const DiskStatsMap map = history_.GetDiskStats();
  EXPECT_EQ(map.at("sda")[0].ReadRequests, 5u);
  EXPECT_EQ(map.at("sda")[1].ReadRequests, 1u);
}

TEST_F(DiskStatsHistoryTest, FailedReadingIsLoggedAndKeepsTheTable) {
  LogCapture logs;
  Update(Line("sda", {.reads = 1}));
  std::filesystem::remove(root_.path() / "proc/diskstats");
  const Status st = history_.UpdateDiskStats();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "/proc/diskstats not exists");
  EXPECT_NE(logs.Text().find("[ERROR][func][UpdateDiskStats] collect disk stats failed: "
                             "/proc/diskstats not exists\n"),
            std::string::npos)
      << logs.Text();
  // The entry from the last good reading survives the failure.
  EXPECT_EQ(history_.GetDiskStats().size(), 1u);

  // The sdb line has all 20 columns, so it passes the column check and fails on the x. The valid
  // sda line does not rescue the reading, and sdb must not enter the table.
  Write(Line("sda", {.reads = 1}) + "8 1 sdb 1 2 3 4 5 6 7 8 9 10 x 0 0 0 0 0 0\n");
  // Moves to a new second so that the same-second rule cannot be what keeps the table unchanged.
  clock_.Advance(seconds(1));
  EXPECT_FALSE(history_.UpdateDiskStats().ok());
  EXPECT_EQ(history_.GetDiskStats().size(), 1u);
}

TEST_F(DiskStatsHistoryTest, JsonFormNewestFirstWithFractionalTime) {
  // Before the first reading the result is an empty object, not null or an empty string.
  EXPECT_EQ(history_.GetDiskStatsJson(), "{}");
  clock_.Set(Clock::time_point(seconds(1700000000)) + std::chrono::nanoseconds(123456789));
  Write(Line("sda", {.reads = 1}));
  ASSERT_TRUE(history_.UpdateDiskStats().ok());
  // A whole-second step keeps the fraction, so the newest slot also ends in .123456789.
  clock_.Advance(seconds(1));
  Write(Line("sda", {.reads = 2}));
  ASSERT_TRUE(history_.UpdateDiskStats().ok());

  auto parsed = json::Parse(history_.GetDiskStatsJson());
  ASSERT_TRUE(parsed.ok());
  const json::Json& slots = (*parsed)["sda"];
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0]["ReadRequests"], 2);
  EXPECT_EQ(slots[1]["ReadRequests"], 1);
  EXPECT_EQ(slots[0]["Device"], "sda");
  // Three identifying fields, eleven counters and TS.
  EXPECT_EQ(slots[0].size(), 15u);
  // Accepts Z or a numeric offset, so the test does not depend on the time zone of the host.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123456789(Z|[+-]\d\d:\d\d))");
  EXPECT_TRUE(std::regex_match(slots[0]["TS"].get<std::string>(), rfc3339)) << slots[0]["TS"];

  // Trailing zeros of the fraction are dropped, and a whole second has none.
  const auto half = Clock::time_point(seconds(1700000000)) + milliseconds(500);
  EXPECT_TRUE(
      std::regex_match(FormatRfc3339Nano(half), std::regex(R"(.*:\d\d\.5(Z|[+-]\d\d:\d\d))")))
      << FormatRfc3339Nano(half);
  EXPECT_TRUE(std::regex_match(FormatRfc3339Nano(Clock::time_point(seconds(1700000000))),
                               std::regex(R"(.*T\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
}

// Parses /proc/diskstats of this host with the real release and compares it with the raw file
// read independently (before, so the counters can only have grown since).
TEST(DiskStatsLiveHostTest, ParsesTheRealFileWithTheRealRelease) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  std::map<std::string, std::pair<uint64_t, uint64_t>> raw;  // device -> reads, sectors read
  {
    std::ifstream in("/proc/diskstats");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string major, minor, dev;
      uint64_t reads = 0, merged = 0, sectors = 0;
      // Applies the parser's own rule that a device needs at least one read; otherwise the two
      // device counts could not agree.
      if (fields >> major >> minor >> dev >> reads >> merged >> sectors && reads > 0) {
        raw[dev] = {reads, sectors};
      }
    }
  }
  if (raw.empty()) GTEST_SKIP() << "no block device with reads on this host";

  FakeClock clock;
  // The real root with a fake clock: the counters are live, but the timestamp can be compared
  // exactly.
  auto got = ListDiskStats(host::HostFs("/"), u.release, clock);
  ASSERT_TRUE(got.ok()) << got.error();
  // If the column count did not fit the release, the list would be empty and this would fail,
  // which is why the release is printed.
  ASSERT_EQ(got->size(), raw.size()) << "release " << u.release;
  for (const DiskStats& s : *got) {
    ASSERT_EQ(raw.count(s.Device), 1u) << s.Device;
    const auto [reads, sectors] = raw[s.Device];
    EXPECT_GE(s.ReadRequests, reads) << s.Device;
    // An upper bound as well, so that a much larger number from a wrong column would not pass as
    // growth.
    EXPECT_LT(s.ReadRequests - reads, 1000000u) << s.Device;
    EXPECT_GE(s.ReadSectors, sectors) << s.Device;
    EXPECT_EQ(s.TS, clock.Now());
  }
}

}  // namespace
}  // namespace k3::collect

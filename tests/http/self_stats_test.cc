#include "http/self_stats.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "collect/collect_stats.h"
#include "core/json.h"
#include "core/self_stats.h"
#include "delivery/delivery_stats.h"
#include "discovery/grpc_cache.h"
#include "discovery/name_container.h"
#include "host/host_fs.h"
#include "host/proc_info.h"
#include "http/push_counters.h"
#include "log/logger.h"
#include "testutil/pid_stat_line.h"
#include "testutil/temp_dir.h"

namespace k3::http {
namespace {

using json::Json;
using std::chrono::seconds;

constexpr int64_t kBootTime = 1700000000;  // 2023-11-14 22:13:20 UTC

// Confined to the test thread.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(time_point now) : now_(now) {}
  time_point Now() override { return now_; }
  // Sleeping moves the clock forward instead of waiting, so time only passes when a test or the
  // code under test asks for it.
  void SleepFor(std::chrono::milliseconds d) override { now_ += d; }
  time_point now_;
};

// Sets the process's time zone for the scope. Thread-compatible: callers must synchronize.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid afterwards.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // A zone that was not set before is removed again rather than set to an empty string, which
    // would mean something else to the C library.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set. Scopes may overlap: each one saves what it found, and leaving them
  // in reverse order brings the first value back.
  std::optional<std::string> old_;
};

// The fixture /proc of an agent started 10 s after boot that has used 2 s user and 1 s system
// time, holds 2560 resident pages and runs three threads.
void WriteProcTree(const testing::TempDir& dir) {
  // Times are in clock ticks, 100 to the second: 200 and 100 are the 2 s and 1 s of CPU time, and
  // 1000 is the start 10 s after boot.
  dir.Write("proc/self/stat", host::AgentStatLine(200, 100, 3, 1000, 2560));
  dir.Write("proc/stat", host::ProcStatText(kBootTime));
  for (const char* tid : {"4242", "4243", "4250"}) {
    dir.Write(fmt::format("proc/self/task/{}/comm", tid), "k3\n");
  }
}

// Snapshot keys carry a common suffix; tests write the part before it.
std::string K(const std::string& dotted) { return dotted + kStatsSuffix; }

// Everything one snapshot reads, owned by the test.
class SelfStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log::TryInitLogger(logs_.path().string(), "t_", ".log", 1, "DEBUG").ok());
    WriteProcTree(proc_);
  }

  // The file system and page size are replaced so that the process data comes from the fixture
  // tree and pages count as 4 KiB, whatever machine runs the test.
  StatsSources Sources() {
    StatsSources s{collect_, delivery_, plugins_, push_, transfer_pool_, hbs_pool_, self_, clock_};
    s.fs = host::HostFs(proc_.path().string());
    s.page_size = 4096;
    return s;
  }

  testing::TempDir logs_;
  testing::TempDir proc_;
  // 210 s after boot and so 200 s after the agent's start, the span over which its CPU share is
  // worked out.
  FixedClock clock_{FixedClock::time_point(seconds(kBootTime + 10 + 200))};
  SelfStatCounters self_;
  collect::CollectStats collect_;
  delivery::DeliveryStats delivery_;
  PluginStats plugins_;
  PushCounters push_;
  discovery::NameContainer names_{SystemRandom()};
  // Counts creations for the pool alone. The snapshot's create keys come from self_, so opening
  // connections in a test does not change them.
  std::atomic<int64_t> transfer_created_{0};
  std::atomic<int64_t> hbs_created_{0};
  // The pools use the names, the counters and the clock, so those have to be declared before them.
  discovery::GrpcCache transfer_pool_{names_, discovery::CreationMeter{&transfer_created_, nullptr},
                                      clock_, SystemRandom(),
                                      [] { return std::string("127.0.0.1"); }};
  discovery::GrpcCache hbs_pool_{names_, discovery::CreationMeter{&hbs_created_, nullptr}, clock_,
                                 SystemRandom(), [] { return std::string("127.0.0.1"); }};
};

TEST_F(SelfStatsTest, FreshSnapshotHasEveryKeyWithZerosAndEmptyPluginObjects) {
  // The start time is written in local time, so the zone has to be fixed before the snapshot is
  // taken.
  ScopedTimeZone utc("UTC0");
  Json snap = StatsSnapshot(Sources());

  const std::map<std::string, std::vector<std::string>> want = {
      {"transferconninfo",
       {"kestrel3.create.grpc.transfer.connections",
        "kestrel3.current.grpc.transfer.connections.num",
        "kestrel3.current.grpc.transfer.connections.time"}},
      {"hbsconninfo",
       {"kestrel3.create.grpc.hbs.connections", "kestrel3.current.grpc.hbs.connections.num",
        "kestrel3.current.grpc.hbs.connections.time"}},
      {"buildin",
       {"kestrel3.collect.build.in.data", "kestrel3.collect.build.current.latency",
        "kestrel3.collect.build.max.latency"}},
      {"plugin",
       {"kestrel3.collect.plugin.current.latency", "kestrel3.collect.plugin.max.latency",
        "kestrel3.collect.plugin.failed.num"}},
      {"data",
       {"kestrel3.collect.total.data", "kestrel3.collect.success.data",
        "kestrel3.collect.failed.data", "kestrel3.collect.plugin.data", "kestrel3.retry.request",
        "kestrel3.gray.retry.request", "kestrel3.fill.point.unmarshall.failed.nums",
        "kestrel3.fill.point.dropped.nums"}},
      {"thirdpart",
       {"kestrel3.thirdpart.success.data", "kestrel3.thirdpart.failed.req",
        "kestrel3.thirdpart.invalid.points", "kestrel3.thirdpart.transfer.current.latency",
        "kestrel3.thirdpart.transfer.max.latency", "kestrel3.thirdpart.gray.success.data",
        "kestrel3.thirdpart.gray.transfer.current.latency",
        "kestrel3.thirdpart.gray.transfer.max.latency", "kestrel3.thirdpart.gray.failed.req",
        "kestrel3.thirdpart.gray.invalid.points"}},
      {"transfer",
       {"kestrel3.collect.transfer.current.latency", "kestrel3.collect.transfer.max.latency"}},
      {"proc",
       {"kestrel3.collect.LastUploadTime", "kestrel3.collect.memUsage(m)",
        "kestrel3.collect.cpuPercent", "kestrel3.collect.threads", "kestrel3.collect.startTime"}},
  };
  ASSERT_TRUE(snap.is_object());
  // Together with the lookup of each group below, the equal size rules out groups that are not
  // expected.
  ASSERT_EQ(snap.size(), want.size());
  for (const auto& [group, keys] : want) {
    SCOPED_TRACE(group);
    ASSERT_TRUE(snap.contains(group));
    // Comparing whole sets reports a missing key and a surplus one alike.
    std::set<std::string> got_keys;
    for (const auto& [k, v] : snap[group].items()) got_keys.insert(k);
    std::set<std::string> want_keys;
    for (const std::string& k : keys) want_keys.insert(K(k));
    EXPECT_EQ(got_keys, want_keys);
  }

  // These keys hold one entry per address or per plugin, so with nothing to report they are empty
  // objects rather than zero.
  const std::set<std::string> object_keys = {K("kestrel3.current.grpc.transfer.connections.num"),
                                             K("kestrel3.current.grpc.transfer.connections.time"),
                                             K("kestrel3.current.grpc.hbs.connections.num"),
                                             K("kestrel3.current.grpc.hbs.connections.time"),
                                             K("kestrel3.collect.plugin.current.latency"),
                                             K("kestrel3.collect.plugin.max.latency"),
                                             K("kestrel3.collect.plugin.failed.num")};
  // The group "proc" is left out because the fixture gives it values other than zero; they are
  // checked at the end.
  for (const char* group :
       {"transferconninfo", "hbsconninfo", "buildin", "plugin", "data", "thirdpart", "transfer"}) {
    for (const auto& [k, v] : snap[group].items()) {
      SCOPED_TRACE(k);
      if (object_keys.count(k)) {
        EXPECT_EQ(v, Json::object());
      } else {
        EXPECT_TRUE(v.is_number());
        EXPECT_EQ(v.get<double>(), 0);
      }
    }
  }
  // Counters are integers; the failed difference is a floating-point number.
  EXPECT_TRUE(snap["data"][K("kestrel3.collect.total.data")].is_number_integer());
  // Fixed as a float even though its value here is zero, since readers of the JSON may depend on
  // the type.
  EXPECT_TRUE(snap["data"][K("kestrel3.collect.failed.data")].is_number_float());

  const Json& proc = snap["proc"];
  EXPECT_EQ(proc[K("kestrel3.collect.LastUploadTime")], 0);
  EXPECT_EQ(proc[K("kestrel3.collect.memUsage(m)")], 10);  // 2560 pages of 4 KiB
  EXPECT_EQ(proc[K("kestrel3.collect.threads")], 3);
  // Boot at 22:13:20 plus the 1000 ticks, or 10 s, from the stat line.
  EXPECT_EQ(proc[K("kestrel3.collect.startTime")], "2023-11-14T22:13:30Z");
  // 3 s of CPU time, user and system together, over 200 s of life: 3 / 200 is 1.5 percent.
  EXPECT_DOUBLE_EQ(proc[K("kestrel3.collect.cpuPercent")].get<double>(), 1.5);
}

TEST_F(SelfStatsTest, CountersLandUnderTheirKeys) {
  // The numbers set here all differ, so a counter that lands under the wrong key shows up as a
  // wrong value.
  self_.TransferCreateGrpcConnections = 4;
  self_.HbsCreateGrpcConnections = 5;
  collect_.BuiltInSampleCount = 7;
  collect_.BuiltInCurrentLatency = 8;
  collect_.BuiltInMaxLatency = 9;
  collect_.LastUploadTime = 1700000123;
  delivery_.TransferSuccessNum = 3;
  delivery_.TransferRetryNum = 11;
  delivery_.TransferGrayRetryNum = 12;
  delivery_.UnmarshalFailedNum = 13;
  delivery_.ResendDroppedNum = 26;
  delivery_.ThirdPartSuccessNum = 14;
  // The failed requests are counted in push_, while successes, latencies and invalid points of the
  // same group come from delivery_.
  push_.ThirdPartFailedNum = 15;
  delivery_.ThirdPartInvalidPoints = 16;
  delivery_.ThirdPartCurrentLatency = 17;
  delivery_.ThirdPartMaxLatency = 18;
  delivery_.ThirdPartGraySuccessNum = 19;
  delivery_.ThirdPartGrayCurrentLatency = 20;
  delivery_.ThirdPartGrayMaxLatency = 21;
  push_.ThirdPartGrayFailedNum = 22;
  delivery_.ThirdPartGrayInvalidPoints = 23;
  delivery_.TransferCurrentLatency = 24;
  delivery_.TransferMaxLatency = 25;

  Json snap = StatsSnapshot(Sources());
  // The built-in sample count appears twice, as the built-in data and as the total. The failed
  // difference is not listed, as it is derived from two counters and has a test of its own.
  const std::vector<std::tuple<std::string, std::string, int64_t>> want = {
      {"transferconninfo", "kestrel3.create.grpc.transfer.connections", 4},
      {"hbsconninfo", "kestrel3.create.grpc.hbs.connections", 5},
      {"buildin", "kestrel3.collect.build.in.data", 7},
      {"buildin", "kestrel3.collect.build.current.latency", 8},
      {"buildin", "kestrel3.collect.build.max.latency", 9},
      {"data", "kestrel3.collect.total.data", 7},
      {"data", "kestrel3.collect.success.data", 3},
      {"data", "kestrel3.collect.plugin.data", 0},
      {"data", "kestrel3.retry.request", 11},
      {"data", "kestrel3.gray.retry.request", 12},
      {"data", "kestrel3.fill.point.unmarshall.failed.nums", 13},
      {"data", "kestrel3.fill.point.dropped.nums", 26},
      {"thirdpart", "kestrel3.thirdpart.success.data", 14},
      {"thirdpart", "kestrel3.thirdpart.failed.req", 15},
      {"thirdpart", "kestrel3.thirdpart.invalid.points", 16},
      {"thirdpart", "kestrel3.thirdpart.transfer.current.latency", 17},
      {"thirdpart", "kestrel3.thirdpart.transfer.max.latency", 18},
      {"thirdpart", "kestrel3.thirdpart.gray.success.data", 19},
      {"thirdpart", "kestrel3.thirdpart.gray.transfer.current.latency", 20},
      {"thirdpart", "kestrel3.thirdpart.gray.transfer.max.latency", 21},
      {"thirdpart", "kestrel3.thirdpart.gray.failed.req", 22},
      {"thirdpart", "kestrel3.thirdpart.gray.invalid.points", 23},
      {"transfer", "kestrel3.collect.transfer.current.latency", 24},
      {"transfer", "kestrel3.collect.transfer.max.latency", 25},
      {"proc", "kestrel3.collect.LastUploadTime", 1700000123},
  };
  for (const auto& [group, key, value] : want) {
    EXPECT_EQ(snap[group][K(key)], value) << group << " " << key;
  }
}

TEST_F(SelfStatsTest, FailedDataIsTheDistanceBetweenCollectedAndAccepted) {
  // The result is the distance, without a sign: 1000 collected and 1250 accepted give 250, not
  // -250.
  struct Case {
    int64_t collected, accepted;
    double failed;
  };
  // More accepted than collected happens when /api/update pushes are accepted.
  for (const Case& c : {Case{1000, 990, 10}, Case{1000, 1250, 250}, Case{5, 5, 0}}) {
    SCOPED_TRACE(fmt::format("{} collected, {} accepted", c.collected, c.accepted));
    collect_.BuiltInSampleCount = c.collected;
    delivery_.TransferSuccessNum = c.accepted;
    Json data = StatsSnapshot(Sources())["data"];
    EXPECT_EQ(data[K("kestrel3.collect.total.data")], c.collected);
    EXPECT_EQ(data[K("kestrel3.collect.success.data")], c.accepted);
    EXPECT_DOUBLE_EQ(data[K("kestrel3.collect.failed.data")].get<double>(), c.failed);
  }
}

TEST_F(SelfStatsTest, PoolContentsShowPerAddress) {
  ScopedTimeZone utc("UTC0");
  // Creating a connection does not dial, so an address without a server is enough.
  const std::string addr = "127.0.0.5:9000";
  auto a = transfer_pool_.GetOneConn(addr, {{addr}, {}});
  ASSERT_TRUE(a.ok()) << a.error();
  auto b = transfer_pool_.GetOneConn(addr, {{addr}, {}});
  ASSERT_TRUE(b.ok()) << b.error();
  a->conn.Close();
  b->conn.Close();

  Json snap = StatsSnapshot(Sources());
  const Json& g = snap["transferconninfo"];
  EXPECT_EQ(g[K("kestrel3.current.grpc.transfer.connections.num")], (Json{{addr, 2}}));
  const Json& times = g[K("kestrel3.current.grpc.transfer.connections.time")];
  ASSERT_TRUE(times.contains(addr));
  EXPECT_EQ(times[addr], (Json{"2023-11-14 22:16:50", "2023-11-14 22:16:50"}));
  EXPECT_EQ(snap["hbsconninfo"][K("kestrel3.current.grpc.hbs.connections.num")], Json::object());
}

TEST(LocalRfc3339Test, OffsetOfTheLocalZone) {
  const auto t = std::chrono::system_clock::time_point(seconds(kBootTime + 12));
  // In a TZ string the offset counts westward, so "CST-8" lies eight hours east of UTC and
  // 22:13:32 becomes 06:13:32 on the next day.
  ScopedTimeZone east("CST-8");
  EXPECT_EQ(LocalRfc3339(t), "2023-11-15T06:13:32+08:00");
  // The half hour checks the minutes of the offset, and the sign with them: 22:13:32 less 3:30 is
  // 18:43:32.
  ScopedTimeZone west("NST3:30");
  EXPECT_EQ(LocalRfc3339(t), "2023-11-14T18:43:32-03:30");
  // A zero offset is written as Z, not as +00:00.
  ScopedTimeZone utc("UTC0");
  EXPECT_EQ(LocalRfc3339(t), "2023-11-14T22:13:32Z");
}

TEST_F(SelfStatsTest, UnreadableProcessDataLeavesItsKeysOut) {
  // An empty directory stands in for /proc, so none of the files the snapshot wants can be opened.
  testing::TempDir empty;
  StatsSources s = Sources();
  s.fs = host::HostFs(empty.path().string());
  Json proc = StatsSnapshot(s)["proc"];
  // Keys whose source cannot be read are left out instead of shown as zero, which could be taken
  // for a real value. The upload time stays because it comes from a counter, not from /proc.
  EXPECT_EQ(proc, (Json{{K("kestrel3.collect.LastUploadTime"), 0}}));

  // A stat line cut short is refused rather than read from the wrong columns.
  EXPECT_FALSE(host::ParsePidStat("4242 (k3) S 1 2 3").ok());
  EXPECT_FALSE(host::ParsePidStat("no name at all").ok());
  // The text is well formed but has no line with the boot time, which must be an error and not a
  // boot at zero.
  EXPECT_FALSE(host::ParseBootTime("cpu 1 2 3\nctxt 5\n").ok());
}

TEST_F(SelfStatsTest, HandlerAnswersTheSnapshotAsJson) {
  delivery_.TransferSuccessNum = 42;
  Response r = MakeStatsHandler(Sources())(Request{});
  EXPECT_EQ(r.status, 200);
  // The handler's answer is checked both as raw text, for its layout, and parsed, for a value.
  EXPECT_EQ(r.content_type, kJsonType);
  // Keys are written in byte order: the groups, then each group's keys.
  EXPECT_EQ(r.body.rfind("{\"buildin\":{", 0), 0u) << r.body;
  Result<Json> parsed = json::Parse(r.body);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ((*parsed)["data"][K("kestrel3.collect.success.data")], 42);
  // The body ends with the closing brace, with no line feed after it.
  EXPECT_EQ(r.body.back(), '}');
}

}  // namespace
}  // namespace k3::http

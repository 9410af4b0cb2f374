/*
 * Drives network interface collection in three ways: parsing /proc/net/dev text, feeding a
 * NetStats object successive readings, and comparing the parsed counters with this host's own
 * sysfs values. A reading is one UpdateIfStats call on the current content of the tree, and the
 * step clock is moved between readings so that rates have a time span. NetDelta and NetMetrics
 * then answer from the two newest readings, and the gauges are read back through their registry.
 * The fixture's directories, clock and NetStats are shared by all steps of a test, so later
 * expectations depend on the earlier writes and sleeps.
 */
#include "collect/collectors/net_stat.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>

#include "collect/host_gauges.h"
#include "log/logger.h"
#include "testutil/manual_clock.h"
#include "testutil/temp_dir.h"

namespace k3::collect {
namespace {

using std::chrono::milliseconds;

// Ends in a newline because the first interface line is appended to it directly.
const char* const kHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

std::string FixtureRoot() { return std::string(K3_SOURCE_DIR) + "/tests/collect/collectors/fixtures/net"; }

// The returned source holds the shared config by value, so the config outlives this function and
// each call gives the same object. The tests that pass an empty prefix list get interfaces of
// every name.
config::ConfigSource Prefixes(std::vector<std::string> prefixes) {
  auto cfg = std::make_shared<config::AgentConfig>();
  cfg->collector.ifaceprefix = std::move(prefixes);
  return [cfg] { return cfg; };
}

// A /proc/net/dev line with the receive side (bytes, packets, dropped) and transmit side
// (bytes, packets, dropped); the other counters are 0.
std::string DevLine(const std::string& name, int64_t in_bytes, int64_t in_packets,
                    int64_t in_dropped, int64_t out_bytes, int64_t out_packets,
                    int64_t out_dropped) {
  // Each direction has eight columns, and errors sit between packets and drops. For example
  // ("eth0", 10, 1, 2, 20, 3, 4) gives "  eth0: 10 1 0 2 0 0 0 0 20 3 0 4 0 0 0 0".
  return fmt::format("{:>6}: {} {} 0 {} 0 0 0 0 {} {} 0 {} 0 0 0 0\n", name, in_bytes, in_packets,
                     in_dropped, out_bytes, out_packets, out_dropped);
}

// metric -> value per interface tag, and the metric order of each interface.
struct Collected {
  // A metric sent twice for one interface would overwrite its value here but still appear twice in
  // the order list, so checking the order also catches duplicates.
  std::map<std::string, std::map<std::string, double>> values;
  std::map<std::string, std::vector<std::string>> order;
};
// Groups samples by their whole tag string, such as "iface=eth0", and checks on the way that each
// one is a gauge.
Collected Collect(const Samples& samples) {
  Collected c;
  for (const auto& s : samples) {
    EXPECT_EQ(s->metrictype(), "gauge");
    c.values[s->tags()][s->metric()] = s->value();
    c.order[s->tags()].push_back(s->metric());
  }
  return c;
}

// Finds the gauge whose single label has the interface as its value. A missing gauge gives NaN,
// which equals nothing, so an EXPECT_EQ on it fails instead of passing as 0.
double Gauge(const GaugeFamily& f, const std::string& iface) {
  for (const auto& fam : f.registry()->Collect()) {
    for (const auto& m : fam.metric) {
      if (m.label.size() == 1 && m.label[0].value == iface) return m.gauge.value;
    }
  }
  return NAN;
}

TEST(NetIfsTest, ReadsCountersInColumnOrderSkippingIdleAndShortLines) {
  testing::StepClock clock;
  Result<std::vector<NetIf>> ifs = NetIfs(host::HostFs(FixtureRoot()), clock, {});
  ASSERT_TRUE(ifs.ok()) << ifs.error();
  std::vector<std::string> names;
  for (const NetIf& n : *ifs) names.push_back(n.Iface);
  // ifb0/ifb1 never carried a packet; "short" lacks counters.
  EXPECT_EQ(names, (std::vector<std::string>{"lo", "eth0", "bond0", "docker0", "vent1"}));

  // The fixed indices from here on follow the list of names above: 0 lo, 1 eth0, 2 bond0, 3
  // docker0, 4 vent1.
  const NetIf& eth0 = (*ifs)[1];
  const int64_t got[] = {
      eth0.InBytes,     eth0.InPackages,    eth0.InErrors,       eth0.InDropped,
      eth0.InFifoErrs,  eth0.InFrameErrs,   eth0.InCompressed,   eth0.InMulticast,
      eth0.OutBytes,    eth0.OutPackages,   eth0.OutErrors,      eth0.OutDropped,
      eth0.OutFifoErrs, eth0.OutCollisions, eth0.OutCarrierErrs, eth0.OutCompressed};
  // All sixteen values differ, so two swapped columns cannot go unnoticed.
  const int64_t want[] = {52012894, 1295, 1, 2, 3, 4, 5, 6, 63986, 732, 7, 8, 9, 10, 11, 12};
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(got[i], want[i]) << "column " << i + 1;
  EXPECT_EQ(eth0.TotalBytes, 52012894 + 63986);
  EXPECT_EQ(eth0.TotalPackages, 1295 + 732);
  // Totals add both directions: errors 1 + 7, and below it drops 2 + 8.
  EXPECT_EQ(eth0.TotalErrors, 8);
  EXPECT_EQ(eth0.TotalDropped, 10);
  EXPECT_EQ(eth0.TS, clock.Now());

  // Utilisation base from the link speed: 1000 Mb/s; -1 (no speed known), 0 or no file -> 0.
  EXPECT_DOUBLE_EQ(eth0.InPercent, 100.0 * 52012894 * 8 / 1e9);
  // Bytes times 8 are bits, set against the 1e9 bits the link carries in one second: 63986 bytes
  // give about 0.0512. This is a running total like the counters. It becomes a utilisation only
  // when the difference of two readings is divided by the seconds between them.
  EXPECT_DOUBLE_EQ(eth0.OutPercent, 100.0 * 63986 * 8 / 1e9);
  EXPECT_EQ((*ifs)[2].InPercent, 0);   // bond0: speed -1
  EXPECT_EQ((*ifs)[2].OutPercent, 0);
  EXPECT_EQ((*ifs)[0].InPercent, 0);   // lo: no speed file
  EXPECT_EQ((*ifs)[3].InPercent, 0);   // docker0: no speed file
  EXPECT_EQ((*ifs)[4].OutPercent, 0);  // vent1: speed 0
}

TEST(NetIfsTest, PrefixesAreCaseSensitiveBeginnings) {
  Result<std::string> text = host::HostFs(FixtureRoot()).ReadFile("/proc/net/dev");
  ASSERT_TRUE(text.ok());
  std::vector<std::string> names;
  for (const NetIf& n : ParseNetDev(*text, {"eth", "bond"})) names.push_back(n.Iface);
  EXPECT_EQ(names, (std::vector<std::string>{"eth0", "bond0"}));
  // "ETH" would match if case were ignored, and "0" would match eth0 if a prefix could stand
  // anywhere in the name.
  EXPECT_TRUE(ParseNetDev(*text, {"ETH", "0"}).empty());
}

// Gives each test its own root tree and log directory. A test writes proc/net/dev itself before
// the first update, since SetUp supplies only the link speeds.
class NetStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log::TryInitLogger(logdir_.path().string(), "t_", ".log", 1, "DEBUG").ok());
    root_.Write("sys/class/net/eth0/speed", "1000\n");
    // vent1 gets a speed too, so that its utilisation gauge has a nonzero value to check although
    // no utilisation sample is sent for it.
    root_.Write("sys/class/net/vent1/speed", "1000\n");
  }
  // Replaces the whole file, so an interface left out of the lines is gone from the next reading.
  void WriteDev(const std::string& lines) { root_.Write("proc/net/dev", kHeader + lines); }
  std::string Log() {
    // Messages may still be buffered, so they are flushed before the files are read. The directory
    // order is unspecified, which is why the tests search for a text and not for its position.
    log::Flush();
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(logdir_.path())) {
      all += testing::ReadFile(e.path());
    }
    return all;
  }

  testing::TempDir logdir_;
  testing::TempDir root_;
  testing::StepClock clock_;
  HostGaugeSet gauges_;
  // Must stay below the members above: they are initialised in order of declaration, and this
  // initialiser uses root_, clock_ and gauges_.
  NetStats stats_{host::HostFs(root_.path().string()), clock_, Prefixes({}), gauges_};
};

TEST_F(NetStatsTest, RatesUtilisationAndDropsBetweenTheTwoNewestReadings) {
  WriteDev(DevLine("eth0", 1000000, 100, 5, 2000, 50, 1) + DevLine("vent1", 10, 1, 0, 10, 1, 0));
  ASSERT_TRUE(stats_.UpdateIfStats().ok());
  // One reading only: no list at all.
  EXPECT_FALSE(stats_.NetMetrics().has_value());
  // With a single reading the delta is 0, not the counter's own value.
  EXPECT_EQ(stats_.NetDelta("eth0", NetInBytes), 0);

  clock_.SleepFor(milliseconds(10900));  // 10.9 s: whole seconds truncate to 10
  WriteDev(DevLine("eth0", 1000000 + 125000000, 107, 8, 2000 + 5000, 50, 1) +
           DevLine("vent1", 10 + 40, 5, 0, 10, 1, 0));
  ASSERT_TRUE(stats_.UpdateIfStats().ok());
  // Every rate below is therefore divided by 10, not by 10.9.
  EXPECT_EQ(stats_.NetDelta("eth0", NetTS), 10);
  EXPECT_EQ(stats_.NetDelta("eth0", NetInBytes), 125000000);
  // An unknown interface gives 0, the same answer as one whose counter did not move.
  EXPECT_EQ(stats_.NetDelta("nope0", NetInBytes), 0);

  CollectResult r = stats_.NetMetrics();
  ASSERT_TRUE(r.has_value());
  Collected c = Collect(*r);
  const auto& eth0 = c.values["iface=eth0"];
  EXPECT_EQ(c.order["iface=eth0"],
            (std::vector<std::string>{
                "sys.host.net.in.bytes", "sys.host.net.out.bytes", "sys.host.net.in.packets",
                "sys.host.net.out.packets", "sys.host.net.in.errors", "sys.host.net.out.errors",
                "sys.host.net.in.dropped", "sys.host.net.out.dropped", "sys.host.net.in.percent",
                "sys.host.net.out.percent", "sys.host.net.in.dropped.percent",
                "sys.host.net.out.dropped.percent"}));
  // 125000000 bytes / 10 s. The next two work the same way: 5000 / 10 = 500 and 7 packets / 10 =
  // 0.7.
  EXPECT_EQ(eth0.at("sys.host.net.in.bytes"), 1.25e7);
  EXPECT_EQ(eth0.at("sys.host.net.out.bytes"), 500);
  EXPECT_EQ(eth0.at("sys.host.net.in.packets"), 0.7);
  // 1.25e7 bytes/s are 1e8 bits/s, a tenth of the 1e9 bits/s link.
  EXPECT_EQ(eth0.at("sys.host.net.in.percent"), 10.0);
  EXPECT_EQ(eth0.at("sys.host.net.out.percent"), 0);          // 0.0004 rounded
  EXPECT_EQ(eth0.at("sys.host.net.in.dropped"), 3);           // a count, not a rate
  EXPECT_EQ(eth0.at("sys.host.net.in.dropped.percent"), 42);  // 300 / 7, truncated
  // The packet delta is 0 here, so the result has to be 0 and not a division by zero.
  EXPECT_EQ(eth0.at("sys.host.net.out.dropped.percent"), 0);  // no packets sent

  // A "vent" interface: ten samples, without the two utilisation ones ...
  EXPECT_EQ(c.order["iface=vent1"].size(), 10u);
  EXPECT_FALSE(c.values["iface=vent1"].contains("sys.host.net.in.percent"));
  EXPECT_EQ(c.values["iface=vent1"].at("sys.host.net.in.bytes"), 4);
  // ... though its utilisation gauges are kept current.
  HostGaugeSet& g = gauges_;
  EXPECT_DOUBLE_EQ(Gauge(g.net_in_percent, "vent1"), 100.0 * 40 * 8 / 1e9 / 10);
  EXPECT_EQ(Gauge(g.net_in_bytes, "eth0"), 1.25e7);
  // This is 0.0004: the gauge keeps the exact value, while the sample for the same quantity was
  // rounded to 0.
  EXPECT_DOUBLE_EQ(Gauge(g.net_out_percent, "eth0"), 5000.0 * 8 * 100 / 1e9 / 10);
  EXPECT_EQ(Gauge(g.net_out_bytes, "eth0"), 500);

  // Two collections without an update in between see the same readings.
  Collected again = Collect(*stats_.NetMetrics());
  EXPECT_EQ(again.values, c.values);

  // An unreadable file is logged and leaves the table alone.
  std::filesystem::remove(root_.path() / "proc/net/dev");
  // The failure is returned to the caller as well as logged.
  EXPECT_FALSE(stats_.UpdateIfStats().ok());
  EXPECT_NE(Log().find("[ERROR][funcs][UpdateIfStats] collect iface stats failed:open "
                       "/proc/net/dev: no such file or directory"),
            std::string::npos);
  EXPECT_EQ(Collect(*stats_.NetMetrics()).values, c.values);

  // An interface that drops out of the file leaves the table: no more samples for it.
  clock_.SleepFor(milliseconds(10000));
  WriteDev(DevLine("vent1", 90, 9, 0, 10, 1, 0));
  ASSERT_TRUE(stats_.UpdateIfStats().ok());
  Collected later = Collect(*stats_.NetMetrics());
  EXPECT_FALSE(later.values.contains("iface=eth0"));
  EXPECT_EQ(stats_.NetDelta("eth0", NetInBytes), 0);
  // Counted from 50, the last good reading, to 90. The failed update in between did not take the
  // place of that reading.
  EXPECT_EQ(later.values["iface=vent1"].at("sys.host.net.in.bytes"), 4);  // 40 B in 10 s

  // Coming back, it starts over from one reading.
  clock_.SleepFor(milliseconds(10000));
  // eth0 returns with a counter of 5, far below its old 126000000. Had the old reading been kept,
  // the delta would be a large negative number.
  WriteDev(DevLine("eth0", 5, 1, 0, 5, 1, 0) + DevLine("vent1", 90, 9, 0, 10, 1, 0));
  ASSERT_TRUE(stats_.UpdateIfStats().ok());
  EXPECT_FALSE(Collect(*stats_.NetMetrics()).values.contains("iface=eth0"));
}

// The last pass reads eth0, veth48 and veth49. veth49 has been seen only once, so it has no
// samples yet, and veth0 to veth47 have left the file and must have left the table.
TEST_F(NetStatsTest, TableKeepsTheSizeOfTheLiveSetUnderChurn) {
  for (int i = 0; i < 50; ++i) {
    // Every reading: the host's eth0 and two container interfaces, each living for two readings.
    WriteDev(DevLine("eth0", 1000 * (i + 1), 10 * (i + 1), 0, 1000, 10, 0) +
             (i > 0 ? DevLine(fmt::format("veth{}", i - 1), 200, 2, 0, 200, 2, 0) : "") +
             DevLine(fmt::format("veth{}", i), 100, 1, 0, 100, 1, 0));
    ASSERT_TRUE(stats_.UpdateIfStats().ok());
    // A full second, because the time between readings is counted in whole seconds and a shorter
    // step would come out as 0.
    clock_.SleepFor(milliseconds(1000));
  }
  CollectResult r = stats_.NetMetrics();
  ASSERT_TRUE(r.has_value());
  std::set<std::string> tags;
  for (const auto& s : *r) tags.insert(s->tags());
  EXPECT_EQ(tags, (std::set<std::string>{"iface=eth0", "iface=veth48"}));
}

TEST_F(NetStatsTest, LinkSpeedMinusOneGivesZeroUtilisation) {
  root_.Write("sys/class/net/veth0/speed", "-1\n");
  WriteDev(DevLine("veth0", 1000, 10, 0, 1000, 10, 0));
  ASSERT_TRUE(stats_.UpdateIfStats().ok());
  clock_.SleepFor(milliseconds(10000));
  // 125000000 more bytes in 10 s would be 10 percent of a 1000 Mb/s link, so the 0 expected for
  // the receive side comes from the speed and not from rounding.
  WriteDev(DevLine("veth0", 125001000, 20, 0, 2000, 20, 0));
  ASSERT_TRUE(stats_.UpdateIfStats().ok());
  Collected c = Collect(*stats_.NetMetrics());
  EXPECT_EQ(c.values["iface=veth0"].at("sys.host.net.in.percent"), 0);
  EXPECT_EQ(c.values["iface=veth0"].at("sys.host.net.out.percent"), 0);
  // The gauge is set to 0, not left out: a missing one would read as NaN.
  EXPECT_EQ(Gauge(gauges_.net_in_percent, "veth0"), 0);
}

// Counters near the top of the signed 64-bit range (a bogus line, or a huge link speed) wrap
// around as the counters do; under the sanitizers an overflow would end the test.
TEST_F(NetStatsTest, CountersAtTheTopOfTheRangeWrapAround) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  std::vector<NetIf> ifs = ParseNetDev(std::string(kHeader) + DevLine("eth0", kMax, kMax, kMax,
                                                                       kMax, 1, 0),
                                       {});
  // Stops the test before ifs[0] is used on an empty list.
  ASSERT_EQ(ifs.size(), 1u);
  EXPECT_EQ(ifs[0].TotalBytes, -2);  // kMax + kMax wrapped
  // kMax received plus 1 sent wraps to the lowest value.
  EXPECT_EQ(ifs[0].TotalPackages, kMin);

  root_.Write("sys/class/net/eth0/speed", "9223372036854775807\n");
  WriteDev(DevLine("eth0", kMax, 10, kMax, kMax, 10, 0));
  ASSERT_TRUE(stats_.UpdateIfStats().ok());
  clock_.SleepFor(milliseconds(10000));
  // Backwards (a reset interface): the deltas wrap, the packet delta is -1.
  WriteDev(DevLine("eth0", -5, 9, kMin, 0, 9, 0));
  ASSERT_TRUE(stats_.UpdateIfStats().ok());
  // In 64 bits, -5 - (2^63 - 1) = -2^63 - 4, and adding 2^64 gives 2^63 - 4, which is kMax - 3.
  EXPECT_EQ(stats_.NetDelta("eth0", NetInBytes), kMax - 3);  // -5 - kMax wrapped
  EXPECT_EQ(stats_.NetDelta("eth0", NetInPackages), -1);
  CollectResult r = stats_.NetMetrics();
  ASSERT_TRUE(r.has_value());
  Collected c = Collect(*r);
  // inDropped = kMin - kMax = 1 after wrapping; 100 / -1.
  EXPECT_EQ(c.values["iface=eth0"].at("sys.host.net.in.dropped.percent"), -100);
}

TEST(NetStatsPrefixTest, ConfiguredPrefixesChooseTheInterfaces) {
  testing::StepClock clock;
  HostGaugeSet gauges;
  NetStats stats(host::HostFs(FixtureRoot()), clock, Prefixes({"eth", "bond"}), gauges);
  ASSERT_TRUE(stats.UpdateIfStats().ok());
  clock.SleepFor(milliseconds(60000));
  // Reads the same unchanged file again, so all counter deltas are 0. The samples are sent all the
  // same.
  ASSERT_TRUE(stats.UpdateIfStats().ok());
  CollectResult r = stats.NetMetrics();
  ASSERT_TRUE(r.has_value());
  std::set<std::string> tags;
  for (const auto& s : *r) tags.insert(s->tags());
  EXPECT_EQ(tags, (std::set<std::string>{"iface=bond0", "iface=eth0"}));
  // Two interfaces with twelve samples each; neither name begins with "vent", so none lacks the
  // utilisation pair.
  EXPECT_EQ(r->size(), 24u);
}

int64_t ReadCounter(const std::string& iface, const char* name) {
  std::ifstream in("/sys/class/net/" + iface + "/statistics/" + name);
  // Stays -1 when the file cannot be opened, since reading from a failed stream leaves the
  // variable alone. The live test takes a negative value as "not visible here".
  int64_t v = -1;
  in >> v;
  return v;
}

TEST(NetIfsLiveHostTest, CountersMatchSysfsStatistics) {
  // sysfs statistics, read before and after, must bracket the counters of /proc/net/dev.
  std::map<std::string, std::array<int64_t, 4>> before;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net",
                                                           std::filesystem::directory_options{})) {
    const std::string name = e.path().filename().string();
    // The order, received and sent bytes, then received and sent packets, must match the two
    // arrays below, which are compared by index.
    before[name] = {ReadCounter(name, "rx_bytes"), ReadCounter(name, "tx_bytes"),
                    ReadCounter(name, "rx_packets"), ReadCounter(name, "tx_packets")};
  }
  Result<std::vector<NetIf>> ifs = NetIfs(host::HostFs("/"), SystemClock(), {});
  ASSERT_TRUE(ifs.ok()) << ifs.error();
  int compared = 0;
  for (const NetIf& n : *ifs) {
    auto it = before.find(n.Iface);
    if (it == before.end() || it->second[0] < 0) continue;  // another namespace's view
    const std::array<int64_t, 4> after = {
        ReadCounter(n.Iface, "rx_bytes"), ReadCounter(n.Iface, "tx_bytes"),
        ReadCounter(n.Iface, "rx_packets"), ReadCounter(n.Iface, "tx_packets")};
    const int64_t ours[] = {n.InBytes, n.OutBytes, n.InPackages, n.OutPackages};
    for (size_t i = 0; i < 4; ++i) {
      // The counters only grow while the interface stays up, so the parsed value must lie between
      // the two sysfs readings even with traffic flowing.
      EXPECT_LE(it->second[i], ours[i]) << n.Iface << " counter " << i;
      EXPECT_LE(ours[i], after[i]) << n.Iface << " counter " << i;
    }
    ++compared;
  }
  // Interfaces without packets are not listed by NetIfs, so an idle host may leave nothing to
  // compare. The test then reports a skip instead of an empty pass.
  if (compared == 0) GTEST_SKIP() << "no interface has carried traffic";
}

}  // namespace
}  // namespace k3::collect

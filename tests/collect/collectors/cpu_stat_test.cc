#include "collect/collectors/cpu_stat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collect/host_gauges.h"
#include "core/json.h"
#include "log/logger.h"
#include "testutil/temp_dir.h"

namespace k3::collect {
namespace {

namespace fs = std::filesystem;

std::string Fixture(const std::string& rel) {
  return k3::testing::ReadFile(fs::path(K3_SOURCE_DIR) / "tests/collect/collectors/fixtures/cpu" / rel);
}

// The value of the series of `family` whose labels are exactly `labels`; nullopt when absent.
std::optional<double> GaugeValue(const GaugeFamily& family, const prometheus::Labels& labels) {
  for (const auto& f : family.registry()->Collect()) {
    for (const auto& m : f.metric) {
      prometheus::Labels got;
      for (const auto& l : m.label) got[l.name] = l.value;
      if (got == labels) return m.gauge.value;
    }
  }
  return std::nullopt;
}

// A sample as "metric tags value" for compact comparisons.
std::string Describe(const TransferRequest_MetricValue& s) {
  return s.metric() + " " + s.tags() + " " + json::FormatDouble(s.value());
}

class CpuStatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log::TryInitLogger(logs_.path().string(), "t_", ".log", 1, "DEBUG").ok());
  }

  // Puts a fixture (or a literal text) in place as the host's /proc/stat.
  void FeedFixture(const std::string& rel) {
    const std::string text = Fixture(rel);
    ASSERT_FALSE(text.empty()) << rel;
    root_.Write("proc/stat", text);
  }
  void Update() {
    Status st = stats_.UpdateCpuStat();
    ASSERT_TRUE(st.ok()) << st.error();
  }
  void FeedAndUpdate(const std::vector<std::string>& fixtures) {
    for (const std::string& f : fixtures) {
      FeedFixture(f);
      Update();
    }
  }
  Samples Collect() {
    CollectResult r = stats_.CpuMetrics();
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : Samples{};
  }
  std::string LogText() {
    log::Flush();
    std::string out;
    for (const auto& f : fs::directory_iterator(logs_.path())) out += k3::testing::ReadFile(f);
    return out;
  }
  // The samples of one cpu line, as Describe texts.
  static std::vector<std::string> Of(const Samples& samples, const std::string& cpu) {
    std::vector<std::string> out;
    for (const auto& s : samples) {
      if (s->tags() == "cpu=" + cpu) out.push_back(Describe(*s));
    }
    return out;
  }

  k3::testing::TempDir logs_;
  k3::testing::TempDir root_;
  HostGaugeSet gauges_;
  CpuStats stats_{host::HostFs(root_.path().string()), gauges_};
};

TEST_F(CpuStatTest, ParsesARealKernelFile) {
  ProcStat s = ParseProcStat(Fixture("host-stat"));
  ASSERT_EQ(s.Cpus.size(), 3u);
  // cpu0 913390 0 65483 130197 418 0 154 41810 0 0
  EXPECT_EQ(s.Cpus.at("cpu0"), (CpuUsage{.User = 913390,
                                         .Nice = 0,
                                         .System = 65483,
                                         .Idle = 130197,
                                         .Iowait = 418,
                                         .Irq = 0,
                                         .SoftIrq = 154,
                                         .Steal = 41810,
                                         .Guest = 0,
                                         .Total = 1151452}));
  EXPECT_EQ(s.Cpus.at("cpu").User, 1835275u);
  EXPECT_EQ(s.Cpus.at("cpu1").Steal, 39655u);
  EXPECT_EQ(s.Ctxt, 12442060u);
  EXPECT_EQ(s.Processes, 127192u);
  EXPECT_EQ(s.ProcsRunning, 3u);
  EXPECT_EQ(s.ProcsBlocked, 0u);
}

TEST_F(CpuStatTest, CpuLineColumnsKeepTheirPositions) {
  struct Case {
    std::string name;
    std::string text;
    CpuUsage cpu1;
    bool warned;
  };
  const std::vector<Case> cases = {
      // Kernels before guest_nice: nine counters.
      {"ten columns",
       Fixture("ten-columns"),
       {921885, 0, 71335, 116436, 1900, 0, 357, 39655, 0, 1151568},
       false},
      // guest_nice (and anything later) only counts towards Total.
      {"eleven columns", "cpu1 1 2 3 4 5 6 7 8 9 10\n", {1, 2, 3, 4, 5, 6, 7, 8, 9, 55}, false},
      {"twelve columns",
       "cpu1 1 2 3 4 5 6 7 8 9 10 100\n",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 155},
       false},
      // The bad column is neither stored nor summed; Idle stays the 4th column.
      {"abc column",
       Fixture("bad-column"),
       {921885, 0, 0, 116436, 1900, 0, 357, 39655, 0, 1151568 - 71335},
       true},
      {"negative column", "cpu1 1 -2 3\n", {.User = 1, .System = 3, .Total = 4}, true},
      // CRLF line ends, and a later line of the same name replaces the earlier one.
      {"crlf and repeat",
       "cpu1 9 9\r\ncpu1 1 2 3\r\n",
       {.User = 1, .Nice = 2, .System = 3, .Total = 6},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = LogText();
    ProcStat s = ParseProcStat(c.text);
    ASSERT_TRUE(s.Cpus.count("cpu1"));
    EXPECT_EQ(s.Cpus.at("cpu1"), c.cpu1) << s.Cpus.at("cpu1").ToString();
    const std::string logged = LogText().substr(before.size());
    EXPECT_EQ(logged.find("[WARN][funcs][parseCpuFields] ") != std::string::npos, c.warned)
        << logged;
  }
  EXPECT_NE(LogText().find("[WARN][funcs][parseCpuFields] ParseUint64 of cpu1 column 3 "
                           "failed:parsing \"abc\" as an unsigned integer: invalid syntax"),
            std::string::npos)
      << LogText();
}

TEST_F(CpuStatTest, IgnoresShortAndForeignLinesAndZeroesBadCounts) {
  ProcStat s = ParseProcStat(
      "cpu\ncp 5\ncpufreq 7\n\nctxt x\nprocesses 12\nprocs_running\nprocs_blocked 4\n"
      "btime 99\nintr 1 2 3");
  EXPECT_EQ(s.Cpus.size(), 1u);  // "cpufreq" begins with cpu: a CPU line like any other
  EXPECT_EQ(s.Cpus.at("cpufreq").User, 7u);
  EXPECT_EQ(s.Ctxt, 0u);
  EXPECT_EQ(s.Processes, 12u);
  EXPECT_EQ(s.ProcsRunning, 0u);
  EXPECT_EQ(s.ProcsBlocked, 4u);
}

// The sampler parses each reading into the record that dropped out of the history: whatever
// that record held, the result is the fresh parse of the new text.
TEST_F(CpuStatTest, ParsingIntoAnEarlierRecordEqualsAFreshParse) {
  const std::string two = "cpu 3 0 3 0\ncpu0 1 0 1 0\ncpu1 2 0 2 0\nctxt 5\nprocesses 6\n";
  struct Case {
    std::string name;
    std::string earlier;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"same cpus", two, "cpu 9 0 9 0\ncpu0 4 0 4 0\ncpu1 5 0 5 0\nctxt 7\n"},
      {"a cpu gone offline", two, "cpu 9 0 9 0\ncpu0 4 0 4 0\n"},
      {"a new cpu", two, "cpu 9 0 9 0\ncpu0 4 0 4 0\ncpu1 5 0 5 0\ncpu2 1 1 1 1\n"},
      {"a name twice: the later line wins", two, "cpu0 1 1 1 1\ncpu0 2 2 2 2\n"},
      {"counts absent now read 0", two, "cpu 1 1 1 1\nprocs_running 2\n"},
      {"empty text", two, ""},
      {"into an empty record", "", two},
  };
  for (const Case& c : cases) {
    ProcStat into = ParseProcStat(c.earlier);
    ParseProcStat(c.text, into);
    EXPECT_EQ(into, ParseProcStat(c.text)) << c.name << ": " << into.ToString();
  }
}

TEST_F(CpuStatTest, TextAndJsonForms) {
  ProcStat s;
  s.Cpus["cpu0"] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 45};
  s.Cpus["cpu"] = {.User = 10, .Total = 10};
  s.Ctxt = 11;
  s.Processes = 12;
  s.ProcsRunning = 13;
  s.ProcsBlocked = 14;
  EXPECT_EQ(s.Cpus.at("cpu0").ToString(),
            "{User:1, Nice:2, System:3, Idle:4, Iowait:5, Irq:6, SoftIrq:7, Steal:8, Guest:9, "
            "Total:45}");
  EXPECT_EQ(s.ToString(),
            "{Cpus:map[cpu:{User:10, Nice:0, System:0, Idle:0, Iowait:0, Irq:0, SoftIrq:0, "
            "Steal:0, Guest:0, Total:10} cpu0:{User:1, Nice:2, System:3, Idle:4, Iowait:5, Irq:6, "
            "SoftIrq:7, Steal:8, Guest:9, Total:45}], Ctxt:11, Processes:12, ProcsRunning:13, "
            "ProcsBlocking:14}");

  ProcStatHistory h;
  EXPECT_EQ(json::Write(ProcStatsJson(h)), "[null,null]");
  h[0] = s;
  s.Cpus.clear();
  h[1] = s;
  EXPECT_EQ(
      json::Write(ProcStatsJson(h)),
      "[{\"Cpus\":{\"cpu\":{\"Guest\":0,\"Idle\":0,\"Iowait\":0,\"Irq\":0,\"Nice\":0,"
      "\"SoftIrq\":0,\"Steal\":0,\"System\":0,\"Total\":10,\"User\":10},\"cpu0\":{\"Guest\":9,"
      "\"Idle\":4,\"Iowait\":5,\"Irq\":6,\"Nice\":2,\"SoftIrq\":7,\"Steal\":8,\"System\":3,"
      "\"Total\":45,\"User\":1}},\"Ctxt\":11,\"Processes\":12,\"ProcsBlocked\":14,"
      "\"ProcsRunning\":13},{\"Cpus\":{},\"Ctxt\":11,\"Processes\":12,\"ProcsBlocked\":14,"
      "\"ProcsRunning\":13}]");
}

TEST_F(CpuStatTest, NothingUntilTwoReadingsAndAFailedReadKeepsTheHistory) {
  // No /proc/stat yet: the error is returned and logged, nothing is stored.
  Status st = stats_.UpdateCpuStat();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(LogText().find("[ERROR][funcs][CurrentProcStat] read /proc/stat failed:open "
                           "/proc/stat: no such file or directory"),
            std::string::npos);
  EXPECT_FALSE(stats_.GetProcStats()[0].has_value());

  // Sentinels show whether a gauge was touched.
  HostGaugeSet& g = gauges_;
  g.cpu_usage.Set({{"cpu", "cpu"}}, -1);
  g.cpu_softirq_higher50.Set({{"cpu", "cpu"}}, -1);
  FeedAndUpdate({"four-cpus/stat.1"});
  EXPECT_FALSE(stats_.CpuPrepared());
  CollectResult r = stats_.CpuMetrics();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(GaugeValue(g.cpu_usage, {{"cpu", "cpu"}}), -1);
  EXPECT_EQ(GaugeValue(g.cpu_softirq_higher50, {{"cpu", "cpu"}}), -1);
  EXPECT_FALSE(stats_.GetProcStats()[1].has_value());

  FeedAndUpdate({"four-cpus/stat.2"});
  ASSERT_TRUE(stats_.CpuPrepared());
  const ProcStatHistory good = stats_.GetProcStats();
  fs::remove(root_.path() / "proc/stat");
  EXPECT_FALSE(stats_.UpdateCpuStat().ok());
  EXPECT_EQ(stats_.GetProcStats(), good);
  EXPECT_EQ(Collect().size(), 54u);  // still computed from the last two good readings
}

TEST_F(CpuStatTest, FourCpusGiveTenSamplesEachThenTheSoftirqCounts) {
  FeedAndUpdate({"four-cpus/stat.1", "four-cpus/stat.2"});
  const Samples samples = Collect();
  ASSERT_EQ(samples.size(), 54u);

  const std::vector<std::string> metrics = {
      "sys.host.cpu.usage", "sys.host.cpu.iowait", "sys.host.cpu.irq",  "sys.host.cpu.softirq",
      "sys.host.cpu.idle",  "sys.host.cpu.user",   "sys.host.cpu.nice", "sys.host.cpu.system",
      "sys.host.cpu.steal", "sys.host.cpu.guest"};
  const std::vector<std::string> cpus = {"cpu", "cpu0", "cpu1", "cpu2", "cpu3"};
  for (size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(samples[i]->metric(), metrics[i % 10]) << i;
    EXPECT_EQ(samples[i]->tags(), "cpu=" + cpus[i / 10]) << i;
    EXPECT_EQ(samples[i]->metrictype(), "gauge");
  }

  // cpu0 moved 30 2 10 33 5 5 10 2 3 0: every column differs, so a shifted column shows.
  EXPECT_EQ(
      Of(samples, "cpu0"),
      (std::vector<std::string>{"sys.host.cpu.usage cpu=cpu0 67", "sys.host.cpu.iowait cpu=cpu0 5",
                                "sys.host.cpu.irq cpu=cpu0 5", "sys.host.cpu.softirq cpu=cpu0 10",
                                "sys.host.cpu.idle cpu=cpu0 33", "sys.host.cpu.user cpu=cpu0 30",
                                "sys.host.cpu.nice cpu=cpu0 2", "sys.host.cpu.system cpu=cpu0 10",
                                "sys.host.cpu.steal cpu=cpu0 2", "sys.host.cpu.guest cpu=cpu0 3"}));
  // cpu2 moved 1 tick each of user, system and idle: thirds, sent rounded to one decimal.
  EXPECT_EQ(Of(samples, "cpu2"),
            (std::vector<std::string>{
                "sys.host.cpu.usage cpu=cpu2 66.7", "sys.host.cpu.iowait cpu=cpu2 0",
                "sys.host.cpu.irq cpu=cpu2 0", "sys.host.cpu.softirq cpu=cpu2 0",
                "sys.host.cpu.idle cpu=cpu2 33.3", "sys.host.cpu.user cpu=cpu2 33.3",
                "sys.host.cpu.nice cpu=cpu2 0", "sys.host.cpu.system cpu=cpu2 33.3",
                "sys.host.cpu.steal cpu=cpu2 0", "sys.host.cpu.guest cpu=cpu2 0"}));
  HostGaugeSet& g = gauges_;
  EXPECT_DOUBLE_EQ(*GaugeValue(g.cpu_user, {{"cpu", "cpu2"}}), 100.0 / 3);
  EXPECT_DOUBLE_EQ(*GaugeValue(g.cpu_usage, {{"cpu", "cpu2"}}), 200.0 / 3);
  EXPECT_DOUBLE_EQ(*GaugeValue(g.cpu_steal, {{"cpu", "cpu0"}}), 2);
  EXPECT_DOUBLE_EQ(*GaugeValue(g.cpu_idle, {{"cpu", "cpu3"}}), 700.0 / 97);

  // softirq: cpu1 exactly 50, cpu3 90/97; the aggregate line is exactly 50 too but not counted.
  EXPECT_EQ(Of(samples, "cpu")[3], "sys.host.cpu.softirq cpu=cpu 50");
  EXPECT_EQ(Of(samples, "cpu1")[3], "sys.host.cpu.softirq cpu=cpu1 50");
  std::vector<std::string> counts;
  for (size_t i = 50; i < 54; ++i) {
    EXPECT_EQ(samples[i]->tags(), "");
    EXPECT_EQ(samples[i]->metrictype(), "gauge");
    counts.push_back(Describe(*samples[i]));
  }
  EXPECT_EQ(counts, (std::vector<std::string>{
                        "sys.host.cpu.softirq.higher50  2", "sys.host.cpu.softirq.higher70  1",
                        "sys.host.cpu.softirq.higher85  1", "sys.host.cpu.softirq.higher90  1"}));
  EXPECT_EQ(GaugeValue(g.cpu_softirq_higher50, {{"cpu", "cpu"}}), 2);
  EXPECT_EQ(GaugeValue(g.cpu_softirq_higher90, {{"cpu", "cpu"}}), 1);

  // The single percentage functions agree with the samples.
  EXPECT_DOUBLE_EQ(stats_.UsagePercent("cpu0"), 67);
  EXPECT_DOUBLE_EQ(stats_.IowaitPercent("cpu0"), 5);
  EXPECT_DOUBLE_EQ(stats_.IrqPercent("cpu0"), 5);
  EXPECT_DOUBLE_EQ(stats_.SoftIrqPercent("cpu0"), 10);
  EXPECT_DOUBLE_EQ(stats_.IdlePercent("cpu0"), 33);
  EXPECT_DOUBLE_EQ(stats_.UserPercent("cpu0"), 30);
  EXPECT_DOUBLE_EQ(stats_.NicePercent("cpu0"), 2);
  EXPECT_DOUBLE_EQ(stats_.SystemPercent("cpu0"), 10);
  EXPECT_DOUBLE_EQ(stats_.StealPercent("cpu0"), 2);
  EXPECT_DOUBLE_EQ(stats_.GuestPercent("cpu0"), 3);
  EXPECT_EQ(LogText().find("[ERROR]"), std::string::npos) << LogText();
}

TEST_F(CpuStatTest, ACpuThatDidNotMoveRepeatsItsLastInterval) {
  FeedAndUpdate({"four-cpus/stat.1", "four-cpus/stat.2"});
  const std::vector<std::string> before = Of(Collect(), "cpu2");
  FeedAndUpdate({"four-cpus/stat.3"});  // cpu2 has the same counters as in stat.2
  const Samples samples = Collect();
  EXPECT_EQ(samples.size(), 54u);
  EXPECT_EQ(Of(samples, "cpu2"), before);
  EXPECT_EQ(LogText().find("Value nan exist"), std::string::npos);

  // The pair kept for cpu2 is (stat.2, stat.1); the others moved on to (stat.3, stat.2).
  const ProcStat s1 = ParseProcStat(Fixture("four-cpus/stat.1"));
  const ProcStat s2 = ParseProcStat(Fixture("four-cpus/stat.2"));
  const ProcStat s3 = ParseProcStat(Fixture("four-cpus/stat.3"));
  const ProcStatHistory h = stats_.GetProcStats();
  EXPECT_EQ(h[0]->Cpus.at("cpu2"), s2.Cpus.at("cpu2"));
  EXPECT_EQ(h[1]->Cpus.at("cpu2"), s1.Cpus.at("cpu2"));
  EXPECT_EQ(h[0]->Cpus.at("cpu1"), s3.Cpus.at("cpu1"));
  EXPECT_EQ(h[1]->Cpus.at("cpu1"), s2.Cpus.at("cpu1"));
  EXPECT_EQ(h[0]->Ctxt, s3.Ctxt);
}

TEST_F(CpuStatTest, ACpuWithoutTicksInItsOnlyIntervalIsSkippedAsNaN) {
  // With only two readings there is no earlier interval to repeat: cpu2 gives 0/0.
  FeedAndUpdate({"four-cpus/stat.2", "four-cpus/stat.3"});
  const Samples samples = Collect();
  EXPECT_EQ(samples.size(), 44u);
  EXPECT_TRUE(Of(samples, "cpu2").empty());
  const uint64_t total = ParseProcStat(Fixture("four-cpus/stat.3")).Cpus.at("cpu2").Total;
  EXPECT_NE(LogText().find("[ERROR][funcs][CpuMetrics] Value nan exist. cpu: cpu2, total: " +
                           std::to_string(total)),
            std::string::npos)
      << LogText();
  EXPECT_TRUE(std::isnan(stats_.UserPercent("cpu2")));
  // The skipped CPU is not counted either: only cpu1 (50) and cpu3 (90/97) remain.
  EXPECT_EQ(Describe(*samples[40]), "sys.host.cpu.softirq.higher50  2");
}

TEST_F(CpuStatTest, IowaitGoingBackwardsGivesZeroAndAWarning) {
  FeedAndUpdate({"iowait-backwards/stat.1", "iowait-backwards/stat.2"});
  const Samples samples = Collect();
  ASSERT_EQ(samples.size(), 34u);  // cpu, cpu0, cpu1 and the four counts
  EXPECT_EQ(
      Of(samples, "cpu1"),
      (std::vector<std::string>{"sys.host.cpu.usage cpu=cpu1 25", "sys.host.cpu.iowait cpu=cpu1 0",
                                "sys.host.cpu.irq cpu=cpu1 0", "sys.host.cpu.softirq cpu=cpu1 0",
                                "sys.host.cpu.idle cpu=cpu1 75", "sys.host.cpu.user cpu=cpu1 20",
                                "sys.host.cpu.nice cpu=cpu1 0", "sys.host.cpu.system cpu=cpu1 10",
                                "sys.host.cpu.steal cpu=cpu1 0", "sys.host.cpu.guest cpu=cpu1 0"}));
  EXPECT_NE(LogText().find("[WARN][funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
                           "procStatHistory[1].Cpu.Iowait"),
            std::string::npos);
  EXPECT_EQ(stats_.IowaitPercent("cpu1"), 0);
  EXPECT_EQ(stats_.IowaitPercent("cpu0"), 0);  // did not move: a plain 0
}

// Reads the cpu lines of the real /proc/stat with a parser of its own.
std::map<std::string, std::vector<uint64_t>> ReadCpuLinesIndependently() {
  std::ifstream in("/proc/stat");
  std::map<std::string, std::vector<uint64_t>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name.rfind("cpu", 0) != 0) continue;
    uint64_t v = 0;
    while (fields >> v) out[name].push_back(v);
  }
  return out;
}

TEST_F(CpuStatTest, LiveHostAgreesWithAnIndependentReading) {
  if (!fs::exists("/proc/stat")) GTEST_SKIP() << "no /proc/stat";
  HostGaugeSet gauges;
  CpuStats live(host::HostFs("/"), gauges);

  // The parsed counters must lie between two independent readings taken around the parse; a
  // wrong column would fall far outside. The slack allows for idle and iowait, which some
  // kernels let run backwards by a few ticks.
  constexpr uint64_t kSlack = 100;
  const auto before = ReadCpuLinesIndependently();
  ASSERT_TRUE(live.UpdateCpuStat().ok());
  const auto after = ReadCpuLinesIndependently();
  const ProcStat parsed = *live.GetProcStats()[0];
  ASSERT_EQ(parsed.Cpus.size(), before.size());
  size_t processors = 0;
  for (const auto& [name, cols] : before) {
    SCOPED_TRACE(name);
    if (name != "cpu") ++processors;
    ASSERT_TRUE(parsed.Cpus.count(name));
    const CpuUsage& u = parsed.Cpus.at(name);
    const uint64_t got[] = {u.User, u.Nice,    u.System, u.Idle, u.Iowait,
                            u.Irq,  u.SoftIrq, u.Steal,  u.Guest};
    uint64_t sum_before = 0;
    uint64_t sum_after = 0;
    for (size_t i = 0; i < cols.size(); ++i) {
      sum_before += cols[i];
      sum_after += after.at(name)[i];
      if (i >= std::size(got)) continue;
      EXPECT_LE(cols[i], got[i] + kSlack) << "column " << i + 1;
      EXPECT_GE(after.at(name)[i] + kSlack, got[i]) << "column " << i + 1;
    }
    EXPECT_LE(sum_before, u.Total + kSlack);
    EXPECT_GE(sum_after + kSlack, u.Total);
  }
  EXPECT_GE(processors, 1u);
  EXPECT_LE(processors, static_cast<size_t>(sysconf(_SC_NPROCESSORS_CONF)));

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(live.UpdateCpuStat().ok());
  ASSERT_TRUE(live.CpuPrepared());
  CollectResult r = live.CpuMetrics();
  ASSERT_TRUE(r.has_value());
  // Processors without a tick in the second give NaN and are left out; the aggregate line
  // always moves.
  ASSERT_GE(r->size(), 14u);
  EXPECT_EQ((*r)[0]->tags(), "cpu=cpu");
  // Usage and idle make 100%, and so do the nine parts with the columns after them (guest
  // time is inside user time for the kernel but a share of its own here).
  const double usage = live.UsagePercent("cpu");
  const double idle = live.IdlePercent("cpu");
  EXPECT_NEAR(usage + idle, 100, 1e-9);
  double parts = 0;
  for (double v : {idle, live.IowaitPercent("cpu"), live.IrqPercent("cpu"),
                   live.SoftIrqPercent("cpu"), live.UserPercent("cpu"), live.NicePercent("cpu"),
                   live.SystemPercent("cpu"), live.StealPercent("cpu"), live.GuestPercent("cpu")}) {
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 100);
    parts += v;
  }
  // Whatever the nine leave is the tenth and later columns (guest_nice).
  const ProcStatHistory h = live.GetProcStats();
  const CpuUsage& n = h[0]->Cpus.at("cpu");
  const CpuUsage& o = h[1]->Cpus.at("cpu");
  auto nine = [](const CpuUsage& u) {
    return u.User + u.Nice + u.System + u.Idle + u.Iowait + u.Irq + u.SoftIrq + u.Steal + u.Guest;
  };
  const double rest =
      100.0 * (static_cast<double>(n.Total - nine(n)) - static_cast<double>(o.Total - nine(o))) /
      static_cast<double>(n.Total - o.Total);
  EXPECT_NEAR(parts + rest, 100, 1e-6);
}

}  // namespace
}  // namespace k3::collect

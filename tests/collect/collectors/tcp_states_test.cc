#include "collect/collectors/tcp_states.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collect/collectors/gather_helpers.h"
#include "collect/collectors/gather_way.h"
#include "collect/collectors/sample_helpers.h"
#include "collect/host_gauges.h"
#include "testutil/log_capture.h"

namespace k3::collect {
namespace {

using namespace std::chrono_literals;

// ---- The command way ----

TEST(SocketStatTest, ParsesTheThreeStates) {
  struct Case {
    const char* name;
    std::string text;
    uint64_t estab, time_wait, close_wait;
  } cases[] = {
      {"fixture, no TIME-WAIT line", CommandFixture("ss-states"), 37, 0, 2},
      {"no output", "", 0, 0, 0},
      {"count missing or not a number", "ESTAB\nTIME-WAIT x\nCLOSE-WAIT 4\n", 0, 0, 4},
      {"CRLF and other states ignored", "LISTEN 3\r\nTIME-WAIT 9\r\n", 0, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A line whose count is missing or not a number leaves its state at 0 without ending the
    // parse, so CLOSE-WAIT 4 is still read after two bad lines. In the CRLF case the trailing \r
    // must not spoil the 9.
    SocketStatCounts got = ParseSocketStatSummary(c.text);
    EXPECT_EQ(got.established, c.estab);
    EXPECT_EQ(got.time_wait, c.time_wait);
    EXPECT_EQ(got.close_wait, c.close_wait);
  }
}

TEST(SocketStatTest, SamplesInOrderAndGaugesPerState) {
  FakeShell sh;
  sh.replies[kSocketStatCmd] = Out(CommandFixture("ss-states"));
  HostGaugeSet gauges;
  CollectResult r = SocketStatSummaryMetrics(sh.Runner(), gauges);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 3u);
  const char* names[] = {"sys.host.tcp.establish.count", "sys.host.tcp.timewait.count",
                         "sys.host.tcp.closewait.count"};
  const double values[] = {37, 0, 2};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*r)[i]->metric(), names[i]);
    EXPECT_EQ((*r)[i]->value(), values[i]);
    EXPECT_EQ((*r)[i]->metrictype(), "gauge");
    EXPECT_EQ((*r)[i]->tags(), "");
  }
  GaugeFamily& g = gauges.tcp_connection_count;
  EXPECT_EQ(GaugeValue(g, {{"status", "ESTAB"}}), 37);
  // The fixture has no TIME-WAIT line, so this shows the series is set to 0 and not left out:
  // GaugeValue gives NaN for a missing series, and NaN equals nothing.
  EXPECT_EQ(GaugeValue(g, {{"status", "TIME-WAIT"}}), 0);
  EXPECT_EQ(GaugeValue(g, {{"status", "CLOSE-WAIT"}}), 2);
}

TEST(SocketStatTest, CommandFailureLogsAndGivesNoList) {
  testing::LogCapture logs;
  FakeShell sh;
  sh.replies[kSocketStatCmd] = Failed("exit status 1");
  HostGaugeSet gauges;
  EXPECT_FALSE(SocketStatSummaryMetrics(sh.Runner(), gauges).has_value());
  const std::string text = logs.Text();
  // The failure is logged twice, once where the command is run and once by the function that
  // builds the samples.
  EXPECT_NE(text.find(std::string("[ERROR][sys][SocketStatSummary] exec cmd:") + kSocketStatCmd +
                      " failed, error:exit status 1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[ERROR][funcs][SocketStatSummaryMetrics] get ss info failed:exit status 1"),
            std::string::npos)
      << text;
}

TEST(SocketStatTest, KilledPipelineGivesNoCounts) {
  // What a pipeline printed before it was killed at its limit is not a count.
  const host::CmdResult killed{Status::Ok(), true, "ESTAB 3\n"};
  FakeShell ss;
  // The status is Ok and the text would parse as 3 established, so only the timed-out flag can
  // turn this reply down.
  ss.replies[kSocketStatCmd] = killed;
  HostGaugeSet gauges;
  EXPECT_FALSE(SocketStatSummaryMetrics(ss.Runner(), gauges).has_value());
}

TEST(SocketStatTest, ProgramsMissingFromPathAreLoggedFailures) {
  testing::LogCapture logs;
  CollectResult ss;
  HostGaugeSet gauges;
  {
    // Narrows PATH for this block only, so the real shell starts but cannot find the programs; a
    // shell reports that as status 127.
    OnlyShellOnPath path;
    ss = SocketStatSummaryMetrics(host::RunShell, gauges);
  }

  EXPECT_FALSE(ss.has_value());
  const std::string text = logs.Text();
  EXPECT_NE(text.find("[ERROR][sys][SocketStatSummary] exec cmd:ss -tan|awk "), std::string::npos)
      << text;
  EXPECT_NE(text.find("failed, error:exit status 127"), std::string::npos) << text;
}

// ---- The collector ----

// The collector over a fixture tree's socket tables, never running a program.
struct FixtureTcpStates : FixtureSockets {
  explicit FixtureTcpStates(const std::string& root, const std::string& how = "native")
      : FixtureSockets(root), states(table, Gather(how), Runner(), gauges) {}

  // Declared before states, which is built with it: members are set up in declaration order.
  HostGaugeSet gauges;
  TcpStates states;
};

TEST(NativeTcpStatesTest, StateCountsFromTheTablesOfBothFamilies) {
  FixtureTcpStates g(ScanRoot());
  CollectResult r = g.states.SocketStatSummaryMetrics();
  ASSERT_TRUE(r.has_value());
  // These counts differ from the command fixture's 37, 0 and 2, so the result also tells which
  // source was read.
  EXPECT_EQ(Describe(*r), (std::vector<std::string>{"sys.host.tcp.establish.count 3 ",
                                                    "sys.host.tcp.timewait.count 2 ",
                                                    "sys.host.tcp.closewait.count 1 "}));
  EXPECT_EQ(GaugeValue(g.gauges.tcp_connection_count, {{"status", "ESTAB"}}), 3);
  EXPECT_TRUE(g.commands.empty());

  // No table to read: no sample, never three zeros.
  testing::LogCapture logs;
  FixtureTcpStates none("/nonexistent-root");
  EXPECT_FALSE(none.states.SocketStatSummaryMetrics().has_value());
  EXPECT_NE(logs.Text().find("[ERROR][sys][SocketStatSummary] read tcp sockets failed"),
            std::string::npos)
      << logs.Text();
}

TEST(GatherSettingTest, CommandModeRunsTheStatesPipeline) {
  FixtureTcpStates g(ScanRoot(), "command");
  // The fixture tree has readable tables, so an empty result also shows that command mode does not
  // fall back to them.
  EXPECT_FALSE(g.states.SocketStatSummaryMetrics().has_value());  // the fake fails
  EXPECT_EQ(g.commands, (std::vector<std::string>{kSocketStatCmd}));
  EXPECT_FALSE(GatherNatively(Gather("command")));
}

// ---- This host ----

TEST(TcpStatesLiveHostTest, CommandCountsAgreeWithSs) {
  const std::pair<const char*, const char*> states[] = {
      {"sys.host.tcp.establish.count", "ESTAB"},
      {"sys.host.tcp.timewait.count", "TIME-WAIT"},
      {"sys.host.tcp.closewait.count", "CLOSE-WAIT"}};
  // Connections come and go between the readings: a margin around both, and on a busy host a
  // few tries (each between two fresh counts).
  bool within = false;
  std::string readings;
  HostGaugeSet gauges;
  for (int attempt = 0; attempt < 5 && !within; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::optional<std::map<std::string, double>> before = SsStates();
    if (!before) GTEST_SKIP() << "ss cannot run here";
    CollectResult r = SocketStatSummaryMetrics(host::RunShell, gauges);
    std::optional<std::map<std::string, double>> after = SsStates();
    // ss ran a moment ago, so from here on a missing reading is a failure and not a reason to
    // skip.
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(after.has_value());
    std::map<std::string, double> got = ByMetric(*r, "");
    within = true;
    readings.clear();
    for (const auto& [metric, state] : states) {
      const double lo = std::min((*before)[state], (*after)[state]);
      const double hi = std::max((*before)[state], (*after)[state]);
      // With 10 before and 14 after, slack is 3 + 2.8 = 5.8 and anything from 4.2 to 19.8 passes.
      // The fixed 3 leaves a margin when counts are near zero; all three states must fit in the
      // same try.
      const double slack = 3 + 0.2 * hi;
      within = within && got[metric] >= lo - slack && got[metric] <= hi + slack;
      readings += std::string(state) + ": ss " + std::to_string((*before)[state]) + " then " +
                  std::to_string((*after)[state]) + ", collector " + std::to_string(got[metric]) +
                  "; ";
    }
  }
  EXPECT_TRUE(within) << readings;
}

TEST(GatherEquivalenceLiveTest, TcpStatesEqualToSsBothWays) {
  if (!HaveProgram("ss")) GTEST_SKIP() << "no ss here";
  // Away from the machine's other sockets where it may be (root), so the two readings see the
  // same table; elsewhere the live table, with a few tries.
  PrivateNetwork network;
  LoopbackSockets own;  // something is counted
  ASSERT_TRUE(own.connected);
  host::SocketTable table(host::HostFs("/"));
  HostGaugeSet gauges;
  TcpStates native(table, Gather("native"), host::RunShell, gauges);
  TcpStates command(table, Gather("command"), host::RunShell, gauges);
  // Sockets come and go on a busy host: equal on one of a few tries, with ss read on both sides.
  bool equal = false;
  std::string last;
  for (int attempt = 0; attempt < 8 && !equal; ++attempt) {
    std::map<std::string, double> before = SsStates().value_or(std::map<std::string, double>{});
    CollectResult n = native.SocketStatSummaryMetrics();
    CollectResult cm = command.SocketStatSummaryMetrics();
    std::map<std::string, double> after = SsStates().value_or(std::map<std::string, double>{});
    ASSERT_TRUE(n && cm);
    std::map<std::string, double> nv = ByMetric(*n, "");
    const bool stable = before == after;
    equal = stable && Describe(*n) == Describe(*cm) &&
            nv["sys.host.tcp.establish.count"] == before["ESTAB"] &&
            nv["sys.host.tcp.timewait.count"] == before["TIME-WAIT"] &&
            nv["sys.host.tcp.closewait.count"] == before["CLOSE-WAIT"];
    last = fmt::format("native {}, command {}", fmt::join(Describe(*n), "; "),
                       fmt::join(Describe(*cm), "; "));
    if (!equal) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(equal) << last;
}

}  // namespace
}  // namespace k3::collect

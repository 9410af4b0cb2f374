/*
 * Runs the collectors that count TCP connections and check ports through shell pipelines. Most
 * tests give them a FakeShell, which maps the text of a command to a prepared reply, and then
 * compare the returned samples, the gauges and the log. The gauges from HostGauges() are shared by
 * the whole process, so values set by one test are still there in the next. The live tests run the
 * real ss and skip themselves where it cannot run.
 */
#include "collect/collectors/command_collectors.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collect/collectors/gather_helpers.h"
#include "collect/collectors/sample_helpers.h"
#include "collect/host_gauges.h"
#include "host/host_fs.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace k3::collect {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// ---- TCP connection states ----

TEST(SocketStatTest, ParsesTheThreeStates) {
  // A missing or unreadable count becomes 0 without spoiling the other lines: "ESTAB", "TIME-WAIT
  // x" and "CLOSE-WAIT 4" give 0, 0 and 4.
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
    SocketStatCounts got = ParseSocketStatSummary(c.text);
    EXPECT_EQ(got.established, c.estab);
    EXPECT_EQ(got.time_wait, c.time_wait);
    EXPECT_EQ(got.close_wait, c.close_wait);
  }
}

TEST(SocketStatTest, SamplesInOrderAndGaugesPerState) {
  FakeShell sh;
  sh.replies[kSocketStatCmd] = Out(CommandFixture("ss-states"));
  CollectResult r = SocketStatSummaryMetrics(sh.Runner());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 3u);
  const char* names[] = {"sys.host.tcp.establish.count", "sys.host.tcp.timewait.count",
                         "sys.host.tcp.closewait.count"};
  const double values[] = {37, 0, 2};
  // The order is fixed, and a state absent from the output still gets its sample: the fixture has
  // no TIME-WAIT line, so the second value is 0.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*r)[i]->metric(), names[i]);
    EXPECT_EQ((*r)[i]->value(), values[i]);
    EXPECT_EQ((*r)[i]->metrictype(), "gauge");
    EXPECT_EQ((*r)[i]->tags(), "");
  }
  GaugeFamily& g = HostGauges().tcp_connection_count;
  EXPECT_EQ(GaugeValue(g, {{"status", "ESTAB"}}), 37);
  EXPECT_EQ(GaugeValue(g, {{"status", "TIME-WAIT"}}), 0);
  EXPECT_EQ(GaugeValue(g, {{"status", "CLOSE-WAIT"}}), 2);
}

TEST(SocketStatTest, CommandFailureLogsAndGivesNoList) {
  testing::LogCapture logs;
  FakeShell sh;
  sh.replies[kSocketStatCmd] = Failed("exit status 1");
  // A failure gives no list at all, which a caller can tell apart from an empty one. It is logged
  // twice, once with the command and once by the collector.
  EXPECT_FALSE(SocketStatSummaryMetrics(sh.Runner()).has_value());
  const std::string text = logs.Text();
  EXPECT_NE(text.find(std::string("[ERROR][sys][SocketStatSummary] exec cmd:") + kSocketStatCmd +
                      " failed, error:exit status 1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[ERROR][funcs][SocketStatSummaryMetrics] get ss info failed:exit status 1"),
            std::string::npos)
      << text;
}

TEST(CommandCollectorsTest, KilledPipelinesGiveNoCounts) {
  // What a pipeline printed before it was killed at its limit is not a count.
  const host::CmdResult killed{Status::Ok(), true, "ESTAB 3\n"};
  FakeShell ss;
  ss.replies[kSocketStatCmd] = killed;
  // The status in the reply is OK, so the flag after it is the only sign that "ESTAB 3" must not
  // be counted.
  EXPECT_FALSE(SocketStatSummaryMetrics(ss.Runner()).has_value());
}

// ---- Port check ----

std::string PortCmd(int port) {
  // Has to match the collector's command character for character, or the fake shell finds no
  // reply. The awk pattern tests the last field but one, the local address. Its colon and end
  // anchor keep 8081 from matching 18081 or 80810.
  return "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:" + std::to_string(port) + "$/'|wc -l";
}

TEST(PortMetricsTest, AliveFlagSampleCountGaugeStopAtFailure) {
  testing::LogCapture logs;
  MonitorLists lists;
  // No ports to check is a success with an empty list, not a failure.
  EXPECT_TRUE(PortMetrics(lists, FakeShell().Runner()).value().empty());  // no ports

  // The order matters: ports are checked one after another in this order, and what happens at one
  // decides whether the next is reached.
  lists.SetConfigLists({}, {8081, 8443, 6000, 7000, 9090, 22}, {});
  FakeShell sh;
  sh.replies[PortCmd(8081)] = Out("  3\n");
  sh.replies[PortCmd(8443)] = Out("0\n");
  sh.replies[PortCmd(6000)] = Out("");  // no count printed: no sample for that port
  // Killed at the limit: logged, and nothing it printed counts (not "down" either).
  sh.replies[PortCmd(7000)] = host::CmdResult{Status::Ok(), true, "1\n"};
  sh.replies[PortCmd(9090)] = Failed("exit status 1");
  CollectResult r = PortMetrics(lists, sh.Runner());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);  // 9090 and 22 are never checked
  // 8081, 8443, 6000 and 7000. The empty reply for 6000 only skips that port, while the killed
  // check of 7000 ends the round, so the reply prepared for 9090 is not used here.
  EXPECT_EQ(sh.calls.size(), 4u);
  EXPECT_EQ((*r)[0]->metric(), "sys.host.port.alive");
  EXPECT_EQ((*r)[0]->tags(), "port=8081");
  // The sample is only a flag, so a count of 3 is sent as 1; the gauge checked below keeps the 3.
  EXPECT_EQ((*r)[0]->value(), 1);
  EXPECT_EQ((*r)[1]->tags(), "port=8443");
  EXPECT_EQ((*r)[1]->value(), 0);
  EXPECT_EQ(GaugeValue(HostGauges().port_alive, {{"port", "8081"}}), 3);  // the count itself
  EXPECT_EQ(GaugeValue(HostGauges().port_alive, {{"port", "8443"}}), 0);
  EXPECT_TRUE(std::isnan(GaugeValue(HostGauges().port_alive, {{"port", "7000"}})));

  // With 9090 first, its failure ends the round before 22 is tried. Unlike the connection counts,
  // the result is then an empty list rather than none.
  lists.SetConfigLists({}, {9090, 22}, {});
  FakeShell failing;
  failing.replies[PortCmd(9090)] = Failed("exit status 1");
  CollectResult none = PortMetrics(lists, failing.Runner());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(failing.calls.size(), 1u);
  const std::string text = logs.Text();
  EXPECT_NE(text.find("[ERROR][sys][PortMetrics] exec cmd:" + PortCmd(9090) +
                      " failed, error:exit status 1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[ERROR][sys][PortMetrics] exec cmd:" + PortCmd(7000) + " timeout, killed"),
            std::string::npos)
      << text;
}

// ---- Programs missing from the search path ----

TEST(CommandCollectorsTest, ProgramsMissingFromPathAreLoggedFailures) {
  testing::LogCapture logs;
  CollectResult ss;
  {
    // The collector runs inside this scope and the checks come after it, so the reduced search
    // path covers just the one call.
    OnlyShellOnPath path;
    ss = SocketStatSummaryMetrics();
  }

  EXPECT_FALSE(ss.has_value());
  const std::string text = logs.Text();
  EXPECT_NE(text.find("[ERROR][sys][SocketStatSummary] exec cmd:ss -tan|awk "), std::string::npos)
      << text;
  // 127 is the shell's exit status for a command it cannot find.
  EXPECT_NE(text.find("failed, error:exit status 127"), std::string::npos) << text;
}

// ---- This host ----

TEST(CommandCollectorsLiveHostTest, TcpCountsAgreeWithSs) {
  // An independent count: every line of `ss -tan` after the header, by its first column.
  auto count = []() -> std::optional<std::map<std::string, double>> {
    host::CmdResult r = host::RunArgv({"ss", "-tan"}, std::chrono::seconds(10));
    // No value means that ss failed, which is kept apart from a host without connections.
    if (!r.error.ok()) return std::nullopt;
    std::map<std::string, double> by_state;
    std::vector<std::string_view> lines = host::SplitLines(r.out);
    for (size_t i = 1; i < lines.size(); ++i) {
      std::vector<std::string_view> f = host::SplitFields(lines[i]);
      if (!f.empty()) by_state[std::string(f[0])] += 1;
    }
    return by_state;
  };
  const std::pair<const char*, const char*> states[] = {
      {"sys.host.tcp.establish.count", "ESTAB"},
      {"sys.host.tcp.timewait.count", "TIME-WAIT"},
      {"sys.host.tcp.closewait.count", "CLOSE-WAIT"}};
  // Connections come and go between the readings: a margin around both, and on a busy host a
  // few tries (each between two fresh counts).
  bool within = false;
  std::string readings;
  for (int attempt = 0; attempt < 5 && !within; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::optional<std::map<std::string, double>> before = count();
    // Without a first count there is nothing to compare with, so the test is skipped. Once ss has
    // worked, a failure of the later readings is an error.
    if (!before) GTEST_SKIP() << "ss cannot run here";
    CollectResult r = SocketStatSummaryMetrics();
    std::optional<std::map<std::string, double>> after = count();
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(after.has_value());
    std::map<std::string, double> got = ByMetric(*r, "");
    within = true;
    // Holds only the latest attempt, so a failure message shows the numbers that were judged last.
    readings.clear();
    for (const auto& [metric, state] : states) {
      const double lo = std::min((*before)[state], (*after)[state]);
      const double hi = std::max((*before)[state], (*after)[state]);
      // Counts of 40 before and 50 after give a slack of 3 + 10 = 13, so the collector may report
      // 27 to 63. The fixed 3 matters on a quiet host, where a fifth of the count is almost
      // nothing. A state that ss did not list reads as 0.
      const double slack = 3 + 0.2 * hi;
      within = within && got[metric] >= lo - slack && got[metric] <= hi + slack;
      readings += std::string(state) + ": ss " + std::to_string((*before)[state]) + " then " +
                  std::to_string((*after)[state]) + ", collector " + std::to_string(got[metric]) +
                  "; ";
    }
  }
  EXPECT_TRUE(within) << readings;
}

TEST(CommandCollectorsLiveHostTest, PortAliveFollowsAListener) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port in addr is still 0, so the kernel picks a free one; getsockname() below reads back
  // which.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint32_t port = ntohs(addr.sin_port);
  MonitorLists lists;
  lists.SetConfigLists({}, {port}, {});

  // Both readings are taken before any check, so an early return cannot leave the socket open or
  // skip the second reading.
  CollectResult open = PortMetrics(lists);
  ::close(fd);
  CollectResult closed = PortMetrics(lists);
  // A check that works gives a sample even for a closed port, so an empty list means that the
  // command failed.
  if (open.has_value() && open->empty()) GTEST_SKIP() << "ss cannot run here";
  ASSERT_TRUE(open.has_value());
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0]->tags(), "port=" + std::to_string(port));
  EXPECT_EQ((*open)[0]->value(), 1);
  ASSERT_TRUE(closed.has_value());
  ASSERT_EQ(closed->size(), 1u);
  // After the close the port is reported as down with a 0; its sample does not disappear. No
  // client ever connected, so no leftover connection keeps the port in the ss output.
  EXPECT_EQ((*closed)[0]->value(), 0);
  // The second reading has replaced the count that the first one left in the same series.
  EXPECT_EQ(GaugeValue(HostGauges().port_alive, {{"port", std::to_string(port)}}), 0);
}

}  // namespace
}  // namespace k3::collect

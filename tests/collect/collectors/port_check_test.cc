#include "collect/collectors/port_check.h"

#include <arpa/inet.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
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

namespace k3::collect {
namespace {

using namespace std::chrono_literals;

// ---- The command way ----

std::string PortCmd(int port) {
  return "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:" + std::to_string(port) + "$/'|wc -l";
}

TEST(PortMetricsTest, AliveFlagSampleCountGaugeStopAtFailure) {
  testing::LogCapture logs;
  MonitorLists lists;
  HostGaugeSet gauges;
  EXPECT_TRUE(PortMetrics(lists, FakeShell().Runner(), gauges).value().empty());  // no ports

  lists.SetConfigLists({}, {8081, 8443, 6000, 7000, 9090, 22}, {});
  FakeShell sh;
  sh.replies[PortCmd(8081)] = Out("  3\n");
  sh.replies[PortCmd(8443)] = Out("0\n");
  sh.replies[PortCmd(6000)] = Out("");  // no count printed: no sample for that port
  // Killed at the limit: logged, and nothing it printed counts (not "down" either).
  sh.replies[PortCmd(7000)] = host::CmdResult{Status::Ok(), true, "1\n"};
  sh.replies[PortCmd(9090)] = Failed("exit status 1");
  CollectResult r = PortMetrics(lists, sh.Runner(), gauges);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);  // 9090 and 22 are never checked
  EXPECT_EQ(sh.calls.size(), 4u);
  EXPECT_EQ((*r)[0]->metric(), "sys.host.port.alive");
  EXPECT_EQ((*r)[0]->tags(), "port=8081");
  EXPECT_EQ((*r)[0]->value(), 1);
  EXPECT_EQ((*r)[1]->tags(), "port=8443");
  EXPECT_EQ((*r)[1]->value(), 0);
  EXPECT_EQ(GaugeValue(gauges.port_alive, {{"port", "8081"}}), 3);  // the count itself
  EXPECT_EQ(GaugeValue(gauges.port_alive, {{"port", "8443"}}), 0);
  EXPECT_TRUE(std::isnan(GaugeValue(gauges.port_alive, {{"port", "7000"}})));

  lists.SetConfigLists({}, {9090, 22}, {});
  FakeShell failing;
  failing.replies[PortCmd(9090)] = Failed("exit status 1");
  CollectResult none = PortMetrics(lists, failing.Runner(), gauges);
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

// ---- The collector ----

// The collector over a fixture tree's socket tables watching `ports`, never running a program.
struct FixturePortCheck : FixtureSockets {
  explicit FixturePortCheck(const std::string& root, std::vector<uint32_t> ports = {},
                            const std::string& how = "native")
      : FixtureSockets(root), check(table, lists, Gather(how), Runner(), gauges) {
    lists.SetConfigLists({}, std::move(ports), {});
  }

  MonitorLists lists;
  HostGaugeSet gauges;
  PortCheck check;
};

TEST(NativePortCheckTest, PortsCountEverySocketOfTheLocalPortInOnePass) {
  // 1988: a listener and its accepted connection; 2181: a v6 listener, a v4-mapped connection,
  // a v4 CLOSE-WAIT and a UDP socket; a port above 65535 is refused by the monitored lists.
  FixturePortCheck g(ScanRoot(), {1988, 2181, 22, 70000});
  CollectResult r = g.check.PortMetrics();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Describe(*r), (std::vector<std::string>{"sys.host.port.alive 1 port=1988",
                                                    "sys.host.port.alive 1 port=2181",
                                                    "sys.host.port.alive 0 port=22"}));
  EXPECT_EQ(GaugeValue(g.gauges.port_alive, {{"port", "1988"}}), 2);
  EXPECT_EQ(GaugeValue(g.gauges.port_alive, {{"port", "2181"}}), 4);

  // A very long list costs one reading of the tables, not one per port.
  std::vector<uint32_t> many;
  for (uint32_t p = 0; p < 100000; ++p) many.push_back(p);
  std::map<uint32_t, uint64_t> counts =
      CountPorts(host::ParseProcNetSockets(*host::HostFs(ScanRoot()).ReadFile("/proc/net/tcp"),
                                           host::kAllSocketStates),
                 many);
  EXPECT_EQ(counts.size(), 100000u);
  EXPECT_EQ(counts[1988], 2u);
  EXPECT_EQ(counts[99999], 0u);

  FixturePortCheck empty(ScanRoot());
  EXPECT_TRUE(empty.check.PortMetrics().value().empty());
  FixturePortCheck none("/nonexistent-root", {22});
  EXPECT_FALSE(none.check.PortMetrics().has_value());  // unknown, not "down"
}

TEST(GatherSettingTest, CommandModeRunsThePortPipelines) {
  FixturePortCheck g(ScanRoot(), {22}, "command");
  EXPECT_TRUE(g.check.PortMetrics().value().empty());  // the fake fails
  EXPECT_EQ(g.commands,
            (std::vector<std::string>{"ss -tlnua 2>/dev/null|awk '$(NF-1)~/:22$/'|wc -l"}));
}

// ---- This host ----

TEST(PortCheckLiveHostTest, PortAliveFollowsAListener) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint32_t port = ntohs(addr.sin_port);
  MonitorLists lists;
  lists.SetConfigLists({}, {port}, {});

  HostGaugeSet gauges;
  CollectResult open = PortMetrics(lists, host::RunShell, gauges);
  ::close(fd);
  CollectResult closed = PortMetrics(lists, host::RunShell, gauges);
  if (open.has_value() && open->empty()) GTEST_SKIP() << "ss cannot run here";
  ASSERT_TRUE(open.has_value());
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0]->tags(), "port=" + std::to_string(port));
  EXPECT_EQ((*open)[0]->value(), 1);
  ASSERT_TRUE(closed.has_value());
  ASSERT_EQ(closed->size(), 1u);
  EXPECT_EQ((*closed)[0]->value(), 0);
  EXPECT_EQ(GaugeValue(gauges.port_alive, {{"port", std::to_string(port)}}), 0);
}

TEST(GatherEquivalenceLiveTest, PortsEqualBothWays) {
  if (!HaveProgram("ss")) GTEST_SKIP() << "no ss here";
  // Away from the machine's other sockets where it may be (root), so the two readings see the
  // same table; elsewhere the live table, with a few tries.
  PrivateNetwork network;
  // Our listener, its connection and (when bound) a UDP socket on the same port.
  LoopbackSockets own;
  ASSERT_TRUE(own.connected);
  MonitorLists lists;
  lists.SetConfigLists({}, {own.port, 22, 2181}, {});
  host::SocketTable table(host::HostFs("/"));
  HostGaugeSet gauges;
  PortCheck native(table, lists, Gather("native"), host::RunShell, gauges);
  PortCheck command(table, lists, Gather("command"), host::RunShell, gauges);
  // Sockets come and go on a busy host: equal on one of a few tries, with ss read on both sides.
  bool equal = false;
  std::string last;
  for (int attempt = 0; attempt < 8 && !equal; ++attempt) {
    std::optional<std::map<std::string, double>> before = SsStates();
    CollectResult np = native.PortMetrics();
    CollectResult cp = command.PortMetrics();
    std::optional<std::map<std::string, double>> after = SsStates();
    ASSERT_TRUE(np && cp);
    const bool stable = before == after;
    equal = stable && Describe(*np) == Describe(*cp);
    last = fmt::format("native {}, command {}", fmt::join(Describe(*np), "; "),
                       fmt::join(Describe(*cp), "; "));
    if (!equal) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(equal) << last;
  // Counted by both.
  const double want = own.udp_bound ? 3 : 2;
  EXPECT_EQ(GaugeValue(gauges.port_alive, {{"port", std::to_string(own.port)}}), want);
}

}  // namespace
}  // namespace k3::collect

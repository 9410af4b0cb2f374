#include "collect/collectors/host_gathering.h"

#include <arpa/inet.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collect/collectors/gather_helpers.h"
#include "collect/collectors/process_monitor.h"
#include "collect/collectors/sample_helpers.h"
#include "collect/collectors/self_metrics.h"
#include "collect/host_gauges.h"
#include "core/metric_value.h"
#include "testutil/log_capture.h"
#include "testutil/loopback_listener.h"
#include "testutil/manual_clock.h"
#include "testutil/temp_dir.h"

namespace k3::collect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A gathering over a fixture tree, without netlink, never running a program.
struct FixtureGathering {
  explicit FixtureGathering(const std::string& root, std::vector<uint32_t> ports = {},
                            const std::string& how = "native")
  {
    lists.SetConfigLists({}, std::move(ports), {});
    GatheringDeps deps;
    deps.fs = host::HostFs(root);
    deps.config = Gather(how);
    deps.run = [this](const std::string& line, std::chrono::milliseconds) {
      commands.push_back(line);
      return host::CmdResult{Error{"exit status 127"}, false, {}};
    };
    deps.netlink = false;
    gathering = std::make_unique<HostGathering>(lists, std::move(deps));
  }

  MonitorLists lists;
  std::vector<std::string> commands;
  std::unique_ptr<HostGathering> gathering;
};

// ---- TCP states and ports ----

TEST(NativeSocketsTest, StateCountsFromTheTablesOfBothFamilies) {
  FixtureGathering g(ScanRoot());
  CollectResult r = g.gathering->SocketStatSummaryMetrics();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Describe(*r), (std::vector<std::string>{"sys.host.tcp.establish.count 3 ",
                                                    "sys.host.tcp.timewait.count 2 ",
                                                    "sys.host.tcp.closewait.count 1 "}));
  EXPECT_EQ(GaugeValue(HostGauges().tcp_connection_count, {{"status", "ESTAB"}}), 3);
  EXPECT_TRUE(g.commands.empty());

  // No table to read: no sample, never three zeros.
  testing::LogCapture logs;
  FixtureGathering none("/nonexistent-root");
  EXPECT_FALSE(none.gathering->SocketStatSummaryMetrics().has_value());
  EXPECT_NE(logs.Text().find("[ERROR][sys][SocketStatSummary] read tcp sockets failed"),
            std::string::npos)
      << logs.Text();
}

TEST(NativeSocketsTest, PortsCountEverySocketOfTheLocalPortInOnePass) {
  // 1988: a listener and its accepted connection; 2181: a v6 listener, a v4-mapped connection,
  // a v4 CLOSE-WAIT and a UDP socket; a port above 65535 is refused by the monitored lists.
  FixtureGathering g(ScanRoot(), {1988, 2181, 22, 70000});
  CollectResult r = g.gathering->PortMetrics();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Describe(*r),
            (std::vector<std::string>{
                "sys.host.port.alive 1 port=1988", "sys.host.port.alive 1 port=2181",
                "sys.host.port.alive 0 port=22"}));
  EXPECT_EQ(GaugeValue(HostGauges().port_alive, {{"port", "1988"}}), 2);
  EXPECT_EQ(GaugeValue(HostGauges().port_alive, {{"port", "2181"}}), 4);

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

  FixtureGathering empty(ScanRoot());
  EXPECT_TRUE(empty.gathering->PortMetrics().value().empty());
  FixtureGathering none("/nonexistent-root", {22});
  EXPECT_FALSE(none.gathering->PortMetrics().has_value());  // unknown, not "down"
}

// ---- The command way through the same entry points ----

TEST(GatherSettingTest, CommandModeRunsThePipelines) {
  FixtureGathering g(ScanRoot(), {22}, "command");
  EXPECT_FALSE(g.gathering->SocketStatSummaryMetrics().has_value());  // the fake fails
  EXPECT_TRUE(g.gathering->PortMetrics().value().empty());
  EXPECT_EQ(g.commands,
            (std::vector<std::string>{kSocketStatCmd,
                                      "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:22$/'|wc -l"}));
  EXPECT_FALSE(g.gathering->Native());
}

// ---- Updater lookup and the per-process CPU table ----

TEST(NativeProcessTableTest, UpdaterFoundByCommandLineInThePass) {
  Result<host::ProcessSnapshot> snap = host::ScanProcesses(host::HostFs(ScanRoot()), {});
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(UpdaterPidFromSnapshot(*snap).value(), "1234567");
  host::ProcessSnapshot twice = *snap;
  twice.procs.push_back(twice.procs.back());
  twice.procs.back().pid = 1234568;
  EXPECT_EQ(UpdaterPidFromSnapshot(twice).error(), "multiple process");
  EXPECT_EQ(UpdaterPidFromSnapshot(host::ProcessSnapshot{}).error(), "process not exist");
}

TEST(NativeProcessTableTest, CpuTableFromThePassAndEndedPidsDropped) {
  testing::TempDir root;
  fs::copy(ScanRoot(), root.path(), fs::copy_options::recursive);
  testing::ManualClock clock;
  host::ProcessScanner scanner(host::HostFs(root.path().string()), clock, 0ms, 0ms, 100);
  ProcessCpuTable table;
  table.Add(424242, 3);  // a pid that ended long ago
  HostGaugeSet gauges;
  ProcessMonitorDeps deps;
  deps.fs = host::HostFs(root.path().string());
  deps.clock = &clock;
  kestrel3::MonitorProcess e;
  e.set_processname("agent-update");
  e.set_processtype(1);
  auto list = std::make_shared<const MonitorProcessList>(MonitorProcessList{e});
  deps.gauges = &gauges;
  deps.config = Gather("native");
  deps.run_command = [](const std::string& line) -> Result<std::string> {
    ADD_FAILURE() << "ran " << line;
    return Error{"no"};
  };
  ProcessMonitor monitor({[list] { return list; }, table, scanner}, std::move(deps));
  // The updater used 1000 ticks in 10 s at 100 ticks a second: one processor.
  (void)scanner.Latest();
  clock.Advance(10s);
  std::string stat = testing::ReadFile(root.path() / "proc/1234567/stat");
  stat.replace(stat.find(" 900 100 "), 9, " 1800 200 ");
  root.Write("proc/1234567/stat", stat);
  monitor.UpdateCommonProcessStat();
  EXPECT_DOUBLE_EQ(table.Get(1234567).value(), 100);
  EXPECT_FALSE(table.Get(424242).ok());

  // Its gauge series go when the process ends.
  CollectResult r = monitor.ProcessMetricsSafe();
  ASSERT_TRUE(r.has_value());
  auto alive = [&](const std::string& pid) {
    return GaugeValue(gauges.process_alive, {{"process", "agent-update"}, {"pid", pid}});
  };
  EXPECT_EQ(alive("1234567"), 1);
  EXPECT_EQ(GaugeValue(gauges.process_rss, {{"process", "agent-update"}, {"pid", "1234567"}}),
            2100.0 * sysconf(_SC_PAGESIZE));
  fs::remove_all(root.path() / "proc" / "1234567");
  ASSERT_TRUE(monitor.ProcessMetricsSafe().has_value());
  EXPECT_TRUE(std::isnan(alive("1234567")));
  EXPECT_TRUE(std::isnan(
      GaugeValue(gauges.process_rss, {{"process", "agent-update"}, {"pid", "1234567"}})));
  EXPECT_EQ(alive(""), 0);
  // Found again: the empty-pid series goes.
  fs::copy(ScanRoot() + "/proc/1234567", root.path() / "proc" / "1234567",
           fs::copy_options::recursive);
  ASSERT_TRUE(monitor.ProcessMetricsSafe().has_value());
  EXPECT_TRUE(std::isnan(alive("")));
  EXPECT_EQ(alive("1234567"), 1);
}

// ---- This host: both ways, back to back ----

// The counts of `ss -tan` by state, independently of the collectors.
std::map<std::string, double> SsStates() {
  host::CmdResult r = host::RunArgv({"ss", "-tan"}, 10s);
  std::map<std::string, double> by_state;
  std::vector<std::string_view> lines = host::SplitLines(r.out);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string_view> f = host::SplitFields(lines[i]);
    if (!f.empty()) by_state[std::string(f[0])] += 1;
  }
  return by_state;
}

HostGathering LiveGathering(const std::string& how, const MonitorLists& lists,
                            const std::string& datadir = "") {
  GatheringDeps deps;
  deps.config = Gather(how, datadir);
  return HostGathering(lists, std::move(deps));
}

TEST(GatherEquivalenceLiveTest, TcpStatesAndPortsEqualToSs) {
  if (!HaveProgram("ss")) GTEST_SKIP() << "no ss here";
  // A listener with a connection of our own (completed by the kernel, never accepted), so
  // something is counted, and a UDP socket on the same port.
  testing::LoopbackListener l;
  const uint32_t port = static_cast<uint32_t>(l.port());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool udp_bound = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;

  MonitorLists lists;
  lists.SetConfigLists({}, {port, 22, 2181}, {});
  HostGathering native = LiveGathering("native", lists);
  HostGathering command = LiveGathering("command", lists);
  // Sockets come and go on a busy host: equal on one of a few tries, with ss read on both sides.
  bool equal = false;
  std::string last;
  for (int attempt = 0; attempt < 8 && !equal; ++attempt) {
    std::map<std::string, double> before = SsStates();
    CollectResult n = native.SocketStatSummaryMetrics();
    CollectResult cm = command.SocketStatSummaryMetrics();
    CollectResult np = native.PortMetrics();
    CollectResult cp = command.PortMetrics();
    std::map<std::string, double> after = SsStates();
    ASSERT_TRUE(n && cm && np && cp);
    std::map<std::string, double> nv = ByMetric(*n, "");
    const bool stable = before == after;
    equal = stable && Describe(*n) == Describe(*cm) && Describe(*np) == Describe(*cp) &&
            nv["sys.host.tcp.establish.count"] == before["ESTAB"] &&
            nv["sys.host.tcp.timewait.count"] == before["TIME-WAIT"] &&
            nv["sys.host.tcp.closewait.count"] == before["CLOSE-WAIT"];
    last = fmt::format("native {} / {}, command {} / {}", fmt::join(Describe(*n), "; "),
                       fmt::join(Describe(*np), "; "), fmt::join(Describe(*cm), "; "),
                       fmt::join(Describe(*cp), "; "));
    if (!equal) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(equal) << last;
  // Our listener, its connection and (when bound) the UDP socket, counted by both.
  const double want = udp_bound ? 3 : 2;
  EXPECT_EQ(GaugeValue(HostGauges().port_alive, {{"port", std::to_string(port)}}), want);
  ::close(u);
  ::close(c);
}

}  // namespace
}  // namespace k3::collect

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

#include "collect/collectors/native_top.h"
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

std::string ScanRoot() { return std::string(K3_SOURCE_DIR) + "/tests/host/fixtures/scan"; }

config::ConfigSource Gather(const std::string& how, const std::string& datadir = "") {
  auto c = std::make_shared<config::AgentConfig>();
  c->collector.gather = how;
  c->resend.datadir = datadir;
  return [c] { return c; };
}

// A gathering over a fixture tree, without netlink, never running a program.
struct FixtureGathering {
  explicit FixtureGathering(const std::string& root, std::vector<uint32_t> ports = {},
                            const std::string& how = "native")
      : scanner(HostFs(root), clock, 0ms, 0ms, 100) {
    lists.SetConfigLists({}, std::move(ports), {});
    GatheringDeps deps;
    deps.fs = HostFs(root);
    deps.config = Gather(how);
    deps.run = [this](const std::string& line, std::chrono::milliseconds) {
      commands.push_back(line);
      return CmdResult{Error{"exit status 127"}, false, {}};
    };
    deps.lists = &lists;
    deps.scanner = &scanner;
    deps.netlink = false;
    gathering = std::make_unique<HostGathering>(std::move(deps));
  }

  testing::ManualClock clock;
  ProcessScanner scanner;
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
  std::map<uint32_t, uint64_t> counts = CountPorts(
      ParseProcNetSockets(*HostFs(ScanRoot()).ReadFile("/proc/net/tcp"), kAllSocketStates), many);
  EXPECT_EQ(counts.size(), 100000u);
  EXPECT_EQ(counts[1988], 2u);
  EXPECT_EQ(counts[99999], 0u);

  FixtureGathering empty(ScanRoot());
  EXPECT_TRUE(empty.gathering->PortMetrics().value().empty());
  FixtureGathering none("/nonexistent-root", {22});
  EXPECT_FALSE(none.gathering->PortMetrics().has_value());  // unknown, not "down"
}

// ---- Top processes ----

TEST(NativeTopTest, StatusAndPasswdParsers) {
  StatusNameUid odd = ParseStatusNameUid("Name:\tx) R (y\nUmask:\t0022\nUid:\t0\t1001\t0\t0\n");
  EXPECT_EQ(odd.name, "x) R (y");
  EXPECT_EQ(odd.euid, 1001u);
  StatusNameUid bare = ParseStatusNameUid("State:\tS\n");
  EXPECT_FALSE(bare.name.has_value());
  EXPECT_FALSE(bare.euid.has_value());
  std::map<uint32_t, std::string> users = ParsePasswd(*HostFs(ScanRoot()).ReadFile("/etc/passwd"));
  EXPECT_EQ(users, (std::map<uint32_t, std::string>{{0, "root"}, {1001, "svc"}}));
}

TEST(NativeTopTest, FixtureEntriesSkipWhatCannotBeLookedAt) {
  testing::LogCapture logs;
  FixtureGathering g(ScanRoot());
  CollectResult r = g.gathering->TopMetrics();
  ASSERT_TRUE(r.has_value());
  // Ranked by CPU (none used) then resident pages: 1234567, 16812, then 1, whose descriptors
  // cannot be listed. 99998 ended before it was read.
  ASSERT_EQ(r->size(), 6u);
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  const double mem_total = 24683540.0 * 1024;
  std::map<std::string, double> updater = ByMetric(*r, "pid=1234567,process=agent-update,user=svc");
  EXPECT_EQ(updater["sys.host.topprocess.cpu.usage"], 0);
  EXPECT_EQ(updater["sys.host.topprocess.memory.usage"],
            RoundOneDecimal(100 * 2100 * page / mem_total));
  EXPECT_EQ(updater["sys.host.topprocess.open.file"], 7);  // five descriptors, "." and ".."
  std::map<std::string, double> odd = ByMetric(*r, "pid=16812,process=x) R (y,user=root");
  EXPECT_EQ(odd["sys.host.topprocess.open.file"], 5);
  EXPECT_EQ(GaugeValue(HostGauges().top_process_open_file_num,
                       {{"process", "x) R (y"}, {"pid", "16812"}}),
            5);
  EXPECT_TRUE(g.commands.empty());
  EXPECT_NE(logs.Text().find("[INFO][sys][Top] process 1 ended since the /proc pass"),
            std::string::npos)
      << logs.Text();
}

TEST(NativeTopTest, BusiestFirstByCpuThenMemoryThenPid) {
  ProcessSnapshot s;
  auto add = [&](int32_t pid, std::optional<double> cpu, int64_t rss) {
    ProcessEntry e;
    e.pid = pid;
    e.cpu_percent = cpu;
    e.rss_pages = rss;
    s.procs.push_back(e);
  };
  add(1, 0.5, 10);
  add(2, std::nullopt, 99);
  add(3, 99.0, 1);
  add(4, 0.5, 20);
  add(5, 0.5, 20);
  std::vector<int32_t> order;
  for (const ProcessEntry* e : BusiestFirst(s)) order.push_back(e->pid);
  EXPECT_EQ(order, (std::vector<int32_t>{3, 4, 5, 1, 2}));
}

TEST(NativeTopTest, SeriesOfPidsThatLeftTheFiveAreDropped) {
  testing::TempDir root;
  fs::copy(ScanRoot(), root.path(), fs::copy_options::recursive);
  FixtureGathering g(root.path().string());
  ASSERT_TRUE(g.gathering->TopMetrics().has_value());
  const prometheus::Labels odd{{"process", "x) R (y"}, {"pid", "16812"}};
  const prometheus::Labels updater{{"process", "agent-update"}, {"pid", "1234567"}};
  EXPECT_EQ(GaugeValue(HostGauges().top_process_cpu, odd), 0);

  fs::remove_all(root.path() / "proc" / "16812");  // the process ended
  g.clock.Advance(60s);
  ASSERT_TRUE(g.gathering->TopMetrics().has_value());
  EXPECT_TRUE(std::isnan(GaugeValue(HostGauges().top_process_cpu, odd)));
  EXPECT_TRUE(std::isnan(GaugeValue(HostGauges().top_process_memory, odd)));
  EXPECT_TRUE(std::isnan(GaugeValue(HostGauges().top_process_open_file_num, odd)));
  EXPECT_EQ(GaugeValue(HostGauges().top_process_open_file_num, updater), 7);
}

// ---- Resend store size ----

TEST(NativeFilledDataTest, WalkInWholeMebibytesMissingIsZeroUnreadableIsNoSample) {
  testing::TempDir tmp;
  tmp.Write("resend/a", std::string(3u << 20, 'a'));
  tmp.Write("resend/sub/b", std::string((2u << 20) + 5, 'b'));
  struct Case {
    std::string dir;
    std::optional<double> want;
  } cases[] = {
      {(tmp.path() / "resend").string(), 5},
      {(tmp.path() / "absent").string(), 0},
      {"", 0},
      {(tmp.path() / "resend" / "a").string(), std::nullopt},  // not a directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    GatheringDeps deps;
    deps.config = Gather("native", c.dir);
    deps.run = [](const std::string& line, std::chrono::milliseconds) {
      ADD_FAILURE() << "ran " << line;
      return CmdResult{};
    };
    HostGathering g(std::move(deps));
    CollectResult r = g.FilledDataMetrics();
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (r) {
      EXPECT_EQ(
          Describe(*r),
          (std::vector<std::string>{fmt::format("sys.host.filled.data.volume {} ", *c.want)}));
    }
  }
}

// ---- The command way through the same entry points ----

TEST(GatherSettingTest, CommandModeRunsThePipelines) {
  FixtureGathering g(ScanRoot(), {22}, "command");
  EXPECT_FALSE(g.gathering->SocketStatSummaryMetrics().has_value());  // the fake fails
  EXPECT_FALSE(g.gathering->TopMetrics().has_value());
  EXPECT_TRUE(g.gathering->PortMetrics().value().empty());
  EXPECT_EQ(g.commands,
            (std::vector<std::string>{kSocketStatCmd, kTopCmd,
                                      "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:22$/'|wc -l"}));
  EXPECT_FALSE(g.gathering->Native());
}

// ---- Updater lookup and the per-process CPU table ----

TEST(NativeProcessTableTest, UpdaterFoundByCommandLineInThePass) {
  Result<ProcessSnapshot> snap = ScanProcesses(HostFs(ScanRoot()), {});
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(UpdaterPidFromSnapshot(*snap).value(), "1234567");
  ProcessSnapshot twice = *snap;
  twice.procs.push_back(twice.procs.back());
  twice.procs.back().pid = 1234568;
  EXPECT_EQ(UpdaterPidFromSnapshot(twice).error(), "multiple process");
  EXPECT_EQ(UpdaterPidFromSnapshot(ProcessSnapshot{}).error(), "process not exist");
}

TEST(NativeProcessTableTest, CpuTableFromThePassAndEndedPidsDropped) {
  testing::TempDir root;
  fs::copy(ScanRoot(), root.path(), fs::copy_options::recursive);
  testing::ManualClock clock;
  ProcessScanner scanner(HostFs(root.path().string()), clock, 0ms, 0ms, 100);
  ProcessCpuTable table;
  table.Add(424242, 3);  // a pid that ended long ago
  HostGaugeSet gauges;
  ProcessMonitorDeps deps;
  deps.fs = HostFs(root.path().string());
  deps.clock = &clock;
  kestrel3::MonitorProcess e;
  e.set_processname("agent-update");
  e.set_processtype(1);
  auto list = std::make_shared<const MonitorProcessList>(MonitorProcessList{e});
  deps.processes = [list] { return list; };
  deps.cpu_table = &table;
  deps.gauges = &gauges;
  deps.scanner = &scanner;
  deps.config = Gather("native");
  deps.run_command = [](const std::string& line) -> Result<std::string> {
    ADD_FAILURE() << "ran " << line;
    return Error{"no"};
  };
  ProcessMonitor monitor(std::move(deps));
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
  CmdResult r = RunArgv({"ss", "-tan"}, 10s);
  std::map<std::string, double> by_state;
  std::vector<std::string_view> lines = SplitLines(r.out);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string_view> f = SplitFields(lines[i]);
    if (!f.empty()) by_state[std::string(f[0])] += 1;
  }
  return by_state;
}

bool HaveProgram(const char* name) {
  return RunShell(std::string("command -v ") + name, 10s).error.ok();
}

HostGathering LiveGathering(const std::string& how, const MonitorLists& lists,
                            const std::string& datadir = "") {
  GatheringDeps deps;
  deps.config = Gather(how, datadir);
  deps.lists = &lists;
  return HostGathering(std::move(deps));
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

TEST(GatherEquivalenceLiveTest, TopFiveAndStoreSizeAgree) {
  if (!HaveProgram("top") || !HaveProgram("du")) GTEST_SKIP() << "no top or du here";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A higher priority keeps it near one whole processor on a crowded host (when allowed).
    (void)::setpriority(PRIO_PROCESS, 0, -15);
    volatile uint64_t spin = 0;
    for (;;) spin = spin + 1;
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  testing::TempDir store;
  store.Write("a", std::string(3u << 20, 'a'));
  store.Write("sub/b", std::string(1u << 20, 'b'));
  MonitorLists lists;
  ProcessScanner scanner(HostFs("/"), SystemClock(), 0ms, 1s);
  GatheringDeps deps;
  deps.config = Gather("native", store.path().string());
  deps.lists = &lists;
  deps.scanner = &scanner;
  HostGathering native(std::move(deps));
  HostGathering command = LiveGathering("command", lists, store.path().string());
  const std::string child_tag = fmt::format("pid={},", child);

  // The store's size first: the same whole mebibytes both ways.
  CollectResult native_size = native.FilledDataMetrics();
  CollectResult command_size = command.FilledDataMetrics();
  ASSERT_TRUE(native_size.has_value());
  ASSERT_TRUE(command_size.has_value());
  EXPECT_EQ(Describe(*native_size), Describe(*command_size));
  EXPECT_EQ((*native_size)[0]->value(), 4);

  // The busy child is among the five both ways, with the same share of a processor, give or
  // take 15 points. On a crowded host its share moves between readings (top looks over a
  // fraction of a second, the native pass over the time since the pass before), so a few
  // tries are allowed; the pass before each try is a second old.
  bool agree = false;
  std::string seen;
  for (int attempt = 0; attempt < 5 && !agree; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(1s);
    CollectResult native_top = native.TopMetrics();
    Result<std::vector<TopUsage>> by_command = Top();
    ASSERT_TRUE(native_top.has_value());
    ASSERT_TRUE(by_command.ok()) << by_command.error();
    EXPECT_LE(native_top->size(), 15u);
    std::optional<double> n;
    for (size_t i = 0; i < native_top->size(); i += 3) {
      if ((*native_top)[i]->tags().starts_with(child_tag)) n = (*native_top)[i]->value();
    }
    std::optional<double> c;
    for (const TopUsage& e : *by_command) {
      if (e.Pid == static_cast<uint32_t>(child)) c = e.Cpu;
    }
    seen += fmt::format("native {}, top {}; ", n ? fmt::format("{:.1f}", *n) : "-",
                        c ? fmt::format("{:.1f}", *c) : "-");
    agree = n && c && std::abs(*n - *c) <= 15 && *n > 20;
  }
  // top's short look is at the mercy of a crowded scheduler: with more runnable work than
  // processors it shows the child well below the share it gets over a second.
  double load1 = 0;
  if (::getloadavg(&load1, 1) == 1 && !agree && load1 > std::thread::hardware_concurrency()) {
    GTEST_SKIP() << "host too busy to compare with top (load " << load1 << "): " << seen;
  }
  EXPECT_TRUE(agree) << seen;
}

TEST(GatherEquivalenceLiveTest, DescriptorCountsEqualToAProcWalk) {
  // The busiest processes whose descriptors can be read, as the native top took them. A busy
  // host starts and ends processes all the time, and one that ends between the two looks makes
  // them differ: equal on one of a few tries.
  std::optional<ProcessSnapshot> snap;
  std::vector<TopUsage> got;
  std::set<uint32_t> got_pids, expected_pids;
  for (int attempt = 0; attempt < 5 && (attempt == 0 || got_pids != expected_pids); ++attempt) {
    Result<ProcessSnapshot> scanned = ScanProcesses(HostFs("/"), SystemClock().Now());
    ASSERT_TRUE(scanned.ok());
    Result<std::vector<TopUsage>> top =
        NativeTop(*scanned, HostFs("/"), static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
    ASSERT_TRUE(top.ok());
    ASSERT_FALSE(top->empty());
    got_pids.clear();
    for (const TopUsage& e : *top) got_pids.insert(e.Pid);
    expected_pids.clear();
    for (const ProcessEntry* e : BusiestFirst(*scanned)) {
      if (expected_pids.size() == top->size()) break;
      if (::access(fmt::format("/proc/{}/fd", e->pid).c_str(), R_OK) == 0) {
        expected_pids.insert(static_cast<uint32_t>(e->pid));
      }
    }
    snap = std::move(*scanned);
    got = std::move(*top);
  }
  EXPECT_EQ(got_pids, expected_pids);
  for (const TopUsage& e : got) {
    SCOPED_TRACE(e.Pid);
    if (e.Pid == static_cast<uint32_t>(::getpid())) continue;  // ours change as we look
    // `ls -f | wc -l` before and after a native count; a busy process opens and closes
    // descriptors, so only a count between two equal listings is compared.
    auto ls = [&]() -> std::optional<uint64_t> {
      CmdResult r = RunShell(fmt::format("ls -f /proc/{}/fd|wc -l", e.Pid), 10s);
      Result<uint64_t> n = ParseUint64(TrimSpace(r.out));
      return n.ok() && *n != 0 ? std::optional<uint64_t>(*n) : std::nullopt;
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::optional<uint64_t> before = ls();
      Result<std::vector<TopUsage>> again =
          NativeTop(*snap, HostFs("/"), static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
      const std::optional<uint64_t> after = ls();
      if (!before || !after) break;  // ended since
      if (*before != *after || !again.ok()) continue;
      for (const TopUsage& a : *again) {
        if (a.Pid == e.Pid) {
          EXPECT_EQ(a.File, static_cast<double>(*before));
        }
      }
      break;
    }
  }
}

}  // namespace
}  // namespace k3::collect

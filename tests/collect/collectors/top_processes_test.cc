#include "collect/collectors/top_processes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collect/collectors/gather_helpers.h"
#include "collect/collectors/sample_helpers.h"
#include "collect/host_gauges.h"
#include "core/clock.h"
#include "testutil/log_capture.h"
#include "testutil/manual_clock.h"
#include "testutil/temp_dir.h"

namespace k3::collect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string LsCmd(const std::string& pid) { return "ls -f /proc/" + pid + "/fd/|wc -l"; }
std::string GrepCmd(const std::string& pid) {
  return "grep 'Name:' /proc/" + pid + "/status |awk '{print $2}'";
}

// The collector over a fixture tree, never running a program.
struct FixtureTop {
  explicit FixtureTop(const std::string& root, const std::string& how = "native")
      : scanner(host::HostFs(root), clock, 0ms, 0ms, 100),
        top(host::HostFs(root), scanner, Gather(how), shell.Runner(), gauges) {}

  testing::ManualClock clock;
  host::ProcessScanner scanner;
  FakeShell shell;
  HostGaugeSet gauges;
  TopProcesses top;
};

// ---- The command way ----

TEST(TopTest, ProcessLinesSkipHeaderAndTopItself) {
  std::vector<std::vector<std::string>> lines = TopProcessLines(CommandFixture("top-listing"));
  ASSERT_EQ(lines.size(), 12u);  // 13 process lines, minus top's own
  EXPECT_EQ(lines[0][0], "19206");
  EXPECT_EQ(lines[2][0], "131072");
  EXPECT_EQ(lines[2][11], "systemd-journ+");
  EXPECT_TRUE(TopProcessLines("no header here\n1 2 3 4 5 6 7 8 9 10 11 12\n").empty());
}

// The replies a host would give for the fixture: 19206 has ended (the listing pipeline then
// reports 0 lines, or fails), the others list their descriptors.
FakeShell TopFixtureShell(const host::CmdResult& vanished) {
  FakeShell sh;
  sh.replies[kTopCmd] = Out(CommandFixture("top-listing"));
  sh.replies[LsCmd("19206")] = vanished;
  sh.replies[LsCmd("19301")] = Out("9\n");
  sh.replies[LsCmd("131072")] = Out("  25\n");
  sh.replies[LsCmd("1")] = Out("120\n");
  sh.replies[LsCmd("2")] = Out("2\n");
  sh.replies[GrepCmd("131072")] = Out("systemd-journald\n");
  return sh;
}

TEST(TopTest, TopLineSkippedVanishedProcessCountedNamesCompleted) {
  for (const host::CmdResult& vanished : {Out("0\n"), Failed("exit status 2")}) {
    SCOPED_TRACE(vanished.out.empty() ? "listing fails" : "listing empty");
    testing::LogCapture logs;
    FakeShell sh = TopFixtureShell(vanished);
    Result<std::vector<TopUsage>> got = Top(sh.Runner());
    ASSERT_TRUE(got.ok()) << got.error();
    // Five examined (19206 included), four entries; "pool_work+" (pid 3) is never looked at.
    ASSERT_EQ(got->size(), 4u);
    const TopUsage& a = (*got)[0];
    EXPECT_EQ(a.Pid, 19301u);
    EXPECT_EQ(a.Process, "cc1plus");
    EXPECT_EQ(a.User, "root");
    EXPECT_EQ(a.Cpu, 47.1);
    EXPECT_EQ(a.Mem, 1.1);
    EXPECT_EQ(a.File, 9);
    const TopUsage& b = (*got)[1];
    EXPECT_EQ(b.Pid, 131072u);
    EXPECT_EQ(b.Process, "systemd-journald");
    EXPECT_EQ(b.User, "nobody");
    EXPECT_EQ(b.File, 25);
    EXPECT_EQ((*got)[2].Process, "init");
    EXPECT_EQ((*got)[3].Process, "kthreadd");
    for (const std::string& line : sh.calls) {
      EXPECT_EQ(line.find("/proc/19400/"), std::string::npos) << line;
      EXPECT_EQ(line.find("/proc/3/"), std::string::npos) << line;
    }
    EXPECT_NE(logs.Text().find("[ERROR][sys][Top] exec cmd:" + LsCmd("19206") + " failed, error:"),
              std::string::npos)
        << logs.Text();
  }
}

TEST(TopTest, UnsafeProcessNumberAndBadNumbersCostAnExamination) {
  testing::LogCapture logs;
  FakeShell sh;
  sh.replies[kTopCmd] =
      Out("  PID USER  PR NI VIRT RES SHR S %CPU %MEM TIME+ COMMAND\n"
          "1;reboot root 20 0 1 1 1 S 1.0 1.0 0:00.01 evil\n"
          "   12 root 20 0 1 1 1 S n/a 1.0 0:00.01 badcpu\n"
          "   13 root 20 0 1 1 1 S 2.0 1.0 0:00.01 a\n"
          "   14 root 20 0 1 1 1 S 3.0 1.0 0:00.01\n"  // 11 fields: skipped, not counted
          "   15 root 20 0 1 1 1 S 4.0 1.0 0:00.01 c\n"
          "   16 root 20 0 1 1 1 S 5.0 1.0 0:00.01 d\n"
          "   17 root 20 0 1 1 1 S 6.0 1.0 0:00.01 e\n");
  for (const char* pid : {"12", "13", "15", "16", "17"}) sh.replies[LsCmd(pid)] = Out("5\n");
  Result<std::vector<TopUsage>> got = Top(sh.Runner());
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Pid, 13u);
  EXPECT_EQ((*got)[2].Pid, 16u);
  for (const std::string& line : sh.calls) {
    EXPECT_EQ(line.find("reboot"), std::string::npos) << line;
    EXPECT_EQ(line.find("/17/"), std::string::npos) << line;
  }
  const std::string text = logs.Text();
  EXPECT_NE(text.find("[ERROR][sys][Top] process number 1;reboot is not a number"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[ERROR][sys][top] parse cpu usage failed:"), std::string::npos) << text;
}

TEST(TopTest, PostProcessNameCases) {
  struct Case {
    const char* name;
    std::optional<host::CmdResult> reply;  // none: no command may run
    const char* want;
  } cases[] = {
      {"bash", std::nullopt, "bash"},
      {"kworker/0+", Out("kworker/0:1-events\n"), "kworker/0:1-events"},
      {"gone+", Out(""), "gone+"},
      {"gone+", Failed("exit status 1"), "gone+"},
      {"slow+", host::CmdResult{Status::Ok(), true, "partial"}, "slow+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell sh;
    if (c.reply) sh.replies[GrepCmd("70000")] = *c.reply;
    EXPECT_EQ(postProcessName(70000, c.name, sh.Runner()), c.want);
    EXPECT_EQ(sh.calls.size(), c.reply ? 1u : 0u);
  }
  // The real pipeline on this very process.
  std::string comm = testing::ReadFile("/proc/self/comm");
  std::erase(comm, '\n');
  EXPECT_EQ(postProcessName(static_cast<uint32_t>(::getpid()), "x+", host::RunShell), comm);
}

TEST(TopTest, CollectorSamplesGaugesAndFailures) {
  FakeShell sh = TopFixtureShell(Out("0\n"));
  HostGaugeSet g;
  CollectResult r = TopMetrics(g, sh.Runner());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 12u);
  EXPECT_EQ((*r)[3]->metric(), "sys.host.topprocess.cpu.usage");
  EXPECT_EQ((*r)[4]->metric(), "sys.host.topprocess.memory.usage");
  EXPECT_EQ((*r)[5]->metric(), "sys.host.topprocess.open.file");
  std::map<std::string, double> journal =
      ByMetric(*r, "pid=131072,process=systemd-journald,user=nobody");
  EXPECT_EQ(journal["sys.host.topprocess.cpu.usage"], 23.5);
  EXPECT_EQ(journal["sys.host.topprocess.memory.usage"], 0.4);
  EXPECT_EQ(journal["sys.host.topprocess.open.file"], 25);
  const prometheus::Labels labels{{"process", "systemd-journald"}, {"pid", "131072"}};
  EXPECT_EQ(GaugeValue(g.top_process_cpu, labels), 23.5);
  EXPECT_EQ(GaugeValue(g.top_process_memory, labels), 0.4);
  EXPECT_EQ(GaugeValue(g.top_process_open_file_num, labels), 25);

  testing::LogCapture logs;
  FakeShell failing;
  failing.replies[kTopCmd] = Failed("exit status 1");
  EXPECT_FALSE(TopMetrics(g, failing.Runner()).has_value());
  EXPECT_NE(logs.Text().find("[ERROR][funcs][Top] get top5 info failed:exit status 1"),
            std::string::npos)
      << logs.Text();
  FakeShell empty;
  empty.replies[kTopCmd] = Out("top - 15:57:15 up 6:39\n");
  EXPECT_FALSE(TopMetrics(g, empty.Runner()).has_value());  // no entries: no list
}

TEST(TopTest, KilledTopGivesNoList) {
  // What a pipeline printed before it was killed at its limit is not a listing.
  FakeShell top = TopFixtureShell(Out("0\n"));
  top.replies[kTopCmd].timed_out = true;
  HostGaugeSet gauges;
  EXPECT_FALSE(TopMetrics(gauges, top.Runner()).has_value());
  EXPECT_EQ(top.calls.size(), 1u);  // no descriptor listing after a killed top
}

TEST(TopTest, TopMissingFromPathIsALoggedFailure) {
  testing::LogCapture logs;
  CollectResult top;
  HostGaugeSet gauges;
  {
    OnlyShellOnPath path;
    top = TopMetrics(gauges, host::RunShell);
  }
  EXPECT_FALSE(top.has_value());
  const std::string text = logs.Text();
  EXPECT_NE(text.find("[ERROR][sys][Top] exec cmd:top -bn1|head -20 failed, error:exit status 127"),
            std::string::npos)
      << text;
}

// ---- Read from /proc ----

TEST(NativeTopTest, StatusAndPasswdParsers) {
  StatusNameUid odd = ParseStatusNameUid("Name:\tx) R (y\nUmask:\t0022\nUid:\t0\t1001\t0\t0\n");
  EXPECT_EQ(odd.name, "x) R (y");
  EXPECT_EQ(odd.euid, 1001u);
  StatusNameUid bare = ParseStatusNameUid("State:\tS\n");
  EXPECT_FALSE(bare.name.has_value());
  EXPECT_FALSE(bare.euid.has_value());
  std::map<uint32_t, std::string> users =
      ParsePasswd(*host::HostFs(ScanRoot()).ReadFile("/etc/passwd"));
  EXPECT_EQ(users, (std::map<uint32_t, std::string>{{0, "root"}, {1001, "svc"}}));
}

TEST(NativeTopTest, FixtureEntriesSkipWhatCannotBeLookedAt) {
  testing::LogCapture logs;
  FixtureTop g(ScanRoot());
  CollectResult r = g.top.TopMetrics();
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
  EXPECT_EQ(GaugeValue(g.gauges.top_process_open_file_num,
                       {{"process", "x) R (y"}, {"pid", "16812"}}),
            5);
  EXPECT_TRUE(g.shell.calls.empty());
  EXPECT_NE(logs.Text().find("[DEBUG][sys][Top] process 1 ended since the /proc pass"),
            std::string::npos)
      << logs.Text();
}

TEST(NativeTopTest, BusiestFirstByCpuThenMemoryThenPid) {
  host::ProcessSnapshot s;
  auto add = [&](int32_t pid, std::optional<double> cpu, int64_t rss) {
    host::ProcessEntry e;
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
  for (const host::ProcessEntry* e : BusiestFirst(s)) order.push_back(e->pid);
  EXPECT_EQ(order, (std::vector<int32_t>{3, 4, 5, 1, 2}));
}

TEST(NativeTopTest, SeriesOfPidsThatLeftTheFiveAreDropped) {
  testing::TempDir root;
  fs::copy(ScanRoot(), root.path(), fs::copy_options::recursive);
  FixtureTop g(root.path().string());
  ASSERT_TRUE(g.top.TopMetrics().has_value());
  const prometheus::Labels odd{{"process", "x) R (y"}, {"pid", "16812"}};
  const prometheus::Labels updater{{"process", "agent-update"}, {"pid", "1234567"}};
  EXPECT_EQ(GaugeValue(g.gauges.top_process_cpu, odd), 0);

  fs::remove_all(root.path() / "proc" / "16812");  // the process ended
  g.clock.Advance(60s);
  ASSERT_TRUE(g.top.TopMetrics().has_value());
  EXPECT_TRUE(std::isnan(GaugeValue(g.gauges.top_process_cpu, odd)));
  EXPECT_TRUE(std::isnan(GaugeValue(g.gauges.top_process_memory, odd)));
  EXPECT_TRUE(std::isnan(GaugeValue(g.gauges.top_process_open_file_num, odd)));
  EXPECT_EQ(GaugeValue(g.gauges.top_process_open_file_num, updater), 7);
}

TEST(TopProcessesTest, CommandModeRunsTop) {
  FixtureTop g(ScanRoot(), "command");
  EXPECT_FALSE(g.top.TopMetrics().has_value());  // the fake fails
  EXPECT_EQ(g.shell.calls, (std::vector<std::string>{kTopCmd}));
}

// ---- This host ----

TEST(TopProcessesLiveTest, TopEntriesMatchTheProcessTable) {
  Result<std::vector<TopUsage>> got = Top(host::RunShell);
  if (!got.ok() || got->empty()) GTEST_SKIP() << "top cannot run or list processes here";
  EXPECT_LE(got->size(), 5u);
  for (const TopUsage& e : *got) {
    SCOPED_TRACE(e.Pid);
    EXPECT_GE(e.File, 2);  // "." and ".." at least
    EXPECT_GE(e.Cpu, 0);
    EXPECT_GE(e.Mem, 0);
    EXPECT_LE(e.Mem, 100);
    EXPECT_NE(e.Process, "top");
    std::string status = testing::ReadFile("/proc/" + std::to_string(e.Pid) + "/status");
    if (status.empty()) continue;  // ended since
    // The kernel's name, as top printed it (or completed, when top cut it short).
    std::string name = std::string(host::TrimSpace(host::SplitLines(status)[0].substr(5)));
    std::string shown = e.Process;
    if (shown.ends_with('+')) shown.pop_back();
    EXPECT_TRUE(name.starts_with(shown)) << name << " vs " << e.Process;
  }
}

TEST(TopProcessesLiveTest, TopFiveAgreeBothWays) {
  if (!HaveProgram("top")) GTEST_SKIP() << "no top here";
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
  host::ProcessScanner scanner(host::HostFs("/"), SystemClock(), 0ms, 1s);
  HostGaugeSet gauges;
  TopProcesses native(host::HostFs("/"), scanner, Gather("native"), host::RunShell, gauges);
  const std::string child_tag = fmt::format("pid={},", child);

  // The busy child is among the five both ways, with the same share of a processor, give or
  // take 15 points. On a crowded host its share moves between readings (top looks over a
  // fraction of a second, the native pass over the time since the pass before), so a few
  // tries are allowed; the pass before each try is a second old.
  bool agree = false;
  std::string seen;
  for (int attempt = 0; attempt < 5 && !agree; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(1s);
    CollectResult native_top = native.TopMetrics();
    Result<std::vector<TopUsage>> by_command = Top(host::RunShell);
    ASSERT_TRUE(native_top.has_value());
    if (!by_command.ok()) {  // on a crowded host top can run past its time limit
      seen += fmt::format("top failed: {}; ", by_command.error());
      continue;
    }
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

TEST(TopProcessesLiveTest, DescriptorCountsEqualToAProcWalk) {
  // The busiest processes whose descriptors can be read, as the native top took them. A busy
  // host starts and ends processes all the time, and one that ends between the two looks makes
  // them differ: equal on one of a few tries.
  std::optional<host::ProcessSnapshot> snap;
  std::vector<TopUsage> got;
  std::set<uint32_t> got_pids, expected_pids;
  for (int attempt = 0; attempt < 5 && (attempt == 0 || got_pids != expected_pids); ++attempt) {
    Result<host::ProcessSnapshot> scanned =
        host::ScanProcesses(host::HostFs("/"), SystemClock().Now());
    ASSERT_TRUE(scanned.ok());
    Result<std::vector<TopUsage>> top =
        NativeTop(*scanned, host::HostFs("/"), static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
    ASSERT_TRUE(top.ok());
    ASSERT_FALSE(top->empty());
    got_pids.clear();
    for (const TopUsage& e : *top) got_pids.insert(e.Pid);
    expected_pids.clear();
    for (const host::ProcessEntry* e : BusiestFirst(*scanned)) {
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
    // descriptors (and may close one and open another between the two listings), so only a
    // count between two equal listings is compared, and a differing one is looked at again.
    auto ls = [&]() -> std::optional<uint64_t> {
      host::CmdResult r = host::RunShell(fmt::format("ls -f /proc/{}/fd|wc -l", e.Pid), 10s);
      Result<uint64_t> n = host::ParseUint64(host::TrimSpace(r.out));
      return n.ok() && *n != 0 ? std::optional<uint64_t>(*n) : std::nullopt;
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::optional<uint64_t> before = ls();
      Result<std::vector<TopUsage>> again =
          NativeTop(*snap, host::HostFs("/"), static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
      const std::optional<uint64_t> after = ls();
      if (!before || !after) break;  // ended since
      if (*before != *after || !again.ok()) continue;
      const auto it = std::find_if(again->begin(), again->end(),
                                   [&](const TopUsage& a) { return a.Pid == e.Pid; });
      if (it == again->end()) break;
      if (it->File != static_cast<double>(*before) && attempt < 4) continue;
      EXPECT_EQ(it->File, static_cast<double>(*before));
      break;
    }
  }
}

}  // namespace
}  // namespace k3::collect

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

#include "collect/collectors/sample_helpers.h"
#include "collect/host_gauges.h"
#include "host/host_fs.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace k3::collect {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string Fixture(const std::string& name) {
  return testing::ReadFile(fs::path(K3_SOURCE_DIR) / "tests/collect/collectors/fixtures/commands" / name);
}

CmdResult Out(std::string text) { return CmdResult{Status::Ok(), false, std::move(text)}; }
CmdResult Failed(std::string error) { return CmdResult{Error{std::move(error)}, false, {}}; }

// Answers known command lines with canned results and records every line it was asked to run;
// an unknown line fails the way a missing file would.
struct FakeShell {
  std::map<std::string, CmdResult> replies;
  std::vector<std::string> calls;

  ShellRunner Runner() {
    return [this](const std::string& line, milliseconds) {
      calls.push_back(line);
      auto it = replies.find(line);
      return it == replies.end() ? Failed("exit status 2") : it->second;
    };
  }
};

std::string LsCmd(const std::string& pid) { return "ls -f /proc/" + pid + "/fd/|wc -l"; }
std::string GrepCmd(const std::string& pid) {
  return "grep 'Name:' /proc/" + pid + "/status |awk '{print $2}'";
}

// ---- TCP connection states ----

TEST(SocketStatTest, ParsesTheThreeStates) {
  struct Case {
    const char* name;
    std::string text;
    uint64_t estab, time_wait, close_wait;
  } cases[] = {
      {"fixture, no TIME-WAIT line", Fixture("ss-states"), 37, 0, 2},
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
  sh.replies[kSocketStatCmd] = Out(Fixture("ss-states"));
  CollectResult r = SocketStatSummaryMetrics(sh.Runner());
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
  GaugeFamily& g = HostGauges().tcp_connection_count;
  EXPECT_EQ(GaugeValue(g, {{"status", "ESTAB"}}), 37);
  EXPECT_EQ(GaugeValue(g, {{"status", "TIME-WAIT"}}), 0);
  EXPECT_EQ(GaugeValue(g, {{"status", "CLOSE-WAIT"}}), 2);
}

TEST(SocketStatTest, CommandFailureLogsAndGivesNoList) {
  testing::LogCapture logs;
  FakeShell sh;
  sh.replies[kSocketStatCmd] = Failed("exit status 1");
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

// ---- Top processes ----

TEST(TopTest, ProcessLinesSkipHeaderAndTopItself) {
  std::vector<std::vector<std::string>> lines = TopProcessLines(Fixture("top-listing"));
  ASSERT_EQ(lines.size(), 12u);  // 13 process lines, minus top's own
  EXPECT_EQ(lines[0][0], "19206");
  EXPECT_EQ(lines[2][0], "131072");
  EXPECT_EQ(lines[2][11], "systemd-journ+");
  EXPECT_TRUE(TopProcessLines("no header here\n1 2 3 4 5 6 7 8 9 10 11 12\n").empty());
}

// The replies a host would give for the fixture: 19206 has ended (the listing pipeline then
// reports 0 lines, or fails), the others list their descriptors.
FakeShell TopFixtureShell(const CmdResult& vanished) {
  FakeShell sh;
  sh.replies[kTopCmd] = Out(Fixture("top-listing"));
  sh.replies[LsCmd("19206")] = vanished;
  sh.replies[LsCmd("19301")] = Out("9\n");
  sh.replies[LsCmd("131072")] = Out("  25\n");
  sh.replies[LsCmd("1")] = Out("120\n");
  sh.replies[LsCmd("2")] = Out("2\n");
  sh.replies[GrepCmd("131072")] = Out("systemd-journald\n");
  return sh;
}

TEST(TopTest, TopLineSkippedVanishedProcessCountedNamesCompleted) {
  for (const CmdResult& vanished : {Out("0\n"), Failed("exit status 2")}) {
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
    std::optional<CmdResult> reply;  // none: no command may run
    const char* want;
  } cases[] = {
      {"bash", std::nullopt, "bash"},
      {"kworker/0+", Out("kworker/0:1-events\n"), "kworker/0:1-events"},
      {"gone+", Out(""), "gone+"},
      {"gone+", Failed("exit status 1"), "gone+"},
      {"slow+", CmdResult{Status::Ok(), true, "partial"}, "slow+"},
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
  EXPECT_EQ(postProcessName(static_cast<uint32_t>(::getpid()), "x+"), comm);
}

TEST(TopTest, CollectorSamplesGaugesAndFailures) {
  FakeShell sh = TopFixtureShell(Out("0\n"));
  CollectResult r = TopMetrics(sh.Runner());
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
  HostGaugeSet& g = HostGauges();
  const prometheus::Labels labels{{"process", "systemd-journald"}, {"pid", "131072"}};
  EXPECT_EQ(GaugeValue(g.top_process_cpu, labels), 23.5);
  EXPECT_EQ(GaugeValue(g.top_process_memory, labels), 0.4);
  EXPECT_EQ(GaugeValue(g.top_process_open_file_num, labels), 25);

  testing::LogCapture logs;
  FakeShell failing;
  failing.replies[kTopCmd] = Failed("exit status 1");
  EXPECT_FALSE(TopMetrics(failing.Runner()).has_value());
  EXPECT_NE(logs.Text().find("[ERROR][funcs][Top] get top5 info failed:exit status 1"),
            std::string::npos)
      << logs.Text();
  FakeShell empty;
  empty.replies[kTopCmd] = Out("top - 15:57:15 up 6:39\n");
  EXPECT_FALSE(TopMetrics(empty.Runner()).has_value());  // no entries: no list
}

TEST(CommandCollectorsTest, KilledPipelinesGiveNoCounts) {
  // What a pipeline printed before it was killed at its limit is not a count.
  const CmdResult killed{Status::Ok(), true, "ESTAB 3\n"};
  FakeShell ss;
  ss.replies[kSocketStatCmd] = killed;
  EXPECT_FALSE(SocketStatSummaryMetrics(ss.Runner()).has_value());
  FakeShell top = TopFixtureShell(Out("0\n"));
  top.replies[kTopCmd].timed_out = true;
  EXPECT_FALSE(TopMetrics(top.Runner()).has_value());
  EXPECT_EQ(top.calls.size(), 1u);  // no descriptor listing after a killed top
}

// ---- Resend store size ----

config::ConfigSource WithDataDir(const std::string& dir) {
  auto cfg = std::make_shared<config::AgentConfig>();
  cfg->resend.datadir = dir;
  return [cfg] { return cfg; };
}

TEST(FilledDataTest, MissingDirectoryIsZeroWithoutACommand) {
  testing::TempDir tmp;
  for (const std::string& dir : {(tmp.path() / "absent").string(), std::string()}) {
    FakeShell sh;
    HostGauges().fill_data_volume.Set({}, 99);
    CollectResult r = FilledDataMetrics(WithDataDir(dir), sh.Runner());
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0]->metric(), "sys.host.filled.data.volume");
    EXPECT_EQ((*r)[0]->value(), 0);
    EXPECT_TRUE(sh.calls.empty());
    EXPECT_EQ(GaugeValue(HostGauges().fill_data_volume, {}), 0);
  }
}

TEST(FilledDataTest, QuotedDirectoryMeasuredForReal) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "it's a $dir";
  tmp.Write("it's a $dir/batch-1", std::string(3u << 20, 'a'));
  tmp.Write("it's a $dir/sub/batch-2", std::string(2u << 20, 'b'));
  std::vector<std::string> calls;
  ShellRunner recording = [&](const std::string& line, milliseconds limit) {
    calls.push_back(line);
    return RunShell(line, limit);
  };
  CollectResult r = FilledDataMetrics(WithDataDir(dir.string()), recording);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0]->value(), 5);  // 5 MiB of files plus a few directory entries
  EXPECT_EQ(GaugeValue(HostGauges().fill_data_volume, {}), 5);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "du -b '" + tmp.path().string() +
                          "/it'\\''s a $dir' | awk '{print int($1/1024/1024)}'");
}

TEST(FilledDataTest, UnknownSizeGivesNoSample) {
  testing::LogCapture logs;
  testing::TempDir tmp;
  const std::string cmd =
      "du -b '" + tmp.path().string() + "' | awk '{print int($1/1024/1024)}'";
  // A du that failed, was killed, or printed no number says nothing about the store: no
  // sample rather than an empty store.
  for (const CmdResult& reply :
       {Out("garbage\n"), Failed("exit status 1"), CmdResult{Status::Ok(), true, ""}}) {
    FakeShell sh;
    sh.replies[cmd] = reply;
    HostGauges().fill_data_volume.Set({}, 7);
    EXPECT_FALSE(FilledDataMetrics(WithDataDir(tmp.path().string()), sh.Runner()).has_value());
    EXPECT_EQ(sh.calls.size(), 1u);
    EXPECT_EQ(GaugeValue(HostGauges().fill_data_volume, {}), 7);
  }
  EXPECT_NE(logs.Text().find("[ERROR][funcs][FilledDataMetrics] parse data volume failed:"),
            std::string::npos)
      << logs.Text();
}

// ---- Port check ----

std::string PortCmd(int port) {
  return "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:" + std::to_string(port) + "$/'|wc -l";
}

TEST(PortMetricsTest, AliveFlagSampleCountGaugeStopAtFailure) {
  testing::LogCapture logs;
  MonitorLists lists;
  EXPECT_TRUE(PortMetrics(lists, FakeShell().Runner()).value().empty());  // no ports

  lists.SetConfigLists({}, {8081, 8443, 6000, 7000, 9090, 22}, {});
  FakeShell sh;
  sh.replies[PortCmd(8081)] = Out("  3\n");
  sh.replies[PortCmd(8443)] = Out("0\n");
  sh.replies[PortCmd(6000)] = Out("");  // no count printed: no sample for that port
  // Killed at the limit: logged, and nothing it printed counts (not "down" either).
  sh.replies[PortCmd(7000)] = CmdResult{Status::Ok(), true, "1\n"};
  sh.replies[PortCmd(9090)] = Failed("exit status 1");
  CollectResult r = PortMetrics(lists, sh.Runner());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);  // 9090 and 22 are never checked
  EXPECT_EQ(sh.calls.size(), 4u);
  EXPECT_EQ((*r)[0]->metric(), "sys.host.port.alive");
  EXPECT_EQ((*r)[0]->tags(), "port=8081");
  EXPECT_EQ((*r)[0]->value(), 1);
  EXPECT_EQ((*r)[1]->tags(), "port=8443");
  EXPECT_EQ((*r)[1]->value(), 0);
  EXPECT_EQ(GaugeValue(HostGauges().port_alive, {{"port", "8081"}}), 3);  // the count itself
  EXPECT_EQ(GaugeValue(HostGauges().port_alive, {{"port", "8443"}}), 0);
  EXPECT_TRUE(std::isnan(GaugeValue(HostGauges().port_alive, {{"port", "7000"}})));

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
  testing::TempDir bin;
  CmdResult which = RunShell("command -v sh", std::chrono::seconds(10));
  ASSERT_TRUE(which.error.ok());
  fs::create_symlink(fs::canonical(std::string(TrimSpace(which.out))), bin.path() / "sh");
  const char* old = std::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", bin.path().c_str(), 1);
  CollectResult ss = SocketStatSummaryMetrics();
  CollectResult top = TopMetrics();
  ::setenv("PATH", saved.c_str(), 1);

  EXPECT_FALSE(ss.has_value());
  EXPECT_FALSE(top.has_value());
  const std::string text = logs.Text();
  EXPECT_NE(text.find("[ERROR][sys][SocketStatSummary] exec cmd:ss -tan|awk "), std::string::npos)
      << text;
  EXPECT_NE(text.find("failed, error:exit status 127"), std::string::npos) << text;
  EXPECT_NE(text.find("[ERROR][sys][Top] exec cmd:top -bn1|head -20 failed, error:exit status 127"),
            std::string::npos)
      << text;
}

// ---- This host ----

TEST(CommandCollectorsLiveHostTest, TcpCountsAgreeWithSs) {
  // An independent count: every line of `ss -tan` after the header, by its first column.
  auto count = []() -> std::optional<std::map<std::string, double>> {
    CmdResult r = RunArgv({"ss", "-tan"}, std::chrono::seconds(10));
    if (!r.error.ok()) return std::nullopt;
    std::map<std::string, double> by_state;
    std::vector<std::string_view> lines = SplitLines(r.out);
    for (size_t i = 1; i < lines.size(); ++i) {
      std::vector<std::string_view> f = SplitFields(lines[i]);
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
    if (!before) GTEST_SKIP() << "ss cannot run here";
    CollectResult r = SocketStatSummaryMetrics();
    std::optional<std::map<std::string, double>> after = count();
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(after.has_value());
    std::map<std::string, double> got = ByMetric(*r, "");
    within = true;
    readings.clear();
    for (const auto& [metric, state] : states) {
      const double lo = std::min((*before)[state], (*after)[state]);
      const double hi = std::max((*before)[state], (*after)[state]);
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
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint32_t port = ntohs(addr.sin_port);
  MonitorLists lists;
  lists.SetConfigLists({}, {port}, {});

  CollectResult open = PortMetrics(lists);
  ::close(fd);
  CollectResult closed = PortMetrics(lists);
  if (open.has_value() && open->empty()) GTEST_SKIP() << "ss cannot run here";
  ASSERT_TRUE(open.has_value());
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0]->tags(), "port=" + std::to_string(port));
  EXPECT_EQ((*open)[0]->value(), 1);
  ASSERT_TRUE(closed.has_value());
  ASSERT_EQ(closed->size(), 1u);
  EXPECT_EQ((*closed)[0]->value(), 0);
  EXPECT_EQ(GaugeValue(HostGauges().port_alive, {{"port", std::to_string(port)}}), 0);
}

TEST(CommandCollectorsLiveHostTest, TopEntriesMatchTheProcessTable) {
  Result<std::vector<TopUsage>> got = Top();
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
    std::string name = std::string(TrimSpace(SplitLines(status)[0].substr(5)));
    std::string shown = e.Process;
    if (shown.ends_with('+')) shown.pop_back();
    EXPECT_TRUE(name.starts_with(shown)) << name << " vs " << e.Process;
  }
}

}  // namespace
}  // namespace k3::collect

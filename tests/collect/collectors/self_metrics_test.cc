// The agent's self metrics: updater lookup, CPU/memory fallbacks, the address check against
// real listeners on 127.0.0.1, and the retry totals.

#include "collect/collectors/self_metrics.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "collect/collectors/gather_helpers.h"
#include "collect/collectors/sample_helpers.h"
#include "testutil/log_capture.h"
#include "testutil/loopback_listener.h"
#include "testutil/subprocess.h"
#include "testutil/temp_dir.h"

namespace k3::collect {
namespace {

using namespace std::chrono_literals;

// Output that is empty or only white space means no process. Two lines are an error rather than a
// choice of the first, so "412\n413\n" does not yield 412.
TEST(UpdaterPidTest, PgrepOutputGivesOneIdOrTheReason) {
  struct Case {
    const char* out;
    bool ok;
    const char* want;
  } cases[] = {
      {"", false, "process not exist"},
      {" \n", false, "process not exist"},
      {"412\n", true, "412"},
      {"412\n413\n", false, "multiple process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto r = UpdaterPidFromPgrep(c.out);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.ok() ? r.value() : r.error(), c.want);
  }
}

TEST(UpdaterPidTest, FindsARealProcessByItsCommandLine) {
  testing::TempDir dir;
  const std::filesystem::path bin = dir.path() / "agent-update/bin";
  std::filesystem::create_directories(bin);
  // The process started below is really sleep, but its command line begins with the link's path,
  // and the command line is what the lookups match.
  std::filesystem::create_symlink("/bin/sleep", bin / "agent-update");
  // Thirty seconds outlast the pauses of both lookup loops, which are at most 500 x 20 ms = 10 s
  // each.
  testing::Subprocess updater({(bin / "agent-update").string(), "30"});
  // Both ways: pgrep, and a pass over /proc (the shared pass is reused for a while, so a
  // fresh one is taken here). Either may briefly see the process before exec has replaced its
  // command line.
  auto cfg = std::make_shared<config::AgentConfig>();
  // GetUpdaterPid reads the mode through config::Config, so it has to be published before the
  // lookup; "command" selects pgrep for the first way.
  cfg->collector.gather = "command";
  config::PublishConfig(cfg);
  host::ProcessScanner scanner(host::HostFs("/"), SystemClock(), 20s);
  const std::function<Result<std::string>()> ways[] = {
      [&scanner] { return GetUpdaterPid(scanner, config::Config); }, [] {
        Result<host::ProcessSnapshot> snap =
            host::ScanProcesses(host::HostFs("/"), SystemClock().Now());
        return snap.ok() ? UpdaterPidFromSnapshot(*snap) : Result<std::string>(Error{snap.error()});
      }};
  for (const auto& lookup : ways) {
    Result<std::string> pid = Error{"not yet"};
    // Only the expected ID ends the loop early; an error or another ID is tried again, and the
    // last answer is what the checks after the loop see.
    for (int i = 0; i < 500 && !(pid.ok() && pid.value() == std::to_string(updater.pid()));
         ++i) {
      pid = lookup();
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(pid.ok()) << pid.error();
    EXPECT_EQ(pid.value(), std::to_string(updater.pid()));
  }
  // The published config is shared by the whole test program, so the default goes back in place
  // for the tests that follow.
  config::PublishConfig(std::make_shared<config::AgentConfig>());
}

TEST(UpdaterPidTest, FoundByCommandLineInTheProcessPass) {
  Result<host::ProcessSnapshot> snap = host::ScanProcesses(host::HostFs(ScanRoot()), {});
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(UpdaterPidFromSnapshot(*snap).value(), "1234567");
  host::ProcessSnapshot twice = *snap;
  // The updater is the last entry of the fixture's pass, so copying the last entry under another
  // ID makes a second match. A reordered fixture would break this step.
  twice.procs.push_back(twice.procs.back());
  twice.procs.back().pid = 1234568;
  EXPECT_EQ(UpdaterPidFromSnapshot(twice).error(), "multiple process");
  EXPECT_EQ(UpdaterPidFromSnapshot(host::ProcessSnapshot{}).error(), "process not exist");
}

class AgentMetricsTest : public ::testing::Test {
 protected:
  // Supplies a fixed own pid and a fake memory reader; the updater lookup and the retry totals are
  // left to the tests that need them.
  SelfMetricsDeps Deps() {
    SelfMetricsDeps d;
    d.self_pid = 100;
    d.rss = [](int32_t pid) -> Result<uint64_t> {
      if (pid == 100) return uint64_t{50} << 20;  // exactly 50 MiB
      // 3 MiB and 5 bytes, 3145733 in all, which must come out as 3 in the updater's memory
      // sample.
      if (pid == 200) return uint64_t{(3u << 20) + 5};
      return Error{"open /proc/x/statm: no such file or directory"};
    };
    return d;
  }
  testing::LogCapture logs_;
  // Starts empty for each test, as gtest builds a new fixture object every time; a pid with no
  // entry here counts as not yet sampled.
  ProcessCpuTable cpu_;
  HostGaugeSet gauges_;
};

TEST_F(AgentMetricsTest, WithoutUpdaterThreeSamplesAndUnsampledCpuIsZero) {
  SelfMetricsDeps d = Deps();
  d.updater_pid = [] { return Result<std::string>(Error{"process not exist"}); };
  auto got = SelfMetrics(cpu_, gauges_, d).AgentMetrics();
  ASSERT_TRUE(got.has_value());
  // Describe puts a space before the tags, and these samples have none, hence the blank at the end
  // of each string.
  EXPECT_EQ(Describe(*got), (std::vector<std::string>{"sys.host.agent.alive 1 ",
                                                      "sys.host.agent.cpu.usage 0 ",
                                                      "sys.host.agent.memory.used 50 "}));
  const std::string text = logs_.Text();
  EXPECT_NE(text.find("[funcs][AgentMetrics] get agent cpu by pid failed:[getProcessStat] "
                      "GProcessCPUMap no this pid"),
            std::string::npos);
  EXPECT_NE(text.find("[funcs][AgentMetrics] get agent update pid failed:process not exist"),
            std::string::npos);
}

TEST_F(AgentMetricsTest, WithUpdaterFiveSamplesFromTheCpuTable) {
  // One decimal is kept: 12.34 is reported as 12.3.
  cpu_.Add(100, 12.34);
  cpu_.Add(200, 3);
  SelfMetricsDeps d = Deps();
  // The ID arrives as text and has to become the number 200 to find its entry in the CPU table and
  // the memory reader.
  d.updater_pid = [] { return Result<std::string>(std::string("200")); };
  auto got = SelfMetrics(cpu_, gauges_, d).AgentMetrics();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Describe(*got),
            (std::vector<std::string>{"sys.host.agent.alive 1 ", "sys.host.agent.cpu.usage 12.3 ",
                                      "sys.host.agent.memory.used 50 ",
                                      "sys.host.agentupdate.cpu.usage 3 ",
                                      "sys.host.agentupdate.memory.used 3 "}));
  // Two updaters: the short list again.
  d.updater_pid = [] { return Result<std::string>(Error{"multiple process"}); };
  // The table still holds pid 200, yet without a single updater ID its two samples are left out.
  EXPECT_EQ(SelfMetrics(cpu_, gauges_, d).AgentMetrics()->size(), 3u);
  EXPECT_NE(logs_.Text().find("get agent update pid failed:multiple process"), std::string::npos);
}

TEST_F(AgentMetricsTest, RetryTotalsAreReported) {
  SelfMetricsDeps d = Deps();
  d.retry_counts = [] { return std::pair<int64_t, int64_t>{2, 0}; };
  auto got = SelfMetrics(cpu_, gauges_, d).AgentRetry();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Describe(*got), (std::vector<std::string>{"sys.host.agent.retry 2 ",
                                                      "sys.host.agent.gray.retry 0 "}));
}

TEST(AddrResolutionTest, AnyHttpAnswerIsZeroEveryFailureIsOne) {
  testing::LogCapture logs;
  httplib::Server server;
  server.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(10ms);
  testing::LoopbackListener silent;
  int closed_port = 0;
  {
    // Taking a port and giving it up again yields a number on which nothing should be listening,
    // so a connection to it is refused.
    testing::LoopbackListener gone;
    closed_port = gone.port();
  }

  struct Case {
    std::string url;
    double want;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(port) + "/ok", 0},
      {"http://127.0.0.1:" + std::to_string(port) + "/missing", 0},  // 404 still answered
      {"http://127.0.0.1:" + std::to_string(port), 0},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", 1},
      {"not a url", 1},
      {"", 1},
  };
  SpareThreads helpers("k3-spare", 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto cfg = std::make_shared<config::AgentConfig>();
    cfg->plugin.wget = c.url;
    SelfMetricsDeps d;
    d.config = [cfg] { return cfg; };
    // CheckAddr answers true for a reply, and the sample turns that round: true gives 0, false
    // gives 1.
    d.check_addr = [&helpers](const std::string& url) { return CheckAddr(url, helpers); };
    ProcessCpuTable cpu;
    HostGaugeSet gauges;
    auto got = SelfMetrics(cpu, gauges, d).AgentAddrResolution();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0]->metric(), "sys.host.agent.addr.resolution");
    EXPECT_EQ((*got)[0]->value(), c.want);
  }
  // A peer that never answers is given up at the limit.
  EXPECT_FALSE(
      CheckAddr("http://127.0.0.1:" + std::to_string(silent.port()) + "/", helpers, 300ms));
  // Stopping the server lets listen_after_bind return; joining first would wait forever.
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace k3::collect

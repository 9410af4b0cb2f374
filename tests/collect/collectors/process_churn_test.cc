// The process walkers on a live host where processes come and go all the time: children are
// started and reaped in a loop beside repeated passes, so processes end between the listing of
// /proc and the reading of their files (an open that fails, a read that fails with ESRCH, an
// empty file). No pass may fail, no such process may be logged as an error, and the long-lived
// watched processes must be reported in every pass.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collect/collectors/gather_helpers.h"
#include "collect/collectors/named_sleepers.h"
#include "collect/collectors/process_monitor.h"
#include "collect/collectors/process_status.h"
#include "collect/collectors/top_processes.h"
#include "host/command_runner.h"
#include "testutil/log_capture.h"
#include "testutil/subprocess.h"

extern char** environ;

namespace k3::collect {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Starts and reaps /bin/true on a few threads until destroyed.
class ProcessChurn {
 public:
  explicit ProcessChurn(int threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        char prog[] = "/bin/true";
        char* argv[] = {prog, nullptr};
        while (!stop_.load()) {
          pid_t pid = 0;
          if (::posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) continue;
          int status = 0;
          ::waitpid(pid, &status, 0);
          started_.fetch_add(1);
        }
      });
    }
  }
  ~ProcessChurn() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  int64_t started() const { return started_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> started_{0};
  std::vector<std::thread> threads_;
};

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

kestrel3::MonitorProcess Entry(const std::string& name) {
  kestrel3::MonitorProcess e;
  e.set_processname(name);
  e.set_processtype(kProcessTypeCmd);
  return e;
}

TEST(ProcessChurnTest, NoPassFailsAndWatchedProcessesAreReportedInEveryPass) {
  testing::LogCapture log;
  NamedSleepers sleepers = StartNamedSleepers("k3-churn-", 2);
  const std::string& name = sleepers.name;
  std::vector<std::unique_ptr<testing::Subprocess>>& watched = sleepers.children;
  host::ProcInfo procs{host::HostFs("/")};

  ProcessCpuTable cpu;
  HostGaugeSet gauges;
  // Every call is a new pass, so each one meets the churn afresh.
  host::ProcessScanner scanner(host::HostFs("/"), SystemClock(), 0ms, 0ms);
  ProcessMonitor monitor(
      {[&] { return std::make_shared<const MonitorProcessList>(MonitorProcessList{Entry(name)}); },
       cpu, scanner, gauges},
      {.fs = host::HostFs("/"),
       .clock = SystemClock(),
       .config = Gather("native"),
       .run_command = [](const std::string& line) {
         return host::GetCmdOutBytes(line, host::RunShell);
       }});
  TopProcesses top(host::HostFs("/"), scanner, Gather("native"), host::RunShell, gauges);

  ProcessChurn churn(4);
  // Enough passes to meet ended processes many times over; bounded in time for a slow machine.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int passes = 0;
  for (; passes < 200 && std::chrono::steady_clock::now() < deadline; ++passes) {
    SCOPED_TRACE("pass " + std::to_string(passes));
    // The CPU table from the pass (known from the second pass on, hence a first one ahead).
    if (passes == 0) monitor.UpdateCommonProcessStat();
    monitor.UpdateCommonProcessStat();
    CollectResult r = monitor.ProcessMetricsSafe();
    ASSERT_TRUE(r.has_value());
    std::map<std::string, std::multiset<std::string>> by_tag;  // tag -> metrics
    for (const auto& s : *r) {
      EXPECT_TRUE(s->metric() != "sys.host.process.alive" || s->value() == 1) << s->tags();
      by_tag[s->tags()].insert(s->metric());
    }
    // The name's own alive sample carries the tag the previous pass left, the last process's
    // after the first pass; each process has its own.
    size_t alive = 0;
    for (const auto& [tag, metrics] : by_tag) alive += metrics.count("sys.host.process.alive");
    EXPECT_EQ(alive, 3u) << "the name's alive sample plus one per watched process";
    for (const auto& c : watched) {
      const std::multiset<std::string>& metrics =
          by_tag["process=" + name + ",pid=" + std::to_string(c->pid()) + ",type=cmd"];
      EXPECT_TRUE(metrics.count("sys.host.process.alive") &&
                  metrics.count("sys.host.process.rss") &&
                  metrics.count("sys.host.process.open.file"))
          << c->pid();
    }
    CollectResult states = ProcessStatus(procs);
    ASSERT_TRUE(states.has_value());
    EXPECT_EQ(states->size(), ProcessStatusMetricMap().size());
    ASSERT_TRUE(top.TopMetrics().has_value());
  }
  const int64_t spawned = churn.started();
  for (auto& c : watched) {
    c->Signal(SIGKILL);
    c->Wait();
  }
  EXPECT_GE(passes, 20);
  EXPECT_GT(spawned, 0);
  const std::string text = log.Text();
  EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text.substr(text.find("[ERROR]"), 400);
  // How often the race was met is the machine's business; it is shown, not judged.
  std::cout << passes << " passes, " << spawned << " processes started and reaped, "
            << monitor.EndedProcesses() << " watched-pass processes ended mid-read, "
            << Occurrences(text, "no such process") << " reads failed with ESRCH\n";
}

}  // namespace
}  // namespace k3::collect

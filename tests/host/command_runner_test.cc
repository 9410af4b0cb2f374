#include "host/command_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil/log_capture.h"
#include "testutil/manual_clock.h"
#include "testutil/temp_dir.h"

namespace k3::host {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// The state letter of /proc/PID/stat, or '\0' once the process is gone.
char ProcState(pid_t pid) {
  std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '\0' : stat[paren + 2];
}

// Waits (coarsely) until the process no longer runs: gone, or a zombie left to its new parent.
bool EndsWithin(pid_t pid, std::chrono::seconds limit, bool allow_zombie) {
  const auto until = steady_clock::now() + limit;
  while (steady_clock::now() < until) {
    char s = ProcState(pid);
    if (s == '\0' || (allow_zombie && s == 'Z')) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

TEST(CommandRunnerTest, StatusAndOutput) {
  struct Case {
    const char* line;
    const char* error;  // "" for success
    const char* out;
  } cases[] = {
      {"echo hello; echo world", "", "hello\nworld\n"},
      {"echo partial; exit 3", "exit status 3", "partial\n"},
      {"kill -9 $$", "signal: killed", ""},
      {"echo to-err >&2; echo to-out", "", "to-out\n"},  // standard error is discarded
      {"cat", "", ""},                                   // standard input is empty, not ours
      {"no-such-program-k3x", "exit status 127", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CmdResult r = RunShell(c.line, seconds(10));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.error.error(), c.error);
    EXPECT_EQ(r.error.ok(), std::string(c.error).empty());
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(CommandRunnerTest, ArgvRunsWithoutAShellAndStartFailuresAreErrors) {
  CmdResult r = RunArgv({"printf", "%s|", "a b", "$HOME", "'q'"}, seconds(10));
  ASSERT_TRUE(r.error.ok()) << r.error.error();
  EXPECT_EQ(r.out, "a b|$HOME|'q'|");

  CmdResult missing = RunArgv({"no-such-program-k3x"}, seconds(10));
  EXPECT_FALSE(missing.error.ok());
  EXPECT_FALSE(missing.timed_out);
  EXPECT_NE(missing.error.error().find("not found"), std::string::npos) << missing.error.error();

  testing::TempDir dir;
  const std::string not_exec = dir.Write("script", "#!/bin/sh\necho hi\n");
  CmdResult denied = RunArgv({not_exec}, seconds(10));
  EXPECT_FALSE(denied.error.ok());
  EXPECT_NE(denied.error.error().find("permission denied"), std::string::npos)
      << denied.error.error();
  EXPECT_FALSE(RunArgv({}, seconds(1)).error.ok());
}

TEST(CommandRunnerTest, TimeoutKillsTheWholeGroupAndLeavesNoZombie) {
  testing::LogCapture logs;
  testing::FakeRandom random(/*max=*/true);  // job number 999
  CommandRunner runner(random);
  const auto start = steady_clock::now();
  // The shell prints its own number and its background child's, then waits on a second sleep.
  CmdResult r = runner.RunShell("sleep 10 & echo $$ $!; sleep 10", seconds(3));
  const auto took = steady_clock::now() - start;

  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(r.error.ok()) << r.error.error();  // the kill itself succeeded
  EXPECT_GE(took, milliseconds(2900));
  EXPECT_LT(took, seconds(8));
  EXPECT_EQ(random.asked(), std::vector<int64_t>{1000});

  pid_t shell = 0, grandchild = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %d", &shell, &grandchild), 2) << r.out;
  // Our child is reaped by the waiting task: it vanishes completely, no zombie.
  EXPECT_TRUE(EndsWithin(shell, seconds(5), /*allow_zombie=*/false));
  // The background sleep was in the same group: killed too (its reaping is its new parent's).
  EXPECT_TRUE(EndsWithin(grandchild, seconds(5), /*allow_zombie=*/true));

  EXPECT_NE(logs.Text().find("[WARN][plugins][CmdRunWithTimeout] timeout, process:"),
            std::string::npos)
      << logs.Text();
  EXPECT_NE(logs.Text().find("/sh will be killed,jobid:999"), std::string::npos) << logs.Text();
}

// The ids of this process's threads, with their names.
std::map<pid_t, std::string> Threads() {
  std::map<pid_t, std::string> threads;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm = testing::ReadFile(t.path() / "comm");
    if (comm.empty()) continue;  // ended while listed
    if (comm.back() == '\n') comm.pop_back();
    threads[static_cast<pid_t>(std::stol(t.path().filename().string()))] = comm;
  }
  return threads;
}

// Adds to `seen` the threads that run now and are not in `before`.
void NoteNewThreads(const std::map<pid_t, std::string>& before, std::set<pid_t>& seen) {
  for (const auto& [tid, name] : Threads()) {
    if (!before.count(tid)) seen.insert(tid);
  }
}

// A run waits for its child on the caller's thread, and every child killed at its limit goes to
// the one reaper: no thread is started per command. Threads are told apart by id and looked at
// for as long as each run lasts, so neither the machine's speed nor threads that end matter.
TEST(CommandRunnerTest, NoThreadPerRun) {
  const std::map<pid_t, std::string> before = Threads();
  std::atomic<pid_t> caller{0};
  std::atomic<bool> done{false};
  std::thread run([&] {
    caller = ::gettid();
    EXPECT_TRUE(RunShell("sleep 1", seconds(30)).error.ok());
    done = true;
  });
  std::set<pid_t> during;
  while (!done) {
    NoteNewThreads(before, during);
    std::this_thread::sleep_for(milliseconds(20));
  }
  run.join();
  during.erase(caller.load());
  EXPECT_TRUE(during.empty()) << during.size() << " threads started besides the caller";

  // The first run killed at its limit starts the reaper (and a logger); later ones start nothing.
  EXPECT_TRUE(RunShell("sleep 5", milliseconds(100)).timed_out);
  std::map<pid_t, std::string> settled;
  std::set<pid_t> later;
  std::atomic<bool> watching{false};
  std::atomic<bool> ended{false};
  std::thread watch([&] {
    settled = Threads();  // the watcher itself among them
    watching = true;
    while (!ended) {
      NoteNewThreads(settled, later);
      std::this_thread::sleep_for(milliseconds(20));
    }
    NoteNewThreads(settled, later);
  });
  while (!watching) std::this_thread::sleep_for(milliseconds(1));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(RunShell("sleep 5", milliseconds(100)).timed_out);
  ended = true;
  watch.join();
  EXPECT_TRUE(later.empty()) << later.size() << " threads started by later runs";
  int reapers = 0;
  for (const auto& [tid, name] : Threads()) reapers += name == "k3-reaper";
  EXPECT_EQ(reapers, 1);
}

}  // namespace
}  // namespace k3::host

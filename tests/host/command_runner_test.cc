#include "host/command_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testutil/log_capture.h"
#include "testutil/manual_clock.h"
#include "testutil/temp_dir.h"

namespace k3::collect {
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

// The names of this process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = testing::ReadFile(t.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.push_back(comm);
  }
  return names;
}

// A run waits for its child on the caller's thread, and every child killed at its limit goes to
// the one reaper: no thread is started per command.
TEST(CommandRunnerTest, NoThreadPerRun) {
  const size_t before = ThreadNames().size();
  std::thread run([] { EXPECT_TRUE(RunShell("sleep 1", seconds(5)).error.ok()); });
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(ThreadNames().size(), before + 1);  // the caller alone
  run.join();

  EXPECT_TRUE(RunShell("sleep 5", milliseconds(100)).timed_out);
  const size_t after_first = ThreadNames().size();  // the reaper (and a logger) came
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(RunShell("sleep 5", milliseconds(100)).timed_out);
  const std::vector<std::string> names = ThreadNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "k3-reaper"), 1);
  EXPECT_EQ(names.size(), after_first);
}

TEST(CommandRunnerTest, DescendantHoldingTheOutputOpenDoesNotDelayTheReturn) {
  testing::LogCapture logs;
  const auto start = steady_clock::now();
  // setsid moves the sleep out of the command's group; it keeps the output pipe open after the
  // shell has ended, and the group kill can no longer reach anything.
  CmdResult r = RunShell("setsid sleep 10 & echo $!", seconds(1));
  const auto took = steady_clock::now() - start;
  pid_t escaped = 0;
  if (std::sscanf(r.out.c_str(), "%d", &escaped) == 1 && escaped > 0) ::kill(escaped, SIGKILL);

  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(took, seconds(5));
  EXPECT_GT(escaped, 0) << r.out;
  // The group was empty by then: the failed kill is the result and is logged.
  EXPECT_FALSE(r.error.ok());
  EXPECT_NE(logs.Text().find("[ERROR][plugins][CmdRunWithTimeout] kill process:"),
            std::string::npos)
      << logs.Text();
}

TEST(CommandRunnerTest, LargeOutputIsCollectedWhole) {
  constexpr size_t kSize = 8u << 20;
  CmdResult r =
      RunShell("head -c " + std::to_string(kSize) + " /dev/zero | tr '\\0' x", seconds(30));
  ASSERT_TRUE(r.error.ok()) << r.error.error();
  ASSERT_EQ(r.out.size(), kSize);
  EXPECT_EQ(r.out.find_first_not_of('x'), std::string::npos);
}

TEST(CommandRunnerTest, ChildGetsNoStrayDescriptorsAndDefaultSignals) {
  // A descriptor opened without close-on-exec must not reach the command.
  const int stray = ::dup(STDOUT_FILENO);
  ASSERT_GT(stray, 2);
  // The agent may ignore SIGPIPE; a pipeline whose reader quits early must still end.
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);

  CmdResult fds = RunShell("ls /proc/$$/fd", seconds(10));
  // The shell's own echo ignores write errors: only the default SIGPIPE ends this loop.
  CmdResult pipe = RunShell("while :; do echo y; done | head -c 3", seconds(5));

  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(stray);
  ASSERT_TRUE(fds.error.ok()) << fds.error.error();
  EXPECT_EQ(fds.out, "0\n1\n2\n");
  EXPECT_FALSE(pipe.timed_out);
  EXPECT_EQ(pipe.out, "y\ny");
}

TEST(CommandRunnerTest, ShellQuoteKeepsAnyTextOneWord) {
  for (const char* text :
       {"plain", "with space", "it's", "'", "$HOME `id` \\ \"x\" *", "a'b'c", ""}) {
    CmdResult r = RunShell("printf '%s|' " + ShellQuote(text), seconds(10));
    ASSERT_TRUE(r.error.ok()) << r.error.error();
    EXPECT_EQ(r.out, std::string(text) + "|");
  }
}

TEST(GetCmdOutBytesTest, OutputOrFixedErrorTexts) {
  testing::LogCapture logs;
  Result<std::string> ok = GetCmdOutBytes("echo 42");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, "42\n");

  Result<std::string> failed = GetCmdOutBytes("echo no; exit 2");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "[sys][getCmdOutBytes] exec cmd failed, error.");

  // A timeout is a failure even when the kill succeeded and some output arrived.
  auto timing_out = [](const std::string&, milliseconds limit) {
    EXPECT_EQ(limit, seconds(3));
    return CmdResult{Status::Ok(), true, "partial"};
  };
  Result<std::string> timed_out = GetCmdOutBytes("slow", timing_out);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), "[sys][getCmdOutBytes] exec cmd timeout, killed.");

  const std::string text = logs.Text();
  EXPECT_NE(text.find("[ERROR][sys][getCmdOutBytes] exec cmd:echo no; exit 2 failed, "
                      "error:exit status 2"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[ERROR][sys][getCmdOutBytes] exec cmd:slow timeout, killed"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace k3::collect

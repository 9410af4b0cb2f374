#include "host/process_scan.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "host/pid_stat.h"
#include "testutil/manual_clock.h"

namespace k3::host {
namespace {

using namespace std::chrono_literals;

std::string ScanRoot() { return std::string(K3_SOURCE_DIR) + "/tests/host/fixtures/scan"; }

TEST(ScanProcessesTest, FixtureTree) {
  Result<ProcessSnapshot> snap = ScanProcesses(HostFs(ScanRoot()), Clock::time_point(1000s));
  ASSERT_TRUE(snap.ok()) << snap.error();
  // 99998 ended between the listing and the reading; "net" is not a process.
  ASSERT_EQ(snap->procs.size(), 4u);
  EXPECT_EQ(snap->procs[0].pid, 1);
  EXPECT_EQ(snap->procs[0].command, "/sbin/init splash");
  EXPECT_EQ(snap->procs[0].cpu_ticks, 200u);
  // A kernel thread (PF_KTHREAD) is listed by its name; its command line is never read.
  const ProcessEntry* kthread = snap->Find(2);
  ASSERT_NE(kthread, nullptr);
  EXPECT_EQ(kthread->comm, "kthreadd");
  EXPECT_EQ(kthread->command, "");
  EXPECT_EQ(kthread->MatchText(), "kthreadd");
  const ProcessEntry* odd = snap->Find(16812);
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->comm, "x) R (y");  // blanks and parentheses in the name
  EXPECT_EQ(odd->state, 'S');
  EXPECT_EQ(odd->ppid, 1);
  EXPECT_EQ(odd->command, "./x) R (y 300");
  const ProcessEntry* big = snap->Find(1234567);  // seven digits
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->comm, "agent-update");
  EXPECT_EQ(big->cpu_ticks, 1000u);
  EXPECT_EQ(big->starttime, 2400000u);
  EXPECT_EQ(big->rss_pages, 2000);
  EXPECT_EQ(big->MatchText(), "/opt/agent-update/bin/agent-update -c /etc/u.json");
  EXPECT_EQ(snap->Find(99998), nullptr);
  EXPECT_FALSE(big->cpu_percent.has_value());

  EXPECT_FALSE(ScanProcesses(HostFs("/nonexistent-root"), {}).ok());
}

ProcessEntry Proc(int32_t pid, uint64_t ticks, uint64_t start) {
  ProcessEntry e;
  e.pid = pid;
  e.cpu_ticks = ticks;
  e.starttime = start;
  return e;
}

TEST(SetCpuPercentsTest, DeltaOverElapsedPerProcessor) {
  ProcessSnapshot before{Clock::time_point(100s),
                         {Proc(1, 1000, 5), Proc(2, 50, 7), Proc(3, 10, 9)}};
  // 10 s later at 100 ticks/s: pid 1 spent 500 ticks (50%), pid 2 was reused (new start time:
  // all its 300 ticks count), pid 4 is new, pid 3 ended; a counter that went back counts 0.
  ProcessSnapshot after{Clock::time_point(110s),
                        {Proc(1, 1500, 5), Proc(2, 300, 8), Proc(4, 2000, 11), Proc(5, 0, 12)}};
  SetCpuPercents(&before, after, 100);
  EXPECT_DOUBLE_EQ(*after.procs[0].cpu_percent, 50);
  EXPECT_DOUBLE_EQ(*after.procs[1].cpu_percent, 30);
  EXPECT_DOUBLE_EQ(*after.procs[2].cpu_percent, 200);  // two processors' worth
  EXPECT_DOUBLE_EQ(*after.procs[3].cpu_percent, 0);

  ProcessSnapshot first{Clock::time_point(100s), {Proc(1, 1000, 5)}};
  SetCpuPercents(nullptr, first, 100);
  EXPECT_FALSE(first.procs[0].cpu_percent.has_value());
  ProcessSnapshot same_time{Clock::time_point(100s), {Proc(1, 1000, 5)}};
  SetCpuPercents(&before, same_time, 100);
  EXPECT_FALSE(same_time.procs[0].cpu_percent.has_value());
}

TEST(ProcessScannerTest, FirstPassHasABaselineLaterPassesAreShared) {
  testing::ManualClock clock;
  ProcessScanner scanner(HostFs(ScanRoot()), clock, 20s, 0ms, 100);
  Result<std::shared_ptr<const ProcessSnapshot>> a = scanner.Latest();
  ASSERT_TRUE(a.ok()) << a.error();
  clock.Advance(5s);
  Result<std::shared_ptr<const ProcessSnapshot>> b = scanner.Latest();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->get(), b->get());  // within the reuse time: the same pass
  clock.Advance(20s);
  Result<std::shared_ptr<const ProcessSnapshot>> c = scanner.Latest();
  ASSERT_TRUE(c.ok());
  EXPECT_NE(a->get(), c->get());
  // The fixture does not change: no CPU used since the pass before.
  EXPECT_DOUBLE_EQ((*c)->Find(1234567)->cpu_percent.value_or(-1), 0);
}

// The CPU use of a process so far, in clock ticks, from its own stat file.
double TicksOf(pid_t pid) {
  Result<std::string> text = HostFs("/").ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text.ok()) return 0;
  Result<PidStat> st = ParsePidStat(*text);
  return st.ok() ? static_cast<double>(st->utime + st->stime) : 0;
}

// A child that spins shows, between two real passes, the share of a processor it got.
TEST(ProcessScannerLiveTest, BusyChildMeasuredAsItsOwnTicksSay) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    volatile uint64_t spin = 0;
    for (;;) spin = spin + 1;
  }
  ProcessScanner scanner(HostFs("/"), SystemClock(), 0ms, 2s);
  const auto t0 = std::chrono::steady_clock::now();
  const double ticks0 = TicksOf(child);
  Result<std::shared_ptr<const ProcessSnapshot>> snap = scanner.Latest();
  const double ticks1 = TicksOf(child);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(snap.ok()) << snap.error();
  const ProcessEntry* e = (*snap)->Find(child);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->cpu_percent.has_value());
  // The same share, give or take what the few milliseconds outside the pass's window change.
  const double own = 100 * (ticks1 - ticks0) / static_cast<double>(ClockTicksPerSecond()) / seconds;
  EXPECT_NEAR(*e->cpu_percent, own, 15);
  EXPECT_GT(*e->cpu_percent, 10);
  const ProcessEntry* self = (*snap)->Find(::getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_NE(self->command.find("host_tests"), std::string::npos) << self->command;
}

}  // namespace
}  // namespace k3::host

#include "collect/collectors/process_monitor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "collect/collectors/gather_helpers.h"
#include "collect/collectors/named_sleepers.h"
#include "collect/collectors/process_status.h"
#include "collect/collectors/sample_helpers.h"
#include "testutil/log_capture.h"
#include "testutil/manual_clock.h"
#include "testutil/pid_stat_line.h"
#include "testutil/subprocess.h"
#include "testutil/temp_dir.h"

namespace k3::collect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using Row = std::tuple<std::string, double, std::string>;  // metric, value, tags
using Rows = std::vector<Row>;

std::string FixtureProc() {
  return std::string(K3_SOURCE_DIR) + "/tests/host/fixtures/proc/host/proc/";
}

// The gauge type is checked here for all callers, so the tuples need not carry it. Rows keep the
// order of the samples.
Rows ToRows(const Samples& samples) {
  Rows rows;
  for (const auto& s : samples) {
    EXPECT_EQ(s->metrictype(), "gauge");
    rows.emplace_back(s->metric(), s->value(), s->tags());
  }
  return rows;
}

// Any label other than process is taken as the pid, so this suits only families with just those
// two labels. An absent series gives nullopt, which keeps it apart from one that holds 0.
std::optional<double> Series(const GaugeFamily& family, const std::string& process,
                             const std::string& pid) {
  for (const auto& fam : family.registry()->Collect()) {
    for (const auto& m : fam.metric) {
      std::string p, i;
      for (const auto& l : m.label) (l.name == "process" ? p : i) = l.value;
      if (p == process && i == pid) return m.gauge.value;
    }
  }
  return std::nullopt;
}

// Type 1 compares the name with the command's base name, type 2 searches the arguments; 0 and 3,
// also used below, match nothing.
kestrel3::MonitorProcess Entry(const std::string& name, int32_t type) {
  kestrel3::MonitorProcess e;
  e.set_processname(name);
  e.set_processtype(type);
  return e;
}

// A host made of copies of one real sleeping process (16902 of the fixture): started 2349940
// ticks after boot, 454 resident pages, plus the argument vector and descriptors each test wants.
class ProcessMonitorTest : public ::testing::Test {
 protected:
  static constexpr int64_t kStart = 1'797'500'000;

  void SetUp() override {
    root_.Write("proc/stat", testing::ReadFile(FixtureProc() + "stat"));
    root_.Write("proc/meminfo", testing::ReadFile(FixtureProc() + "meminfo"));
  }

  // Only the directory name tells the copies apart: stat, status and statm are taken over
  // unchanged. Three descriptors is the open-file count that Six expects.
  void AddProcess(int32_t pid, const Args& argv, int fds = 3) {
    const std::string dir = "proc/" + std::to_string(pid) + "/";
    for (const char* f : {"stat", "status", "statm"}) {
      root_.Write(dir + f, testing::ReadFile(FixtureProc() + "16902/" + f));
    }
    std::string cmdline;
    // Each argument ends in a zero byte, so an empty vector writes an empty file, which is what a
    // kernel thread shows.
    for (const std::string& a : argv) cmdline += a + '\0';
    root_.Write(dir + "cmdline", cmdline);
    std::filesystem::create_directories(root_.path() / dir / "fd");
    for (int i = 0; i < fds; ++i) {
      std::filesystem::create_symlink("/dev/null", root_.path() / dir / "fd" / std::to_string(i));
    }
  }
  void RemoveProcess(int32_t pid) {
    std::filesystem::remove_all(root_.path() / "proc" / std::to_string(pid));
  }
  // The monitor's callback reads list_ at call time, so a new list also reaches a monitor already
  // built.
  void SetList(MonitorProcessList list) {
    list_ = std::make_shared<const MonitorProcessList>(std::move(list));
  }

  // Built on first use, so a test can redirect clock_ beforehand; later changes of clock_ no
  // longer reach the monitor. The callbacks read config_, ps_output_ and updater_ on each call, so
  // those may change at any time.
  ProcessMonitor& Monitor() {
    if (!monitor_) {
      ProcessMonitorDeps deps{
          .fs = host::HostFs(root_.path().string()),
          .clock = *clock_,
          .config = [this] { return config_; },
          .run_command = [this](const std::string& cmd) -> Result<std::string> {
            commands_.push_back(cmd);
            if (!ps_output_) return Error{"exit status 1"};
            return *ps_output_;
          }};
      deps.updater_pid = [this]() -> Result<std::string> {
        if (!updater_) return Error{"no updater"};
        return *updater_;
      };
      deps.self_pid = 100;
      monitor_ = std::make_unique<ProcessMonitor>(
          ProcessMonitorShared{[this] { return list_; }, cpu_, scanner_, gauges_}, std::move(deps));
    }
    return *monitor_;
  }
  Rows Collect() {
    CollectResult r = Monitor().ProcessMetricsSafe();
    EXPECT_TRUE(r.has_value());
    return r ? ToRows(*r) : Rows{};
  }
  // The six samples of one matched process of the fixture, in order.
  Rows Six(const std::string& tag, double cpu) {
    const int64_t ticks = sysconf(_SC_CLK_TCK);
    // Boot second plus start ticks, summed in milliseconds and cut once at the end. At 100 ticks a
    // second, 1797412637000 + 23499400 = 1797436136400 ms gives 1797436136, so etime at kStart is
    // 63864.
    const int64_t created = (1797412637LL * 1000 + 2349940LL * 1000 / ticks) / 1000;
    const double now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
    const double rss = 454.0 * sysconf(_SC_PAGESIZE);
    // With 4096-byte pages this is 1859584 of 25275944960 bytes, about 0.007 percent, which rounds
    // to 0.0.
    const double mem = RoundOneDecimal(100 * rss / (24683540.0 * 1024));
    Rows rows = {
        {"sys.host.process.open.file", 3, tag},   {"sys.host.process.etime", now - created, tag},
        {"sys.host.process.cpu.usage", cpu, tag}, {"sys.host.process.memory.usage", mem, tag},
        {"sys.host.process.rss", rss, tag},       {"sys.host.process.alive", 1, tag}};
    return rows;
  }

  testing::LogCapture log_;
  testing::TempDir root_;
  testing::ManualClock manual_{kStart};
  // The clock the monitor will get; scanner_ stays on manual_ even when a test redirects this.
  Clock* clock_ = &manual_;
  ProcessCpuTable cpu_;
  // Initialised from root_ and manual_, so both must be declared before it.
  host::ProcessScanner scanner_{host::HostFs(root_.path().string()), manual_, 20s};
  HostGaugeSet gauges_;
  std::shared_ptr<const MonitorProcessList> list_ = std::make_shared<const MonitorProcessList>();
  std::optional<std::string> ps_output_;
  std::optional<std::string> updater_;
  std::vector<std::string> commands_;
  // The shell-pipeline way unless a test asks for the native one.
  std::shared_ptr<config::AgentConfig> config_ = [] {
    auto c = std::make_shared<config::AgentConfig>();
    c->collector.gather = "command";
    return c;
  }();
  // Declared last, so it is destroyed before the table, scanner and gauges it shares with the
  // fixture.
  std::unique_ptr<ProcessMonitor> monitor_;
};

Rows Concat(std::initializer_list<Rows> parts) {
  Rows all;
  for (const Rows& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST_F(ProcessMonitorTest, MatchesByCommandBaseNameOrInsideArguments) {
  AddProcess(100, {"/usr/sbin/nginx", "-g", "daemon off;"});
  AddProcess(101, {"nginx: worker process"});  // rewritten into one string
  AddProcess(102, {"/usr/bin/server", "--config", "/etc/app.conf"});
  AddProcess(103, {"app.conf"});
  AddProcess(104, {});  // kernel thread
  AddProcess(105, {"/opt/nginx/"});
  AddProcess(106, {"\xff\xfe/nginx", "caf\xe9"});  // not UTF-8
  AddProcess(107, {"/bin/sh", "-c", "exec   nginx"});
  std::vector<int32_t> pids = *Monitor().proc_info().Pids();
  pids.push_back(999);  // vanished after the listing

  struct Case {
    std::string name;
    int32_t type;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {"nginx", 1, {100, 105, 106}},
      {"nginx:", 1, {101}},    // the split leaves the colon on the first part
      {"app.conf", 2, {102}},  // a one-element vector has no arguments
      {"worker process", 2, {101}},
      {"--config /etc", 2, {102}},  // the arguments joined with single blanks
      {"  nginx", 2, {107}},
      {"caf\xe9", 2, {106}},
      {"nginx", 3, {}},
      {"nginx", 0, {}},
      {"server", 1, {102}},
      {"", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "/" + std::to_string(c.type));
    EXPECT_EQ(Monitor().getInfoByProcName(Entry(c.name, c.type), pids), c.want);
  }
  const std::string log = log_.Text();
  // A process that ended after the listing is no error.
  EXPECT_NE(log.find("[DEBUG][funcs][getInfoByProcName] process 999 ended: open "
                     "/proc/999/cmdline: no such file or directory"),
            std::string::npos);
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  EXPECT_NE(log.find("getInfoByProcName cmd target nginx:"), std::string::npos);
  EXPECT_NE(log.find("getInfoByProcName pid:101, cmdline:[nginx: worker process], cmd:nginx:, "
                     "arg:[worker process]"),
            std::string::npos);

  // Any other read failure costs only that process, and is an error.
  RemoveProcess(100);
  std::filesystem::create_directories(root_.path() / "proc/100/cmdline");
  EXPECT_EQ(Monitor().getInfoByProcName(Entry("nginx", 1), pids), (std::vector<int32_t>{105, 106}));
  EXPECT_NE(log_.Text().find("[ERROR][funcs][getInfoByProcName] failed: read /proc/100/cmdline: "
                             "is a directory"),
            std::string::npos);
}

TEST_F(ProcessMonitorTest, NoMatchOrKindWithoutNameGivesAliveZero) {
  AddProcess(100, {"/usr/sbin/nginx"});
  SetList({Entry("nginx", 3), Entry("absent", 1)});
  EXPECT_EQ(Collect(), (Rows{{"sys.host.process.alive", 0, "process=nginx,type="},
                             {"sys.host.process.alive", 0, "process=absent,type=cmd"}}));
  EXPECT_EQ(Series(gauges_.process_alive, "nginx", ""), 0);
  const std::string log = log_.Text();
  EXPECT_NE(log.find("[INFO][ProcessMetricsSafe] start"), std::string::npos);
  EXPECT_NE(log.find("MonitorProcesses [{ProcessName: \"nginx\" ProcessType: 3} "),
            std::string::npos);
  EXPECT_NE(log.find("[funcs][ProcessMetricsSafe] get process bytes empty: absent"),
            std::string::npos);
  EXPECT_NE(log.find("[INFO][ProcessMetricsSafe] end"), std::string::npos);

  // An unreadable command line costs only its process; a listing failure gives an empty list.
  std::filesystem::create_directories(root_.path() / "proc/101/cmdline");
  SetList({Entry("nginx", 1)});
  Rows of_100 = Six("process=nginx,pid=100,type=cmd", 0);
  of_100.erase(of_100.begin() + 2);  // never CPU-sampled
  EXPECT_EQ(Collect(), Concat({{{"sys.host.process.alive", 1, "process=nginx,type=cmd"}}, of_100}));
  std::filesystem::remove_all(root_.path() / "proc");
  EXPECT_EQ(Collect(), Rows{});
  EXPECT_NE(log_.Text().find("[ProcessMetricsSafe] get all process info failed, err: open /proc: "
                             "no such file or directory"),
            std::string::npos);
}

TEST_F(ProcessMonitorTest, NewNameWithTwoProcesses) {
  AddProcess(100, {"/usr/sbin/nginx"});
  AddProcess(101, {"/usr/sbin/nginx", "-q"});
  AddProcess(102, {"/usr/sbin/other"});
  // The collection reads processor shares from the table, so they must be there first. 12.34 shows
  // the sample being rounded to 12.3.
  cpu_.Add(100, 12.34);
  cpu_.Add(101, 0.5);
  SetList({Entry("nginx", 1)});
  // A name seen for the first time opens with an alive sample without a pid, as there is no
  // earlier tag to use. Six samples follow for each process.
  EXPECT_EQ(Collect(), Concat({{{"sys.host.process.alive", 1, "process=nginx,type=cmd"}},
                               Six("process=nginx,pid=100,type=cmd", 12.3),
                               Six("process=nginx,pid=101,type=cmd", 0.5)}));
  // Gauges keep unrounded values.
  EXPECT_EQ(Series(gauges_.process_alive, "nginx", "101"), 1);
  EXPECT_EQ(Series(gauges_.process_cpu_usage, "nginx", "100"), 12.34);
  EXPECT_EQ(Series(gauges_.process_open_file, "nginx", "100"), 3);
  EXPECT_EQ(Series(gauges_.process_rss, "nginx", "101"), 454.0 * sysconf(_SC_PAGESIZE));
  // Compared with zero only, because the rounded sample of so small a share can be 0.0 while the
  // gauge keeps the fraction.
  EXPECT_GT(*Series(gauges_.process_memory_usage, "nginx", "101"), 0);
  EXPECT_GT(*Series(gauges_.process_etime, "nginx", "101"), 0);

  // The creating collection counts nothing; the next one starts from the last tag.
  std::shared_ptr<ProcHistoryWithName> rec = Monitor().getProcRecordByName(Entry("nginx", 1));
  EXPECT_EQ(rec->newThreadNum, 0);
  EXPECT_FALSE(rec->newCreate);
  EXPECT_TRUE(rec->status);
  // The first collection ended with process 101, so its tag leads the second.
  EXPECT_EQ(std::get<2>(Collect().front()), "process=nginx,pid=101,type=cmd");
}

// A process missing from the table loses one sample and logs an error instead of reporting a false
// 0; the other five samples stay.
TEST_F(ProcessMonitorTest, ProcessNotYetCpuSampledSkipsOnlyCpu) {
  AddProcess(100, {"/usr/sbin/nginx"});
  SetList({Entry("nginx", 1)});
  Rows want = Six("process=nginx,pid=100,type=cmd", 0);
  want.erase(want.begin() + 2);
  EXPECT_EQ(Collect(), Concat({{{"sys.host.process.alive", 1, "process=nginx,type=cmd"}}, want}));
  EXPECT_NE(log_.Text().find("[ERROR][funcs][ProcessMetricsSafe] collect "
                             "sys.host.process.cpu.usage failed, err: [getProcessStat] "
                             "GProcessCPUMap no this pid"),
            std::string::npos);
}

// Walks one name through counting, sleep and recovery. Each unknown ID after the first collection
// adds one to newThreadNum; above 5 the name sleeps and its samples carry pid=-1, so changing IDs
// stop producing new tags.
TEST_F(ProcessMonitorTest, ChangingIdsPutTheNameToSleepUntilIdsSettle) {
  SetList({Entry("w", 2)});
  // A set drops order and repeats, so the six samples of a process count as one tag.
  auto tags = [](const Rows& rows) {
    std::set<std::string> out;
    for (const Row& r : rows) out.insert(std::get<2>(r));
    return out;
  };
  using Tags = std::set<std::string>;
  // This collection creates the record, so 100 is known but not counted.
  AddProcess(100, {"/bin/w", "w"});
  Collect();
  // Six new IDs over six later collections, one replacing the other.
  for (int32_t pid = 101; pid <= 106; ++pid) {
    manual_.Advance(60s);
    RemoveProcess(pid - 1);
    AddProcess(pid, {"/bin/w", "w"});
    // The older tag belongs to the leading alive sample, which carries the last tag of the
    // previous collection. After 106 the count is 6.
    EXPECT_EQ(tags(Collect()), (Tags{"process=w,pid=" + std::to_string(pid - 1) + ",type=arg",
                                     "process=w,pid=" + std::to_string(pid) + ",type=arg"}));
  }
  // The next lookup puts it to sleep; a new ID (107) keeps it asleep.
  manual_.Advance(60s);
  AddProcess(107, {"/bin/w", "w"});
  // The count of 6 exceeds 5 when this collection looks the name up. 106 is not removed this time,
  // so 106 and 107 both report under pid=-1.
  Rows rows = Collect();
  EXPECT_EQ(std::get<2>(rows.front()), "pid=-1,process=w,type=arg");
  EXPECT_EQ(tags(Rows(rows.begin() + 1, rows.end())), Tags{"process=w,pid=-1,type=arg"});
  std::shared_ptr<ProcHistoryWithName> rec = Monitor().getProcRecordByName(Entry("w", 2));
  EXPECT_FALSE(rec->status);
  EXPECT_EQ(rec->sleepTime, kStart + 7 * 60);  // renewed by this lookup too
  EXPECT_NE(log_.Text().find("[INFO][funcs][getProcRecordByName] thread num more than threshold: "
                             "5, process tag be set as -1, name: w"),
            std::string::npos);

  // Every matched ID seen before: recovery, but pid=-1 stays for 180 s after the last sleep.
  manual_.Advance(60s);
  // The lookup at 8 minutes still finds the name asleep and renews sleepTime; only then do 106 and
  // 107 turn out to be known, which wakes it and clears the count.
  EXPECT_EQ(tags(Collect()), (Tags{"pid=-1,process=w,type=arg", "process=w,pid=-1,type=arg"}));
  // rec is the monitor's own record, so it shows the change without another lookup, which could
  // alter it.
  EXPECT_TRUE(rec->status);
  EXPECT_EQ(rec->newThreadNum, 0);
  EXPECT_NE(log_.Text().find("[funcs][ProcessMetricsSafe] process recovery from sleep state, "
                             "Name: w, stable proc num 2, sleep " +
                             std::to_string(kStart + 8 * 60)),
            std::string::npos);
  manual_.Advance(179s);
  // One second short of 180 s after the sleep time at 8 minutes. The last stored tag now has
  // process first, so all samples share one tag.
  EXPECT_EQ(tags(Collect()), Tags{"process=w,pid=-1,type=arg"});
  manual_.Advance(1s);
  // At exactly 180 s the real IDs return, but the leading sample still carries the last tag of the
  // collection before.
  EXPECT_EQ(tags(Collect()), (Tags{"process=w,pid=-1,type=arg", "process=w,pid=106,type=arg",
                                   "process=w,pid=107,type=arg"}));
  EXPECT_TRUE(rec->status);
}

TEST_F(ProcessMonitorTest, HistoriesExpire) {
  SetList({Entry("w", 1)});
  AddProcess(100, {"w"});
  Collect();
  // An ID not seen for over an hour counts as new again.
  manual_.Advance(3601s);
  Collect();
  std::shared_ptr<ProcHistoryWithName> rec = Monitor().getProcRecordByName(Entry("w", 1));
  // At 3601 s the ID is forgotten while the record of the name survives, so the same process adds
  // one to the count.
  EXPECT_EQ(rec->newThreadNum, 1);
  // A name not stored for 8 hours starts afresh (its first sample has no pid).
  manual_.Advance(8h);
  // Exactly 8 hours is still within the lifetime, so the last tag is remembered. This collection
  // stores the name again, and the next wait counts from here.
  EXPECT_EQ(std::get<2>(Collect().front()), "process=w,pid=100,type=cmd");
  manual_.Advance(8h + 1s);
  EXPECT_EQ(std::get<2>(Collect().front()), "process=w,type=cmd");
  EXPECT_EQ(Monitor().getProcRecordByName(Entry("w", 1))->newThreadNum, 0);
}

// Entries live 10 s and are purged at 60 s intervals. Expiry decides what a read returns, purging
// what is stored, so an expired entry can be counted without being readable.
TEST(ExpiringCacheTest, LifetimeRenewsOnSetAndPurgeFreesMemory) {
  testing::ManualClock clock;
  host::ExpiringCache<std::string, int> cache(clock, 10s, 60s);
  cache.Set("a", 1);
  cache.Set("b", 2);
  clock.Advance(10s);
  EXPECT_EQ(cache.Get("a"), 1);  // alive up to and including the last instant
  // Written again at 10 s, a lives until 20 s, while b still ends at 10 s.
  cache.Set("a", 3);
  clock.Advance(1s);
  EXPECT_EQ(cache.Get("a"), 3);
  EXPECT_EQ(cache.Get("b"), std::nullopt);
  EXPECT_EQ(cache.StoredCount(), 2u);  // expired but not yet purged
  clock.Advance(60s);
  EXPECT_FALSE(cache.Contains("a"));
  EXPECT_EQ(cache.StoredCount(), 0u);
}

TEST_F(ProcessMonitorTest, StatusCountsUserProcessesByState) {
  host::ProcInfo procs{host::HostFs(std::string(K3_SOURCE_DIR) + "/tests/host/fixtures/proc/host")};
  CollectResult r = ProcessStatus(procs);
  ASSERT_TRUE(r.has_value());
  std::map<std::string, double> got;
  for (const auto& s : *r) {
    EXPECT_EQ(s->tags(), "");
    got[s->metric()] = s->value();
  }
  // Kernel thread 14 (parent 2) is left out; kthreadd itself (parent 0) counts as S.
  EXPECT_EQ(got, (std::map<std::string, double>{{"sys.host.process.count.status.d", 0},
                                                {"sys.host.process.count.status.r", 3},
                                                {"sys.host.process.count.status.s", 4},
                                                {"sys.host.process.count.status.z", 2}}));
  const std::string log = log_.Text();
  EXPECT_NE(log.find("[DEBUG][processStatus] kernel process {\"pid\":14}"), std::string::npos);
  // 99999 lists but has no files: it ended after the listing, which is no error.
  EXPECT_EQ(log.find("[ERROR][processStatus]"), std::string::npos) << log;
  EXPECT_NE(log.find("[DEBUG][processStatus] 1 processes ended during the pass"),
            std::string::npos);
  EXPECT_EQ(ProcessStatus(host::ProcInfo(host::HostFs("/nonexistent-root"))), std::nullopt);
}

TEST_F(ProcessMonitorTest, CommonProcessStatMeasuresEveryPsLineOfAMonitoredName) {
  testing::StepClock step{1'797'500'000};
  clock_ = &step;
  root_.Write("proc/300/stat", host::PidStatLine(1000, 0));
  root_.Write("proc/301/stat", host::PidStatLine(0, 0));
  // Every second 300 uses half a processor and 301 two processors.
  uint64_t u300 = 1000, s301 = 0;
  step.during_sleep = [&] {
    root_.Write("proc/300/stat", host::PidStatLine(u300 += 50, 0));
    root_.Write("proc/301/stat", host::PidStatLine(0, s301 += 200));
  };
  SetList({Entry("server", 2), Entry("nginx", 1)});
  ps_output_ =
      "USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND\n"
      "root         300  0.0  0.0   2484   580 ?        S    10:00   0:00 /usr/bin/server -c x\n"
      "root         3x1  0.0  0.0   2484   580 ?        S    10:00   0:00 /usr/bin/server -c y\n"
      "server 5\n"
      "root         404  0.0  0.0   2484   580 ?        S    10:00   0:00 /usr/bin/server -c z\n"
      "www          301  1.0  0.1   9000   900 ?        S    10:00   0:01 nginx: worker process\n";
  Monitor().UpdateCommonProcessStat();
  EXPECT_EQ(commands_, Args{"ps aux"});
  const double ticks = sysconf(_SC_CLK_TCK);
  EXPECT_DOUBLE_EQ(*cpu_.Get(300), 50 / ticks * 100);
  EXPECT_DOUBLE_EQ(*cpu_.Get(301), 200 / ticks * 100);
  EXPECT_FALSE(cpu_.Get(404).ok());  // gone: measured as 0, then dropped with the ended ones
  const std::string log = log_.Text();
  EXPECT_NE(log.find("[ERROR][funcs][ProcessMetrics] "), std::string::npos);
  EXPECT_NE(log.find("3x1"), std::string::npos);
  // A process that ended since "ps aux" listed it is no error.
  EXPECT_NE(log.find("[DEBUG][funcs][GetPIDCPUPercent] process 404 ended: stat /proc/404: no "
                     "such file or directory"),
            std::string::npos);
  EXPECT_EQ(log.find("[ERROR][funcs][GetPIDCPUPercent]"), std::string::npos);

  // A failed run measures nothing and logs nothing of its own.
  ps_output_.reset();
  const size_t before = log_.Text().size();
  Monitor().UpdateCommonProcessStat();
  EXPECT_EQ(log_.Text().size(), before);
}

TEST_F(ProcessMonitorTest, ProcessStatMeasuresTheAgentAndItsUpdater) {
  testing::StepClock step{1'797'500'000};
  clock_ = &step;
  root_.Write("proc/100/stat", host::PidStatLine(500, 0));
  root_.Write("proc/200/stat", host::PidStatLine(0, 0));
  // The agent's times go backwards (as when an ID is reused); the updater uses 30 ticks a second.
  uint64_t u100 = 500, s200 = 0;
  step.during_sleep = [&] {
    // The counter is unsigned and loses 100 at each wait, so 500 lasts for five waits before it
    // would wrap.
    root_.Write("proc/100/stat", host::PidStatLine(u100 -= 100, 0));
    root_.Write("proc/200/stat", host::PidStatLine(0, s200 += 30));
  };
  Monitor().UpdateProcessStat();  // no updater yet
  // Falling from 500 to 400 would give a negative share; the result is held at 0.
  EXPECT_EQ(*cpu_.Get(100), 0);
  EXPECT_FALSE(cpu_.Get(200).ok());

  // The trailing newline must not keep the ID from being parsed.
  updater_ = "200\n";
  Monitor().UpdateProcessStat();
  EXPECT_DOUBLE_EQ(*cpu_.Get(200), 30 / static_cast<double>(sysconf(_SC_CLK_TCK)) * 100);
}

// The listing command runs even with an empty list. Its empty output leaves no process to measure,
// so the system clock does not slow the test.
TEST(ProcessMonitorWiringTest, RunsTheCommandRunnerItWasBuiltWith) {
  ProcessCpuTable cpu;
  HostGaugeSet gauges;
  auto cfg = std::make_shared<config::AgentConfig>();
  cfg->collector.gather = "command";
  bool ran = false;
  host::ProcessScanner scanner(host::HostFs("/"), SystemClock(), 20s);
  ProcessMonitorDeps deps{.fs = host::HostFs("/"),
                          .clock = SystemClock(),
                          .config = [cfg] { return cfg; },
                          .run_command = [&](const std::string&) -> Result<std::string> {
                            ran = true;
                            return std::string();
                          }};
  ProcessMonitor m({[] { return std::make_shared<const MonitorProcessList>(); }, cpu, scanner,
                    gauges},
                   std::move(deps));
  // Nothing is monitored: no measurement, nothing to wait for.
  m.UpdateCommonProcessStat();
  EXPECT_TRUE(ran);
}

// The native way takes shares from the difference between two scanner passes, so the command
// runner fails the test if it is called.
TEST(NativeProcessTableTest, CpuTableFromThePassAndEndedPidsDropped) {
  testing::TempDir root;
  fs::copy(ScanRoot(), root.path(), fs::copy_options::recursive);
  testing::ManualClock clock;
  // The tick rate is fixed at 100, so the expected share does not depend on the host. With both
  // durations zero, later collections see changed directories although the clock stands still.
  host::ProcessScanner scanner(host::HostFs(root.path().string()), clock, 0ms, 0ms, 100);
  ProcessCpuTable table;
  table.Add(424242, 3);  // a pid that ended long ago
  HostGaugeSet gauges;
  kestrel3::MonitorProcess e;
  e.set_processname("agent-update");
  e.set_processtype(1);
  auto list = std::make_shared<const MonitorProcessList>(MonitorProcessList{e});
  ProcessMonitorDeps deps{.fs = host::HostFs(root.path().string()),
                          .clock = clock,
                          .config = Gather("native"),
                          .run_command = [](const std::string& line) -> Result<std::string> {
                            ADD_FAILURE() << "ran " << line;
                            return Error{"no"};
                          }};
  ProcessMonitor monitor({[list] { return list; }, table, scanner, gauges}, std::move(deps));
  // The updater used 1000 ticks in 10 s at 100 ticks a second: one processor.
  (void)scanner.Latest();
  clock.Advance(10s);
  std::string stat = testing::ReadFile(root.path() / "proc/1234567/stat");
  // The counters go from 900 + 100 to 1800 + 200. The pattern is 9 characters long with its
  // blanks, and replace throws if find missed it, so a changed fixture cannot go unnoticed.
  stat.replace(stat.find(" 900 100 "), 9, " 1800 200 ");
  root.Write("proc/1234567/stat", stat);
  monitor.UpdateCommonProcessStat();
  EXPECT_DOUBLE_EQ(table.Get(1234567).value(), 100);
  EXPECT_FALSE(table.Get(424242).ok());

  // Its gauge series go when the process ends.
  CollectResult r = monitor.ProcessMetricsSafe();
  ASSERT_TRUE(r.has_value());
  auto alive = [&](const std::string& pid) {
    // An absent series reads as NaN, which tells a removed series from one at 0.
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
  // With its process gone, the name falls back to alive 0 under the empty pid.
  EXPECT_EQ(alive(""), 0);
  // Found again: the empty-pid series goes.
  fs::copy(ScanRoot() + "/proc/1234567", root.path() / "proc" / "1234567",
           fs::copy_options::recursive);
  ASSERT_TRUE(monitor.ProcessMetricsSafe().has_value());
  EXPECT_TRUE(std::isnan(alive("")));
  EXPECT_EQ(alive("1234567"), 1);
}

// Real processes on this host, found by a name nobody else uses.
TEST(ProcessMonitorLiveHostTest, RealProcessesMatchedByName) {
  NamedSleepers sleepers = StartNamedSleepers("k3-test-proc-", 2);
  const std::string& name = sleepers.name;
  std::vector<std::unique_ptr<testing::Subprocess>>& children = sleepers.children;

  ProcessCpuTable cpu;
  HostGaugeSet gauges;
  host::ProcessScanner scanner(host::HostFs("/"), SystemClock(), 20s);
  ProcessMonitorDeps deps{.fs = host::HostFs("/"),
                          .clock = SystemClock(),
                          .config = config::Config,
                          .run_command = [](const std::string& line) {
                            return host::GetCmdOutBytes(line, host::RunShell);
                          }};
  ProcessMonitor monitor(
      {[&] {
         return std::make_shared<const MonitorProcessList>(MonitorProcessList{Entry(name, 1)});
       },
       cpu, scanner, gauges},
      std::move(deps));
  cpu.Add(children[0]->pid(), monitor.GetPIDCPUPercent(children[0]->pid()));
  CollectResult r = monitor.ProcessMetricsSafe();

  for (auto& c : children) {
    c->Signal(SIGKILL);
    c->Wait();
  }
  ASSERT_TRUE(r.has_value());
  std::map<std::string, std::map<std::string, double>> by_tag;  // tag -> metric -> value
  for (const auto& s : *r) by_tag[s->tags()][s->metric()] = s->value();
  ASSERT_EQ(by_tag.size(), 3u) << "alive sample plus two processes";
  EXPECT_EQ(by_tag["process=" + name + ",type=cmd"]["sys.host.process.alive"], 1);
  for (const auto& c : children) {
    const std::string pid = std::to_string(c->pid());
    SCOPED_TRACE(pid);
    auto& v = by_tag["process=" + name + ",pid=" + pid + ",type=cmd"];
    EXPECT_GE(v["sys.host.process.etime"], -2);  // boot time is whole seconds
    EXPECT_LT(v["sys.host.process.etime"], 60);
    EXPECT_GT(v["sys.host.process.rss"], 100 * 1024);
    EXPECT_LT(v["sys.host.process.rss"], 100 * 1024 * 1024);
    EXPECT_GT(v["sys.host.process.open.file"], 0);
    EXPECT_EQ(v["sys.host.process.alive"], 1);
    EXPECT_GT(*Series(gauges.process_memory_usage, name, pid), 0);
  }
  // A sleeping process uses (next to) no processor.
  const std::string first = std::to_string(children[0]->pid());
  EXPECT_LT(by_tag["process=" + name + ",pid=" + first + ",type=cmd"]["sys.host.process.cpu.usage"],
            5);
  EXPECT_EQ(
      by_tag["process=" + name + ",pid=" + std::to_string(children[1]->pid()) + ",type=cmd"].count(
          "sys.host.process.cpu.usage"),
      0u);
}

}  // namespace
}  // namespace k3::collect

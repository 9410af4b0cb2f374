#include "collect/scheduler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_name.h"
#include "collect/sampling_loops.h"
#include "log/logger.h"
#include "testutil/eventually.h"
#include "testutil/manual_clock.h"
#include "testutil/temp_dir.h"
#include "testutil/thread_names.h"

namespace k3::collect {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace std::chrono_literals;
using testing::FakeRandom;
using testing::ManualClock;

constexpr int64_t kStart = 1'700'000'000;

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log::TryInitLogger(logdir_.path().string(), "t_", ".log", 1, "DEBUG").ok());
    cfg_->SetIp("127.0.0.7");
    cfg_->transfer.enabled = true;
  }
  void TearDown() override {
    clock_.Release();
    sched_.Stop();
    log::Flush();
  }
  std::string Log() {
    log::Flush();
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(logdir_.path())) {
      all += testing::ReadFile(e.path());
    }
    return all;
  }
  std::vector<MetricValuePtr> Queued() {
    std::lock_guard lock(mu_);
    return std::move(queued_);
  }
  size_t QueuedCount() {
    std::lock_guard lock(mu_);
    return queued_.size();
  }
  // The tick times (seconds after kStart) of the queued samples of `metric`.
  std::vector<int64_t> TicksOf(const std::string& metric) {
    std::lock_guard lock(mu_);
    std::vector<int64_t> ticks;
    for (const auto& s : queued_) {
      if (s->metric() == metric) ticks.push_back(s->timestamp() - kStart);
    }
    return ticks;
  }
  bool Keep(MetricValuePtr s) {
    if (on_put_) on_put_();
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(s));
    return true;
  }
  // Runs Collect through its 1 s start wait; the clock then stands at kStart + 1.
  void StartCollect(Scheduler& sched, const std::vector<CollectorGroup>& mappers) {
    std::thread collect([&] { sched.Collect(mappers); });
    ASSERT_TRUE(clock_.WaitForSleeper(seconds(1)));
    clock_.Advance(seconds(1));
    collect.join();
  }
  // Moves the clock on a second at a time up to kStart + `t`. After each second it waits until
  // the dispatcher sleeps again and `queued(second)` samples are queued: the passes of a tick
  // must have ended before the next tick, or a pass still running would rightly make that tick
  // pending.
  void StepTo(int64_t t, const std::function<size_t(int64_t)>& queued) {
    for (int64_t now = Seconds(); now < t;) {
      ASSERT_TRUE(clock_.WaitForSleepers(1));
      clock_.Advance(seconds(1));
      now = Seconds();
      ASSERT_TRUE(clock_.WaitForSleepers(1));
      ASSERT_TRUE(testing::Eventually([&] { return QueuedCount() == queued(now); }, 10s, 1ms))
          << "at +" << now << ": " << QueuedCount() << " queued, not " << queued(now);
    }
  }
  int64_t Seconds() {
    return std::chrono::duration_cast<seconds>(clock_.Now().time_since_epoch()).count() - kStart;
  }

  testing::TempDir logdir_;
  ManualClock clock_{kStart};
  FakeRandom random_;
  std::shared_ptr<config::AgentConfig> cfg_ = std::make_shared<config::AgentConfig>();
  CollectStats stats_;
  std::mutex mu_;
  std::vector<MetricValuePtr> queued_;  // guarded by mu_
  std::function<void()> on_put_;        // runs before each put is accepted
  Scheduler sched_{[this](MetricValuePtr s) { return Keep(std::move(s)); }, stats_, clock_, random_,
                   [this] { return cfg_; }};
};

// Ends the clock's sleeps when it goes out of scope.
struct ReleaseOnExit {
  ManualClock& clock;
  ~ReleaseOnExit() { clock.Release(); }
};

Collector Returning(std::string name, std::vector<std::string> metrics) {
  return {std::move(name), [metrics] {
            Samples out;
            for (const auto& m : metrics) out.push_back(NewMetricValue(m, 1.25, "gauge"));
            return CollectResult(std::move(out));
          }};
}

TEST_F(SchedulerTest, PassStampsOneTickTimeAndNamesFailedAndEmptyCollectors) {
  CollectorGroup group{{Returning("first", {"a", "b"}),
                        {"broken", [] { return CollectResult(); }},
                        Returning("quiet", {}),
                        Returning("last", {"c"})},
                       15};
  // The collectors take 2.5 s; then the queue is full for 10 s more.
  group.Fs.insert(group.Fs.begin() + 1, Collector{"slow", [this] {
                                                    clock_.Advance(milliseconds(2500));
                                                    return CollectResult(Samples{});
                                                  }});
  bool waited = false;
  on_put_ = [&] {
    if (!waited) clock_.Advance(seconds(10));
    waited = true;
  };
  const auto tick = clock_.Now() + milliseconds(700);
  clock_.Advance(milliseconds(700));

  EXPECT_EQ(sched_.RunPass(group, tick), 3);

  auto q = Queued();
  ASSERT_EQ(q.size(), 3u);
  std::vector<std::string> names;
  for (const auto& s : q) {
    names.push_back(s->metric());
    EXPECT_EQ(s->endpoint(), "127.0.0.7");
    EXPECT_EQ(s->timestamp(), kStart);  // the tick time in whole seconds, for every sample
    EXPECT_EQ(s->frequency(), 15);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(stats_.BuiltInSampleCount.load(), 3);
  EXPECT_EQ(stats_.BuiltInCurrentLatency.load(), 2500);  // taken before queuing
  EXPECT_EQ(stats_.BuiltInMaxLatency.load(), 2500);
  EXPECT_EQ(stats_.LastUploadTime.load(), kStart + 13);

  // A quicker pass lowers the current latency but never the maximum.
  sched_.RunPass(CollectorGroup{{Returning("one", {"x"})}, 15}, clock_.Now());
  EXPECT_EQ(stats_.BuiltInCurrentLatency.load(), 0);
  EXPECT_EQ(stats_.BuiltInMaxLatency.load(), 2500);

  const std::string log = Log();
  EXPECT_NE(log.find("[ERROR][cron][collect] items is nil, func name: broken"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO][cron][collect] items length is 0, func name: quiet"),
            std::string::npos);
  EXPECT_NE(log.find("items length is 0, func name: slow"), std::string::npos);
}

TEST_F(SchedulerTest, DisabledTransferStartsNoGroup) {
  cfg_->transfer.enabled = false;
  std::thread collect([&] { sched_.Collect({{{Returning("c", {"a"})}, 1}}); });
  ASSERT_TRUE(clock_.WaitForSleeper(seconds(1)));
  clock_.Advance(seconds(1));
  collect.join();
  for (int i = 0; i < 5; ++i) clock_.Advance(seconds(1));
  EXPECT_EQ(QueuedCount(), 0u);
  EXPECT_EQ(stats_.BuiltInSampleCount.load(), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("[cron][Collect] transfer is disable"), std::string::npos) << log;
}

TEST_F(SchedulerTest, OneDispatcherSleepsUntilTheEarliestTickOfGroupsWithDifferentPeriods) {
  FakeRandom max_offsets(true);
  Scheduler sched([this](MetricValuePtr s) { return Keep(std::move(s)); }, stats_, clock_,
                  max_offsets, [this] { return cfg_; });
  ReleaseOnExit release{clock_};  // before `sched` stops, should an assertion end the test
  StartCollect(sched, {{{Returning("ten", {"ten"})}, 10},
                       {{}, 7},  // no collectors: left out, no offset drawn
                       {{Returning("fifteen", {"fifteen"})}, 15}});
  // Offsets 9 and 14 after the 1 s start wait: ticks at +20 and +30, then every period. Each
  // sleep lasts exactly until the earliest tick of either group. Only where both fall due
  // together may the dispatcher look once more in between, a second later, for a pass still
  // waiting for the worker (by then it has long ended, so no worker starts).
  size_t passes = 0;
  for (auto [tick, due] : std::initializer_list<std::pair<int64_t, size_t>>{
           {20, 1}, {30, 2}, {40, 1}, {45, 1}, {50, 1}, {60, 2}}) {
    const int64_t from = Seconds();
    while (Seconds() < tick) {
      ASSERT_TRUE(clock_.WaitForSleepers(1));
      const std::vector<milliseconds> sleeps = clock_.Sleeps();
      ASSERT_EQ(sleeps.size(), 1u);
      const bool look_again = Seconds() == from && from == 30;  // both fell due at +30
      ASSERT_TRUE(sleeps[0] == seconds(tick - Seconds()) || (look_again && sleeps[0] == 1s))
          << "+" << Seconds() << " sleeps " << sleeps[0].count() << " ms before +" << tick;
      clock_.Advance(sleeps[0]);
    }
    passes += due;
    ASSERT_TRUE(testing::Eventually([&] { return QueuedCount() == passes; }, 10s, 1ms));
  }
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // +60: ten's next tick is at +70
  ASSERT_TRUE(clock_.Sleeps()[0] == 10s || clock_.Sleeps()[0] == 1s);
  EXPECT_EQ(TicksOf("ten"), (std::vector<int64_t>{20, 30, 40, 50, 60}));
  EXPECT_EQ(TicksOf("fifteen"), (std::vector<int64_t>{30, 45, 60}));
  EXPECT_EQ(max_offsets.asked(), (std::vector<int64_t>{10, 15}));
  EXPECT_EQ(testing::ThreadsNamed("k3-sched"), 1u);
  clock_.Release();
  sched.Stop();
  EXPECT_EQ(testing::ThreadsNamed("k3-sched"), 0u);
  EXPECT_EQ(testing::ThreadsNamed("k3-sched-pass"), 0u);
}

TEST_F(SchedulerTest, ABlockedPassDelaysNoOtherGroupAndKeepsOnePendingTick) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;         // guarded by gate_mu
  bool blocked = false;      // guarded by gate_mu
  std::string blocked_name;  // guarded by gate_mu
  int calls = 0;             // only the slow group's passes touch it, one at a time
  const auto open_gate = [&] {
    std::lock_guard lock(gate_mu);
    open = true;
    gate_cv.notify_all();
  };
  Collector slow{"slowMetrics", [&] {
                   if (++calls == 2) {  // the pass of +21 blocks until +46
                     std::unique_lock lock(gate_mu);
                     blocked = true;
                     blocked_name = ThisThreadName();
                     gate_cv.notify_all();
                     gate_cv.wait(lock, [&] { return open; });
                   }
                   Samples out;
                   out.push_back(NewMetricValue("slow", 1, "gauge"));
                   return CollectResult(std::move(out));
                 }};
  Scheduler sched([this](MetricValuePtr s) { return Keep(std::move(s)); }, stats_, clock_, random_,
                  [this] { return cfg_; });
  // Should an assertion end the test, `sched` must be able to stop.
  struct OpenOnExit {
    std::function<void()> open;
    ManualClock& clock;
    ~OpenOnExit() {
      open();
      clock.Release();
    }
  } on_exit{open_gate, clock_};
  StartCollect(sched, {{{slow}, 10}, {{Returning("quick", {"quick"})}, 5}});
  // Offsets 0: slow ticks from +11, quick ones from +6.
  const auto quick = [](int64_t t) {
    return t < 6 ? size_t{0} : static_cast<size_t>((t - 6) / 5 + 1);
  };
  // At +21 both fall due: quick's pass waits for the worker that slow's pass holds, and gets a
  // worker of its own a second later.
  StepTo(46, [&](int64_t t) { return quick(t) - (t == 21 ? 1 : 0) + (t >= 11 ? 1 : 0); });
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, 10s, [&] { return blocked; }));
    EXPECT_EQ(blocked_name, "k3-sched-slow");  // the worker shows the group it hangs in
  }
  // Quick kept every tick while slow hung since +21 (its ticks +31 and +41 fell due meanwhile).
  EXPECT_EQ(TicksOf("quick"), (std::vector<int64_t>{6, 11, 16, 21, 26, 31, 36, 41, 46}));
  EXPECT_EQ(TicksOf("slow"), (std::vector<int64_t>{11}));
  EXPECT_EQ(testing::ThreadsNamed("k3-sched"), 1u);
  // Quick's worker, between passes (it takes its idle name back just after its last sample).
  EXPECT_TRUE(
      testing::Eventually([] { return testing::ThreadsNamed("k3-sched-pass") == 1u; }, 10s, 1ms));

  // Released at +46: the blocked pass queues with its own tick, then one pending pass runs at
  // once; the other missed tick is dropped and the next comes on the old grid, at +51.
  open_gate();
  ASSERT_TRUE(testing::Eventually([&] { return TicksOf("slow").size() == 3; }, 10s, 1ms));
  StepTo(51, [&](int64_t t) { return quick(t) + 3 + (t >= 51 ? 1 : 0); });
  EXPECT_EQ(TicksOf("slow"), (std::vector<int64_t>{11, 21, 46, 51}));
  EXPECT_EQ(TicksOf("quick").back(), 51);
}

TEST_F(SchedulerTest, GroupsThatFallDueTogetherShareOneWorker) {
  Scheduler sched([this](MetricValuePtr s) { return Keep(std::move(s)); }, stats_, clock_, random_,
                  [this] { return cfg_; });
  ReleaseOnExit release{clock_};
  StartCollect(
      sched,
      {{{Returning("a", {"a"})}, 5}, {{Returning("b", {"b"})}, 5}, {{Returning("c", {"c"})}, 5}});
  // Offsets 0: all three fall due at +6, +11, +16. Their passes end at once, so the one kept
  // worker runs them one after the other; no second worker is started (and kept for minutes).
  StepTo(16,
         [](int64_t t) { return t < 6 ? size_t{0} : static_cast<size_t>((t - 6) / 5 + 1) * 3; });
  EXPECT_EQ(TicksOf("c"), (std::vector<int64_t>{6, 11, 16}));
  // Once the last pass has given its worker the idle name back.
  ASSERT_TRUE(testing::Eventually(
      [] {
        return testing::ThreadsNamed("k3-sched-a") + testing::ThreadsNamed("k3-sched-b") +
                   testing::ThreadsNamed("k3-sched-c") ==
               0u;
      },
      10s, 1ms));
  EXPECT_EQ(testing::ThreadsNamed("k3-sched-pass"), 1u);
}

TEST(GroupThreadNameTest, FirstCollectorInLowerCaseCutToFifteenBytes) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"CpuMetrics"}, "k3-sched-cpu"},
      {{"Top", "SocketStatSummaryMetrics"}, "k3-sched-top"},
      {{"AgentAddrResolution"}, "k3-sched-agenta"},
      {{}, "k3-sched-"},
  };
  for (const auto& [names, want] : cases) {
    CollectorGroup group;
    for (const std::string& n : names) group.Fs.push_back({n, nullptr});
    EXPECT_EQ(GroupThreadName(group), want);
  }
}

TEST(SamplingLoopsTest, LoopsKeepTheirPausesReadBeforeEachPause) {
  ManualClock clock(kStart);
  auto cfg = std::make_shared<config::AgentConfig>();  // every pause setting 0
  std::mutex mu;
  std::map<std::string, std::vector<int64_t>> runs;      // guarded by mu: seconds after kStart
  std::map<std::string, std::set<std::string>> threads;  // guarded by mu
  const auto record = [&](const std::string& loop) {
    return [&, loop] {
      std::lock_guard lock(mu);
      runs[loop].push_back(
          std::chrono::duration_cast<seconds>(clock.Now().time_since_epoch()).count() - kStart);
      threads[loop].insert(ThisThreadName());
    };
  };
  SamplingRoutines routines;
  routines.update_cpu = record("fast");
  routines.update_ifstats = record("net");
  routines.update_process = record("proc");
  routines.update_common_process = record("cproc");
  SamplingLoops loops(routines, clock, [cfg] { return cfg; });
  ReleaseOnExit release{clock};
  loops.Start();
  // The one task of the four loops sleeps; step a second at a time.
  const auto step_to = [&](int64_t t) {
    while (clock.Now() < Clock::time_point(seconds(kStart + t))) {
      ASSERT_TRUE(clock.WaitForSleepers(1));
      clock.Advance(seconds(1));
    }
    ASSERT_TRUE(clock.WaitForSleepers(1));
  };
  step_to(60);
  EXPECT_EQ(cfg->IntervalNet(), 60);
  EXPECT_EQ(cfg->IntervalAgent(), 10);
  EXPECT_EQ(cfg->TransferInterval(), 60);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(runs["net"], (std::vector<int64_t>{0, 60}));
    EXPECT_EQ(runs["proc"], (std::vector<int64_t>{0, 10, 20, 30, 40, 50, 60}));
    EXPECT_EQ(runs["cproc"], (std::vector<int64_t>{0, 30, 60}));  // 60 / 2
    EXPECT_EQ(runs["fast"].size(), 61u);
    for (const char* loop : {"fast", "net", "proc", "cproc"}) {
      EXPECT_EQ(threads[loop], std::set<std::string>{"k3-sample"}) << loop;
    }
    runs.clear();
  }

  // A reload-style change counts from the next pause on; half of 1 s is kept at 1 s.
  cfg->SetIntervalAgent(3);
  cfg->SetTransferInterval(1);
  step_to(92);
  std::lock_guard lock(mu);
  EXPECT_EQ(runs["proc"], (std::vector<int64_t>{70, 73, 76, 79, 82, 85, 88, 91}));
  EXPECT_EQ(runs["cproc"], (std::vector<int64_t>{90, 91, 92}));
  EXPECT_EQ(runs["net"], std::vector<int64_t>{});
}

// The fast loop runs first when others are due too, a long routine delays its run, and its
// next pause starts when that late run returns (not when the long routine started or ended).
TEST(SamplingLoopsTest, FastLoopComesFirstAndKeepsItsPauseAfterALongRoutine) {
  ManualClock clock(kStart);
  auto cfg = std::make_shared<config::AgentConfig>();
  cfg->SetIntervalAgent(10);
  cfg->SetIntervalNet(60);
  cfg->SetTransferInterval(60);
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> events;  // guarded by mu: ms after kStart
  const auto at = [&] {
    return std::chrono::duration_cast<milliseconds>(clock.Now().time_since_epoch()).count() -
           kStart * 1000;
  };
  const auto record = [&](const std::string& what) {
    return [&, what] {
      std::lock_guard lock(mu);
      events.emplace_back(what, at());
    };
  };
  SamplingRoutines routines;
  routines.update_cpu = record("cpu");
  routines.update_disk = record("disk");
  routines.update_ifstats = record("net");
  routines.update_common_process = record("cproc");
  routines.update_process = [&] {
    record("proc")();
    if (at() == 10'000) clock.Advance(2500ms);  // a process scan of 2.5 s
  };
  SamplingLoops loops(routines, clock, [cfg] { return cfg; });
  ReleaseOnExit release{clock};
  loops.Start();
  while (clock.Now() < Clock::time_point(seconds(kStart + 23))) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(500ms);
  }
  ASSERT_TRUE(clock.WaitForSleepers(1));

  std::lock_guard lock(mu);
  using E = std::pair<std::string, int64_t>;
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(std::vector<E>(events.begin(), events.begin() + 5),
            (std::vector<E>{{"cpu", 0}, {"disk", 0}, {"net", 0}, {"proc", 0}, {"cproc", 0}}));
  std::map<std::string, std::vector<int64_t>> runs;
  std::vector<E> at_ten;
  for (const auto& [what, ms] : events) {
    runs[what].push_back(ms);
    if (ms == 10'000) at_ten.emplace_back(what, ms);
  }
  EXPECT_EQ(at_ten, (std::vector<E>{{"cpu", 10'000}, {"disk", 10'000}, {"proc", 10'000}}));
  std::vector<int64_t> fast;  // every second up to the scan, then every second from its end
  for (int64_t ms = 0; ms <= 10'000; ms += 1000) fast.push_back(ms);
  for (int64_t ms = 12'500; ms <= 22'500; ms += 1000) fast.push_back(ms);
  EXPECT_EQ(runs["cpu"], fast);
  EXPECT_EQ(runs["disk"], fast);
  EXPECT_EQ(runs["proc"], (std::vector<int64_t>{0, 10'000, 22'500}));
}

}  // namespace
}  // namespace k3::collect

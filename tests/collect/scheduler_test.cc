#include "collect/scheduler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_name.h"
#include "collect/sampling_loops.h"
#include "log/logger.h"
#include "testutil/manual_clock.h"
#include "testutil/temp_dir.h"

namespace k3::collect {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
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

  testing::TempDir logdir_;
  ManualClock clock_{kStart};
  FakeRandom random_;
  std::shared_ptr<config::GlobalConfig> cfg_ = std::make_shared<config::GlobalConfig>();
  CollectStats stats_;
  std::mutex mu_;
  std::vector<MetricValuePtr> queued_;  // guarded by mu_
  std::function<void()> on_put_;        // runs before each put is accepted
  Scheduler sched_{
      [this](MetricValuePtr s) {
        if (on_put_) on_put_();
        std::lock_guard lock(mu_);
        queued_.push_back(std::move(s));
        return true;
      },
      stats_, clock_, random_, [this] { return cfg_; }};
};

Collector Returning(std::string name, std::vector<std::string> metrics) {
  return {std::move(name), [metrics] {
            Samples out;
            for (const auto& m : metrics) out.push_back(NewMetricValue(m, 1.25, "gauge"));
            return CollectResult(std::move(out));
          }};
}

TEST_F(SchedulerTest, PassStampsOneTickTimeAndNamesFailedAndEmptyCollectors) {
  FuncsAndInterval group{{Returning("first", {"a", "b"}), {"broken", [] { return CollectResult(); }},
                          Returning("quiet", {}), Returning("last", {"c"})},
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
  EXPECT_EQ(stats_.BuiltInProcesNum.load(), 3);
  EXPECT_EQ(stats_.BuiltInCurrentLatency.load(), 2500);  // taken before queuing
  EXPECT_EQ(stats_.BuiltInMaxLatency.load(), 2500);
  EXPECT_EQ(stats_.LastUploadTime.load(), kStart + 13);

  // A quicker pass lowers the current latency but never the maximum.
  sched_.RunPass(FuncsAndInterval{{Returning("one", {"x"})}, 15}, clock_.Now());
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
  EXPECT_EQ(stats_.BuiltInProcesNum.load(), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("[cron][Collect] transfer is disable"), std::string::npos) << log;
}

TEST_F(SchedulerTest, TicksEveryPeriodAfterTheOffsetAndDropsMissedTicks) {
  std::mutex ticks_mu;
  std::vector<int64_t> ticks;  // guarded by ticks_mu
  int calls = 0;               // only the group task touches it
  std::string task_name;       // guarded by ticks_mu
  Collector c{
      "c", [&] {
        std::lock_guard lock(ticks_mu);
        task_name = ThisThreadName();
        ticks.push_back(
            std::chrono::duration_cast<seconds>(clock_.Now().time_since_epoch()).count() - kStart);
        if (++calls == 2) clock_.Advance(seconds(25));  // overruns 2.5 periods
        return CollectResult(Samples{});
      }};
  std::thread collect([&] { sched_.Collect({{{c}, 10}}); });
  ASSERT_TRUE(clock_.WaitForSleeper(seconds(1)));
  clock_.Advance(seconds(1));
  collect.join();
  // Offset 0 (the fake draw), then the first tick one period later, at +11.
  ASSERT_TRUE(clock_.WaitForSleeper(seconds(10)));
  clock_.Advance(seconds(10));
  ASSERT_TRUE(clock_.WaitForSleeper(seconds(10)));
  clock_.Advance(seconds(10));  // +21: the pass runs until +46
  // One pending tick runs at once (+46); +41 and the rest are dropped; the next is +51.
  ASSERT_TRUE(clock_.WaitForSleeper(seconds(5)));
  clock_.Advance(seconds(5));
  ASSERT_TRUE(clock_.WaitForSleeper(seconds(10)));
  std::lock_guard lock(ticks_mu);
  EXPECT_EQ(ticks, (std::vector<int64_t>{11, 21, 46, 51}));
  EXPECT_EQ(random_.asked(), (std::vector<int64_t>{10}));
  EXPECT_EQ(task_name, "k3-sched-c");
}

TEST(GroupThreadNameTest, FirstCollectorInLowerCaseCutToFifteenBytes) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"CpuMetrics"}, "k3-sched-cpu"},
      {{"Top", "SocketStatSummaryMetrics"}, "k3-sched-top"},
      {{"AgentAddrResolution"}, "k3-sched-agenta"},
      {{}, "k3-sched-"},
  };
  for (const auto& [names, want] : cases) {
    FuncsAndInterval group;
    for (const std::string& n : names) group.Fs.push_back({n, nullptr});
    EXPECT_EQ(GroupThreadName(group), want);
  }
}

TEST(SamplingLoopsTest, NonPositivePausesTakeTheirDefaultsAndAreStoredBack) {
  ManualClock clock(kStart);
  auto cfg = std::make_shared<config::GlobalConfig>();
  std::atomic<int> fast{0};
  std::atomic<int> net{0};
  std::string fast_name, net_name;  // written by the first run of each loop, before its pause
  SamplingRoutines routines;
  routines.update_cpu = [&] {
    if (fast++ == 0) fast_name = ThisThreadName();
  };
  routines.update_ifstats = [&] {
    if (net++ == 0) net_name = ThisThreadName();
  };
  SamplingLoops loops(routines, clock, [cfg] { return cfg; });
  loops.Start();
  EXPECT_TRUE(clock.WaitForSleeper(seconds(60)));  // interface loop
  EXPECT_TRUE(clock.WaitForSleeper(seconds(10)));  // process loop
  EXPECT_TRUE(clock.WaitForSleeper(seconds(30)));  // common-process loop: 60 / 2
  EXPECT_TRUE(clock.WaitForSleeper(seconds(1)));   // fast loop
  EXPECT_EQ(cfg->IntervalNet(), 60);
  EXPECT_EQ(cfg->IntervalAgent(), 10);
  EXPECT_EQ(cfg->TransferInterval(), 60);
  EXPECT_EQ(net.load(), 1);
  EXPECT_EQ(fast_name, "k3-sample-1s");
  EXPECT_EQ(net_name, "k3-sample-net");

  // A reload-style change is picked up before the next pause; half of 1 s is kept at 1 s.
  cfg->SetTransferInterval(1);
  clock.Advance(seconds(1));
  EXPECT_TRUE(clock.WaitForSleeper(seconds(1)));
  EXPECT_GE(fast.load(), 2);
  clock.Advance(seconds(30));
  EXPECT_TRUE(clock.WaitForSleeper(seconds(1)));
  clock.Release();
  loops.Stop();
}

}  // namespace
}  // namespace k3::collect

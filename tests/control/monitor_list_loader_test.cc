// The monitored lists filled from the configuration and from a real heartbeat service (the
// in-process sink on 127.0.0.1).

#include "control/monitor_list_loader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/timer_thread.h"
#include "sink/sink_service.h"
#include "testutil/log_capture.h"
#include "testutil/manual_clock.h"

namespace k3::control {
namespace {

using namespace std::chrono_literals;
using discovery::NameNodeContent;

// Feeds the loader a configuration and a series of sink answers, then reads the shared lists back
// as short strings that are easy to compare. One test calls the refresh directly on its own
// thread; the others start it on the timer thread, where the manual clock decides when it runs.
// Those tests must wait for the timer to go to sleep, or for a probe job to finish, before they
// read counters or change the configuration.
std::vector<std::string> Names(const collect::MonitorProcessList& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(fmt::format("{}/{}", p.processname(), p.processtype()));
  return out;
}

// Gives "name/short name" for each rule, for example "EXT4-fs error/fs". The short name reveals
// whether an entry came from the configuration or from the service.
std::vector<std::string> Patterns(const collect::KlogConfList& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.name + "/" + r.short_name);
  return out;
}

// Runs on the timer once every job due now has run (jobs due together run in the order added).
void WaitForDueJobs(TimerThread& timer) {
  // Lives on this stack frame and is captured by reference, so the function waits for the job
  // before it returns.
  std::promise<void> ran;
  timer.Add(0ms, [&ran]() -> TimerThread::Pause {
    ran.set_value();
    // An empty pause ends the job, so the probe runs once.
    return std::nullopt;
  });
  // The limit is real time, not the manual clock's, so a stuck timer fails the test instead of
  // hanging it.
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

class MonitorListLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sink_.Start().ok());
    NameNodeContent n;
    n.set_ip(sink_.ip());
    n.set_port(static_cast<uint32_t>(sink_.port()));
    names_.SetNameBatch(discovery::kHeartbeatNs, {"heartbeatns-0000"}, {n});
    // The process, the port and the rule here overlap with what the merge test serves later, so
    // that duplicates really occur.
    auto cfg = config::ParseConfig(R"({"ip":"127.0.0.9",
      "heartbeat":{"enabled":true,"timeout":5},
      "collector":{"processes":[{"ProcessName":"nginx","ProcessType":1}],
                   "ports":[22],
                   "klogrules":[{"Name":"EXT4-fs error","ShortName":"fs"}]}})");
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    cfg_ = *cfg;
  }

  // Replaces the sink's whole answer. Processes get type 1, like the configured nginx, and rules
  // get the short name "svc", unlike the configured "fs".
  void ServeLists(std::vector<std::string> processes, std::vector<uint32_t> ports,
                  std::vector<std::string> rules) {
    sink::SinkLists lists;
    for (const auto& p : processes) {
      auto* m = lists.monitor.add_monitorprocesses();
      m->set_processname(p);
      m->set_processtype(1);
    }
    for (uint32_t p : ports) lists.monitor.add_monitorports(p);
    for (const auto& r : rules) {
      auto* k = lists.klog.add_klogconfs();
      k->set_name(r);
      k->set_shortname("svc");
    }
    sink_.SetLists(lists);
  }

  testing::LogCapture logs_;
  testing::ManualClock clock_;
  sink::SinkService sink_{sink::SinkServiceOptions{}};
  // Tests change the configuration through this pointer, and the client and the loader see the
  // change because their lambdas return the same object.
  std::shared_ptr<config::AgentConfig> cfg_;
  discovery::NameContainer names_{SystemRandom()};
  std::atomic<int64_t> created_{0};
  discovery::GrpcCache pool_{names_, discovery::CreationMeter{&created_, nullptr}, SystemClock(),
                             SystemRandom(), [] { return std::string("127.0.0.9"); }};
  HbsClient client_{pool_, [this] { return cfg_; }, discovery::CreationMeter{&created_, nullptr},
                    clock_};
  collect::MonitorLists lists_;
  TimerThread timer_{clock_};
  MonitorListLoader loader_{client_, lists_, [this] { return cfg_; }};
};

TEST_F(MonitorListLoaderTest, ConfigurationAndServiceListsMergeAndAnswersReplaceAsAWhole) {
  loader_.ApplyConfigLists();
  EXPECT_TRUE(lists_.KlogConfInited());  // the configuration carries rules
  EXPECT_EQ(Names(*lists_.Processes()), (std::vector<std::string>{"nginx/1"}));

  ServeLists({"sshd", "nginx"}, {22, 80}, {"Out of memory", "EXT4-fs error"});
  ASSERT_TRUE(loader_.RefreshOnce());
  EXPECT_EQ(sink_.Stats().calls["MonitorItems"], 1);
  // The configuration's entries first, the service's new ones after; duplicates dropped.
  EXPECT_EQ(Names(*lists_.Processes()), (std::vector<std::string>{"nginx/1", "sshd/1"}));
  // Port 22 comes from both sides and is kept once, ahead of the new port 80.
  EXPECT_EQ(*lists_.Ports(), (collect::PortList{22, 80}));
  // The service's "EXT4-fs error/svc" is dropped although its short name differs, so the
  // configured entry wins on the rule's name.
  EXPECT_EQ(Patterns(*lists_.KlogRules()),
            (std::vector<std::string>{"EXT4-fs error/fs", "Out of memory/svc"}));

  // A snapshot taken before a replacement stays whole.
  auto before = lists_.Processes();
  // This answer lacks sshd, port 80 and the memory rule. They must vanish while the configured
  // entries stay, which shows that each merge starts from the configuration and not from the
  // previous result.
  ServeLists({"redis-server"}, {}, {});
  ASSERT_TRUE(loader_.RefreshOnce());
  EXPECT_EQ(Names(*before), (std::vector<std::string>{"nginx/1", "sshd/1"}));
  EXPECT_EQ(Names(*lists_.Processes()), (std::vector<std::string>{"nginx/1", "redis-server/1"}));
  EXPECT_EQ(*lists_.Ports(), (collect::PortList{22}));
  EXPECT_EQ(Patterns(*lists_.KlogRules()), (std::vector<std::string>{"EXT4-fs error/fs"}));

  // A failed call keeps the last lists.
  sink::ControlRequest fail;
  fail.fail_all = true;
  fail.fail_scope = sink::FailScope::kHeartbeat;
  ASSERT_TRUE(sink_.Apply(fail).ok());
  EXPECT_FALSE(loader_.RefreshOnce());
  EXPECT_EQ(Names(*lists_.Processes()), (std::vector<std::string>{"nginx/1", "redis-server/1"}));
}

TEST_F(MonitorListLoaderTest, ServiceAnswerMarksRulesLoadedAndRefreshesFollowThePeriod) {
  // Cleared before the lists are applied; otherwise the configured rule would mark the rules as
  // loaded without any answer from the service.
  cfg_->collector.klogrules.clear();
  cfg_->heartbeat.lists_interval = 0;  // default period
  loader_.ApplyConfigLists();
  EXPECT_FALSE(lists_.KlogConfInited());
  ServeLists({}, {}, {});

  loader_.Start(timer_);  // the first refresh at once
  // The timer sleeps for the period only after the refresh has finished, so the counters are
  // settled and the interval can be changed while the timer thread is idle.
  ASSERT_TRUE(clock_.WaitForSleeper(kDefaultListsPeriod));
  EXPECT_TRUE(lists_.KlogConfInited());  // an empty answer still counts as loaded
  EXPECT_EQ(sink_.Stats().calls["KernelLogConf"], 1);
  // The period is read at the end of every refresh.
  cfg_->heartbeat.lists_interval = 7;
  // Stops one second short of the default period to show that the new interval of 7 does not
  // shorten a wait already under way.
  clock_.Advance(kDefaultListsPeriod - 1s);
  EXPECT_EQ(sink_.Stats().calls["KernelLogConf"], 1);
  clock_.Advance(1s);
  // The second refresh has ended and picked up the new interval, so the next sleep lasts 7
  // seconds.
  ASSERT_TRUE(clock_.WaitForSleeper(7s));
  EXPECT_EQ(sink_.Stats().calls["KernelLogConf"], 2);
  EXPECT_EQ(sink_.Stats().calls["MonitorItems"], 2);
  loader_.Stop();
}

TEST_F(MonitorListLoaderTest, NothingIsFetchedWhenTheServiceIsNotEnabled) {
  cfg_->heartbeat.enabled = false;
  loader_.Start(timer_);
  // Gives a refresh that was wrongly scheduled for now the chance to run. Without this wait, the
  // zero below could merely mean that the timer had not got to it yet.
  WaitForDueJobs(timer_);
  EXPECT_EQ(sink_.Stats().calls["MonitorItems"], 0);
}

}  // namespace
}  // namespace k3::control

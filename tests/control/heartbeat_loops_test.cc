// The liveness loop and the version job (on a timer thread) on a manual clock, calling a real
// heartbeat service on 127.0.0.1 that records every request and fails the ones a test asks it
// to.

#include "control/heartbeat_loops.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "log/logger.h"
#include "testutil/manual_clock.h"
#include "testutil/temp_dir.h"
#include "testutil/test_rpc_server.h"

namespace k3::control {
namespace {

using namespace std::chrono_literals;
using discovery::CreationMeter;
using discovery::GrpcCache;
using discovery::NameContainer;
using discovery::NameNodeContent;

constexpr int64_t kStart = 1'700'000'000;  // the manual clock's start, in seconds

// Thread-safe: written by the server's threads, read by the test, under mu_.
class HeartbeatRecorder {
 public:
  explicit HeartbeatRecorder(testing::ManualClock& clock) : clock_(clock) {}

  grpc::Status Alive(const kestrel3::HeartbeatAliveRequest& req,
                     kestrel3::HeartbeatAliveResponse* resp) {
    std::lock_guard lock(mu_);
    alive_.push_back(req);
    if (std::ssize(alive_) <= fail_first_) return Unavailable();
    resp->set_ip(req.ip());
    resp->set_count(req.count());
    resp->set_timestamp(req.timestamp());
    return grpc::Status::OK;
  }
  grpc::Status Version(const kestrel3::ReportVersionRequest& req,
                       kestrel3::ReportVersionResponse* resp) {
    std::chrono::milliseconds slow{0};
    bool fail = false;
    {
      std::lock_guard lock(mu_);
      versions_.push_back(req);
      version_times_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
          clock_.Now() - Clock::time_point(std::chrono::seconds(kStart))));
      fail = std::ssize(versions_) <= fail_first_;
      if (std::ssize(versions_) == slow_nth_) slow = slow_by_;
    }
    clock_.Advance(slow);  // the call takes that long
    if (fail) return Unavailable();
    resp->set_sessionid(req.sessionid());
    return grpc::Status::OK;
  }
  void FailFirst(int64_t n) {
    std::lock_guard lock(mu_);
    fail_first_ = n;
  }
  // The `nth` version report takes `d` of the manual clock's time.
  void SlowVersion(int64_t nth, std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    slow_nth_ = nth;
    slow_by_ = d;
  }
  std::vector<kestrel3::HeartbeatAliveRequest> alive() {
    std::lock_guard lock(mu_);
    return alive_;
  }
  std::vector<kestrel3::ReportVersionRequest> versions() {
    std::lock_guard lock(mu_);
    return versions_;
  }
  // When each version report arrived, counted from the clock's start.
  std::vector<std::chrono::milliseconds> versionTimes() {
    std::lock_guard lock(mu_);
    return version_times_;
  }

 private:
  static grpc::Status Unavailable() {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "hbs down");
  }

  testing::ManualClock& clock_;
  std::mutex mu_;
  // Guarded by mu_.
  int64_t fail_first_ = 0;
  int64_t slow_nth_ = 0;
  std::chrono::milliseconds slow_by_{0};
  std::vector<kestrel3::HeartbeatAliveRequest> alive_;
  std::vector<kestrel3::ReportVersionRequest> versions_;
  std::vector<std::chrono::milliseconds> version_times_;
};

testing::TestRpcHandlers HandlersOf(HeartbeatRecorder& r) {
  testing::TestRpcHandlers h;
  h.heartbeat_alive = [&r](const auto& req, auto* resp) { return r.Alive(req, resp); };
  h.report_version = [&r](const auto& req, auto* resp) { return r.Version(req, resp); };
  return h;
}

std::vector<int64_t> Counts(const std::vector<kestrel3::HeartbeatAliveRequest>& reqs) {
  std::vector<int64_t> out;
  for (const auto& r : reqs) out.push_back(r.count());
  return out;
}

class HeartbeatLoopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log::TryInitLogger(logs_.path().string(), "t_", ".log", 1, "DEBUG").ok());
    ASSERT_NE(server_.port(), 0);
    NameNodeContent n;
    n.set_ip(server_.ip());
    n.set_port(static_cast<uint32_t>(server_.port()));
    names_.SetNameBatch(discovery::kHeartbeatNs, {"heartbeatns-0001"}, {n});
    UseConfig("10.1.2.3", 0);
  }

  void TearDown() override { StopLoop(); }

  // Thread-safe: the loops read the record while the test replaces it.
  void UseConfig(const std::string& ip, int64_t alive_interval) {
    auto cfg = config::ParseConfig(fmt::format(
        R"({{"ip":"{}","heartbeat":{{"timeout":5,"alive_interval":{}}}}})", ip, alive_interval));
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    std::lock_guard lock(cfg_mu_);
    cfg_ = *cfg;
  }
  std::shared_ptr<config::AgentConfig> CurrentConfig() {
    std::lock_guard lock(cfg_mu_);
    return cfg_;
  }

  void MakeLoops() {
    loops_ = std::make_unique<HeartbeatLoops>(client_, clock_, [this] { return CurrentConfig(); });
  }
  // Runs `body` on a task of its own; `done_` becomes ready when it returns.
  void RunLoop(std::function<void(HeartbeatLoops&)> body) {
    MakeLoops();
    std::promise<void> done;
    done_ = done.get_future();
    runner_ = std::thread([this, body, done = std::move(done)]() mutable {
      body(*loops_);
      done.set_value();
    });
  }
  void StopLoop() {
    if (loops_) loops_->Stop();
    if (!runner_.joinable()) return;
    clock_.Release();
    runner_.join();
  }
  // Adds the version job to the timer and waits for its first wait, the one for the first tick.
  void StartVersionReports() {
    MakeLoops();
    loops_->ReportVersion(timer_);
    ASSERT_TRUE(clock_.WaitForSleeper(1s));
  }

  // Lets one sleep of `d` run out and waits until the loop sleeps for `next` again, that is
  // until everything the loop does in between (its calls) has finished.
  void Step(std::chrono::milliseconds d, std::chrono::milliseconds next) {
    clock_.Advance(d);
    ASSERT_TRUE(clock_.WaitForSleeper(next)) << "the loop did not sleep " << next.count() << "ms";
  }

  std::string Logs() {
    log::Flush();
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(logs_.path())) {
      all += testing::ReadFile(e.path());
    }
    return all;
  }
  // Waits (in real time) until the logs hold `text`.
  bool WaitForLog(const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (Logs().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testing::TempDir logs_;
  testing::ManualClock clock_{kStart};
  HeartbeatRecorder rec_{clock_};
  testing::TestRpcServer server_{HandlersOf(rec_)};
  NameContainer names_{SystemRandom()};
  std::atomic<int64_t> created_{0};
  GrpcCache pool_{names_, CreationMeter{&created_, nullptr}, SystemClock(), SystemRandom(),
                  [] { return std::string("10.1.2.3"); }};
  std::mutex cfg_mu_;
  std::shared_ptr<config::AgentConfig> cfg_;  // guarded by cfg_mu_
  HbsClient client_{pool_, [this] { return CurrentConfig(); }, CreationMeter{&created_, nullptr},
                    clock_};
  TimerThread timer_{clock_};
  std::unique_ptr<HeartbeatLoops> loops_;
  std::thread runner_;
  std::future<void> done_;
};

struct PeriodCase {
  int64_t alive_interval;
  std::chrono::seconds period;
};

class AlivePeriodTest : public HeartbeatLoopsTest,
                        public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(AlivePeriodTest, AliveIntervalSetsThePeriodAndTheFirstSignalLeavesOnePeriodLater) {
  const PeriodCase c = GetParam();
  UseConfig("10.1.2.3", c.alive_interval);
  RunLoop([](HeartbeatLoops& l) { l.UpdateHeartbeatAlive(); });
  ASSERT_TRUE(clock_.WaitForSleeper(c.period));
  // The period was read once, at the start: a reload does not change it.
  UseConfig("10.1.2.3", 30);
  Step(c.period - 1s, c.period);
  EXPECT_TRUE(rec_.alive().empty());
  Step(1s, c.period);
  EXPECT_EQ(rec_.alive().size(), 1u);
  Step(c.period, c.period);
  EXPECT_EQ(Counts(rec_.alive()), (std::vector<int64_t>{1, 2}));
}

INSTANTIATE_TEST_SUITE_P(Intervals, AlivePeriodTest,
                         ::testing::Values(PeriodCase{0, 60s}, PeriodCase{-5, 60s},
                                           PeriodCase{7, 7s}));

TEST_F(HeartbeatLoopsTest, EveryCountIsSentOnceWhetherAnsweredOrNot) {
  rec_.FailFirst(3);
  RunLoop([](HeartbeatLoops& l) { l.UpdateHeartbeatAlive(); });
  ASSERT_TRUE(clock_.WaitForSleeper(60s));
  Step(60s, 60s);
  Step(60s, 60s);
  UseConfig("10.9.8.7", 0);  // the address is read at every call
  Step(60s, 60s);
  Step(60s, 60s);

  auto alive = rec_.alive();
  EXPECT_EQ(Counts(alive), (std::vector<int64_t>{1, 2, 3, 4}));
  ASSERT_EQ(alive.size(), 4u);
  EXPECT_EQ(alive[1].ip(), "10.1.2.3");
  EXPECT_EQ(alive[2].ip(), "10.9.8.7");
  EXPECT_EQ(alive[3].timestamp(), kStart + 240);
  EXPECT_NE(alive[0].sessionid(), alive[1].sessionid());

  const std::string logs = Logs();
  for (int n : {1, 2, 3}) {
    EXPECT_NE(logs.find(fmt::format("[ERROR][cron][UpdateHeartbeatAlive] Update heartbeat alive "
                                    "failed in count {}: rpc error: code = Unavailable desc = "
                                    "hbs down\n",
                                    n)),
              std::string::npos)
        << n << "\n"
        << logs;
  }
  EXPECT_NE(logs.find(fmt::format("[INFO][cron][UpdateHeartbeatAlive] Count 4 alive signal got "
                                  "response, timestamp: {}, duration:60000000000\n",
                                  kStart + 240)),
            std::string::npos)
      << logs;
  EXPECT_EQ(logs.find("Count 3 alive signal"), std::string::npos);
}

TEST_F(HeartbeatLoopsTest, CountStartsOverAtOneAfter518400Signals) {
  RunLoop([](HeartbeatLoops& l) { l.UpdateHeartbeatAlive(kMaxAliveCount - 1); });
  ASSERT_TRUE(clock_.WaitForSleeper(60s));
  Step(60s, 60s);
  Step(60s, 60s);
  Step(60s, 60s);
  EXPECT_EQ(Counts(rec_.alive()), (std::vector<int64_t>{518399, 518400, 1}));

  const std::string logs = Logs();
  const size_t last = logs.find("Count 518400 alive signal got response");
  const size_t reset = logs.find(
      "[INFO][cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!\n");
  const size_t first = logs.find("Count 1 alive signal got response");
  ASSERT_NE(last, std::string::npos) << logs;
  ASSERT_NE(reset, std::string::npos) << logs;
  ASSERT_NE(first, std::string::npos) << logs;
  EXPECT_LT(last, reset);
  EXPECT_LT(reset, first);
  EXPECT_EQ(logs.find("Alive count add up"), logs.rfind("Alive count add up")) << logs;
}

TEST_F(HeartbeatLoopsTest, VersionIsRetriedEverySecondThenReportedThreeTimesTenMinutesApart) {
  rec_.FailFirst(2);
  StartVersionReports();
  EXPECT_TRUE(rec_.versions().empty());  // the first report waits for the first tick
  Step(1s, 1s);
  EXPECT_EQ(rec_.versions().size(), 1u);
  Step(1s, 1s);
  EXPECT_EQ(rec_.versions().size(), 2u);
  UseConfig("10.9.8.7", 0);
  Step(1s, 600s);  // the third attempt succeeds: ten minutes of quiet
  EXPECT_EQ(rec_.versions().size(), 3u);
  Step(599s, 600s);
  EXPECT_EQ(rec_.versions().size(), 3u);
  Step(1s, 600s);  // right after the pause, without waiting for a tick
  EXPECT_EQ(rec_.versions().size(), 4u);
  Step(600s, 600s);
  EXPECT_EQ(rec_.versions().size(), 5u);
  EXPECT_EQ(Logs().find("Report version success"), std::string::npos);
  clock_.Advance(600s);
  ASSERT_TRUE(WaitForLog("[INFO][cron][ReportVersion] Report version success\n")) << Logs();

  auto versions = rec_.versions();
  ASSERT_EQ(versions.size(), 5u);
  for (const auto& v : versions) EXPECT_EQ(v.version(), "2.4.3");
  EXPECT_EQ(versions[1].ip(), "10.1.2.3");
  EXPECT_EQ(versions[2].ip(), "10.9.8.7");
  EXPECT_EQ(rec_.versionTimes(),
            (std::vector<std::chrono::milliseconds>{1s, 2s, 3s, 603s, 1203s}));
  // The job has ended: a version job still on the timer would fall due before this probe.
  clock_.Advance(3600s);
  std::promise<void> probed;
  timer_.Add(0ms, [&probed]() -> TimerThread::Pause {
    probed.set_value();
    return std::nullopt;
  });
  ASSERT_EQ(probed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(rec_.versions().size(), 5u);
}

TEST_F(HeartbeatLoopsTest, AVersionFailureAfterAPauseWaitsForTheNextTick) {
  StartVersionReports();
  Step(1s, 600s);
  EXPECT_EQ(rec_.versions().size(), 1u);
  rec_.FailFirst(3);  // the next two reports fail
  Step(600s, 1s);
  EXPECT_EQ(rec_.versions().size(), 2u);
  Step(1s, 1s);
  EXPECT_EQ(rec_.versions().size(), 3u);
  Step(1s, 600s);
  EXPECT_EQ(rec_.versions().size(), 4u);
}

// Ticks stay on the grid that began with the loop. A tick that fell while the loop could not
// report, because its own report was slow or another job held the timer, is taken at once when
// the loop gets its turn; the other ticks of that stretch are dropped.
TEST_F(HeartbeatLoopsTest, VersionRetriesKeepTheirGridThroughSlowReportsAndOtherJobs) {
  rec_.FailFirst(4);
  rec_.SlowVersion(1, 2500ms);
  // A job due at 4.5 s that holds the timer for 8.25 s, as a name refresh against a dead
  // ZooKeeper would.
  timer_.Add(4500ms, [this]() -> TimerThread::Pause {
    clock_.Advance(8250ms);
    return std::nullopt;
  });
  StartVersionReports();
  Step(1s, 500ms);  // the report at 1 s ran until 3.5 s; the one for tick 3 went out at once
  EXPECT_EQ(rec_.versions().size(), 2u);
  Step(500ms, 500ms);  // the report at 4 s; the timer waits for the other job, due first
  EXPECT_EQ(rec_.versions().size(), 3u);
  Step(500ms, 250ms);  // the other job ended at 12.75 s: one report, then tick 13
  EXPECT_EQ(rec_.versions().size(), 4u);
  Step(250ms, 600s);
  EXPECT_EQ(rec_.versionTimes(),
            (std::vector<std::chrono::milliseconds>{1s, 3500ms, 4s, 12750ms, 13s}));
}

}  // namespace
}  // namespace k3::control

#include "core/timer_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread_name.h"
#include "testutil/manual_clock.h"

namespace k3 {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::ManualClock;

// Thread-safe: guarded by mu_.
// Time that leaps over every sleep at once, but only once the test has opened it (a sleep before
// that waits), so the test can add all its jobs before time starts.
class LeapClock final : public Clock {
 public:
  time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void SleepFor(milliseconds d) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
    if (d > 0ms) now_ += d;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Sets the time back, as a step of the system clock would.
  void Back(milliseconds d) {
    std::lock_guard lock(mu_);
    now_ -= d;
  }
  int64_t Seconds() {  // since the start
    std::lock_guard lock(mu_);
    return std::chrono::duration_cast<std::chrono::seconds>(now_ - kStart).count();
  }

 private:
  static constexpr time_point kStart{std::chrono::seconds(1'700'000'000)};
  std::mutex mu_;
  std::condition_variable cv_;
  time_point now_ = kStart;  // guarded by mu_
  bool open_ = false;        // guarded by mu_
};

// Thread-safe: guarded by mu_.
// What the jobs did, as "<job>@<seconds>" in run order, and when the last of them is done.
class RunLog {
 public:
  explicit RunLog(int jobs) : jobs_left_(jobs) {}
  void Ran(const std::string& job, int64_t seconds) {
    std::lock_guard lock(mu_);
    runs_.push_back(job + "@" + std::to_string(seconds));
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--jobs_left_ == 0) done_.set_value();
  }
  std::vector<std::string> WaitForAll() {
    if (done_.get_future().wait_for(10s) != std::future_status::ready) return {"timed out"};
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  int jobs_left_;
  std::vector<std::string> runs_;
  std::promise<void> done_;
};

TEST(TimerThreadTest, JobsInterleaveByTheirPausesOnOneNamedThread) {
  LeapClock clock;
  TimerThread timer(clock);
  RunLog log(2);
  std::mutex mu;
  std::vector<std::string> threads;
  // A: every 3 s until 18 s. B: first after 5 s, then after the pauses it returns, 1, 7, 2 s.
  timer.Add(3s, [&]() -> TimerThread::Pause {
    log.Ran("A", clock.Seconds());
    {
      std::lock_guard lock(mu);
      threads.push_back(ThisThreadName());
    }
    if (clock.Seconds() < 18) return 3s;
    log.Done();
    return std::nullopt;
  });
  std::vector<milliseconds> b_pauses{1s, 7s, 2s};
  timer.Add(5s, [&]() -> TimerThread::Pause {
    log.Ran("B", clock.Seconds());
    if (b_pauses.empty()) {
      log.Done();
      return std::nullopt;
    }
    milliseconds p = b_pauses.front();
    b_pauses.erase(b_pauses.begin());
    return p;
  });
  clock.Open();
  // At 6 s and at 15 s both are due: the one added first runs first.
  EXPECT_EQ(log.WaitForAll(), (std::vector<std::string>{"A@3", "B@5", "A@6", "B@6", "A@9",
                                                        "A@12", "B@13", "A@15", "B@15",
                                                        "A@18"}));
  std::lock_guard lock(mu);
  EXPECT_EQ(threads, std::vector<std::string>(6, "k3-timer"));
}

TEST(TimerThreadTest, ALongRunHoldsUpTheOthersAndItsPauseCountsFromItsEnd) {
  LeapClock clock;
  TimerThread timer(clock);
  RunLog log(2);
  int a_runs = 0;
  timer.Add(0s, [&]() -> TimerThread::Pause {  // at once, then every 10 s
    log.Ran("A", clock.Seconds());
    if (++a_runs < 3) return 10s;
    log.Done();
    return std::nullopt;
  });
  int b_runs = 0;
  timer.Add(1s, [&]() -> TimerThread::Pause {  // each run takes 4 s, then 3 s of pause
    log.Ran("B", clock.Seconds());
    clock.SleepFor(4s);
    if (++b_runs < 3) return 3s;
    log.Done();
    return std::nullopt;
  });
  clock.Open();
  // A falls due at 10 s while B runs from 8 s to 12 s.
  EXPECT_EQ(log.WaitForAll(),
            (std::vector<std::string>{"A@0", "B@1", "B@8", "A@12", "B@15", "A@22"}));
}

TEST(TimerThreadTest, APauseNeverStretchesWhenTheClockIsSetBack) {
  LeapClock clock;
  TimerThread timer(clock);
  RunLog log(2);
  timer.Add(10min, [&]() -> TimerThread::Pause {
    log.Ran("A", clock.Seconds());
    log.Done();
    return std::nullopt;
  });
  timer.Add(1min, [&]() -> TimerThread::Pause {
    log.Ran("B", clock.Seconds());
    clock.Back(1h);
    log.Done();
    return std::nullopt;
  });
  clock.Open();
  // A comes its 10-minute pause after the step back, not 69 minutes later.
  EXPECT_EQ(log.WaitForAll(), (std::vector<std::string>{"B@60", "A@-2940"}));
}

TEST(TimerThreadTest, AJobAddedOrCancelledDuringTheWaitIsHeededAtOnce) {
  ManualClock clock;
  const auto start = clock.Now();
  TimerThread timer(clock);
  std::mutex mu;
  std::vector<std::string> runs;  // guarded by mu
  auto job = [&](std::string name, milliseconds pause) {
    return [&, name, pause]() -> TimerThread::Pause {
      std::lock_guard lock(mu);
      runs.push_back(name + "@" +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                        clock.Now() - start)
                                        .count()));
      return pause;
    };
  };
  timer.Add(10min, job("slow", 10min));
  const TimerThread::JobId never = timer.Add(4min, job("never", 1min));
  ASSERT_TRUE(clock.WaitForSleeper(4min));
  timer.Cancel(never);
  ASSERT_TRUE(clock.WaitForSleeper(10min));  // now waits for the other job
  clock.Advance(2min);
  timer.Add(1min, job("late", 30min));  // due at 3 min, before the 10-minute job
  ASSERT_TRUE(clock.WaitForSleeper(1min));
  clock.Advance(1min);
  ASSERT_TRUE(clock.WaitForSleeper(7min));  // ran, and waits for the 10-minute job again
  clock.Advance(7min);
  ASSERT_TRUE(clock.WaitForSleeper(10min));
  timer.Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(runs, (std::vector<std::string>{"late@180", "slow@600"}));
}

TEST(TimerThreadTest, StopAndCancelWaitOnlyForARunUnderWay) {
  TimerThread timer(SystemClock());
  timer.Add(1h, [] { return TimerThread::Pause(1h); });

  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const TimerThread::JobId blocking = timer.Add(0ms, [&]() -> TimerThread::Pause {
    entered.set_value();
    released.wait();
    return 1ms;
  });
  entered.get_future().wait();
  auto cancelled = std::async(std::launch::async, [&] { timer.Cancel(blocking); });
  EXPECT_EQ(cancelled.wait_for(200ms), std::future_status::timeout)
      << "Cancel returned while its job still ran";
  release.set_value();
  EXPECT_EQ(cancelled.wait_for(5s), std::future_status::ready);

  // The thread now waits an hour for the first job; Stop does not.
  const auto t0 = std::chrono::steady_clock::now();
  timer.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1min);
  bool ran = false;
  timer.Add(0ms, [&] {
    ran = true;
    return TimerThread::Pause();
  });
  timer.Stop();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace k3

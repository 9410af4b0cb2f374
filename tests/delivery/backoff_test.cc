// The back-off state machine of the transfer services: window lengths, when a window counts
// as open, and what an evaluation does with the counts.

#include "delivery/backoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace k3::delivery {
namespace {

TEST(BackoffTest, WindowLengthsGrowToFiveMinutesAndStay) {
  std::vector<int64_t> seen;
  int64_t s = 0;
  for (int i = 0; i < 6; ++i) seen.push_back(s = NextSleepTime(s));
  EXPECT_EQ(seen, (std::vector<int64_t>{30, 60, 120, 300, 300, 300}));
}

TEST(BackoffTest, InBackoffOnlyWhileTheWindowRuns) {
  struct Case {
    int64_t start, length, now;
    bool open;
  };
  const Case cases[] = {
      {0, 0, 1000, false},     // no window
      {0, 30, 10, false},      // no start time
      {1000, 0, 1000, false},  // no length
      {1000, 30, 1000, true},  {1000, 30, 1029, true},
      {1000, 30, 1030, false},  // runs out after exactly its length
      {1000, 300, 1299, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "+" << c.length << " at " << c.now);
    ServiceBackoff b;
    b.StartSleepTime = c.start;
    b.SleepTime = c.length;
    EXPECT_EQ(b.InBackoff(c.now), c.open);
  }
}

struct Cells {
  int64_t start, length, success, failed;
};

void Set(ServiceBackoff& b, const Cells& c) {
  b.StartSleepTime = c.start;
  b.SleepTime = c.length;
  b.SuccessCount = c.success;
  b.FailedCount = c.failed;
}

::testing::AssertionResult Window(const ServiceBackoff& b, int64_t start, int64_t length) {
  if (b.StartSleepTime == start && b.SleepTime == length) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "window " << b.StartSleepTime << "+" << b.SleepTime
                                       << ", want " << start << "+" << length;
}

TEST(BackoffTest, EvaluationOpensLengthensKeepsAndCloses) {
  constexpr int64_t kNow = 1'700'000'000;
  struct Case {
    std::string name;
    Cells before;
    int64_t want_start, want_length;
  };
  const std::vector<Case> cases = {
      {"all failed, no window -> 30 s", {0, 0, 0, 30}, kNow, 30},
      {"all failed after a 30 s window -> 60 s", {kNow - 31, 30, 0, 3}, kNow, 60},
      {"all failed after 60 -> 120", {kNow - 61, 60, 0, 3}, kNow, 120},
      {"all failed after 120 -> 300", {kNow - 121, 120, 0, 3}, kNow, 300},
      {"all failed after 300 -> 300 again", {kNow - 301, 300, 0, 3}, kNow, 300},
      {"window still running is left alone", {kNow - 10, 60, 0, 3}, kNow - 10, 60},
      {"window ending exactly now is still left alone", {kNow - 60, 60, 0, 3}, kNow - 60, 60},
      {"one delivery closes the back-off", {kNow - 121, 120, 1, 27}, 0, 0},
      {"one delivery without any window keeps none", {0, 0, 9, 1}, 0, 0},
      {"no attempts: a run-out window stays as it is", {kNow - 100, 60, 0, 0}, kNow - 100, 60},
      {"deliveries only, after a run-out window: none", {kNow - 400, 300, 5, 0}, 0, 0},
      {"deliveries only, window still running: left alone", {kNow - 10, 60, 5, 0}, kNow - 10, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff b;
    b.ReqCount = 10;
    Set(b.Transfer, c.before);
    Set(b.Gray, c.before);
    b.Evaluate(kNow);
    EXPECT_TRUE(Window(b.Transfer, c.want_start, c.want_length));
    EXPECT_TRUE(Window(b.Gray, c.want_start, c.want_length));
    EXPECT_EQ(b.ReqCount, 0);
    for (const ServiceBackoff* s : {&b.Transfer, &b.Gray}) {
      EXPECT_EQ(s->SuccessCount, 0);
      EXPECT_EQ(s->FailedCount, 0);
    }
  }
}

// A long outage grows the window to five minutes; a clean recovery forgets it, so the next
// outage is tried again after 30 s rather than skipped for five minutes at once.
TEST(BackoffTest, AfterARecoveryTheNextOutageStartsFromTheShortestWindow) {
  int64_t now = 1'700'000'000;
  Backoff b;
  auto evaluate = [&](int64_t success, int64_t failed) {
    b.ReqCount = 10;
    b.Transfer.SuccessCount = success;
    b.Transfer.FailedCount = failed;
    b.Evaluate(now);
  };
  for (int64_t want : {30, 60, 120, 300, 300}) {
    evaluate(0, 3);
    ASSERT_TRUE(Window(b.Transfer, now, want));
    now += want + 1;
  }
  evaluate(10, 0);  // the service is back
  EXPECT_TRUE(Window(b.Transfer, 0, 0));
  now += 600;
  evaluate(0, 3);  // the next outage
  EXPECT_TRUE(Window(b.Transfer, now, 30));
}

TEST(BackoffTest, EvaluationWaitsForTenSendsAndKeepsCounting) {
  Backoff b;
  b.ReqCount = 9;
  Set(b.Transfer, {0, 0, 0, 27});
  b.Evaluate(1'700'000'000);
  EXPECT_TRUE(Window(b.Transfer, 0, 0));
  EXPECT_EQ(b.ReqCount, 9);
  EXPECT_EQ(b.Transfer.FailedCount, 27);
}

TEST(BackoffTest, ServicesAreEvaluatedIndependently) {
  constexpr int64_t kNow = 1'700'000'000;
  Backoff b;
  b.ReqCount = 12;
  Set(b.Transfer, {0, 0, 0, 30});          // every attempt failed
  Set(b.Gray, {kNow - 40, 30, 4, 6});      // some delivered
  b.Evaluate(kNow);
  EXPECT_TRUE(Window(b.Transfer, kNow, 30));
  EXPECT_TRUE(Window(b.Gray, 0, 0));
}

TEST(BackoffTest, ConcurrentEvaluationsAdvanceTheWindowOnce) {
  // The consumer and the flush task may evaluate at the same moment; the window must advance
  // one step, never two.
  for (int round = 0; round < 200; ++round) {
    Backoff b;
    b.ReqCount = Backoff::kEvaluateEvery;
    b.Transfer.FailedCount = 3;
    std::atomic<int> ready{0};
    auto evaluate = [&] {
      ++ready;
      while (ready.load() < 2) {
      }
      b.Evaluate(1000);
    };
    std::thread a(evaluate);
    std::thread c(evaluate);
    a.join();
    c.join();
    ASSERT_EQ(b.Transfer.SleepTime.load(), 30) << "round " << round;
  }
}

}  // namespace
}  // namespace k3::delivery

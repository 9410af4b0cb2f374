#include "delivery/retry_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "testutil/manual_clock.h"

namespace k3::delivery {
namespace {

using testing::FakeRandom;
using testing::StepClock;

// The consumer and the resend readers both go through RetryPolicy::Run; each case is one
// service behaviour, played against a policy, with the longest pauses the bounds allow.
TEST(RetryPolicyTest, AttemptsPausesAndRetryCountsFollowThePolicy) {
  struct Case {
    std::string name;
    RetryPolicy policy;
    std::vector<std::string> outcomes;  // per attempt: "ok" or an error message
    int give_up_after = -1;             // attempts after which the caller gives up; -1 never
    bool delivered;
    int attempts;                       // made
    std::vector<int64_t> pauses;        // bounds asked for, in order
    int64_t retries;                    // counted
  };
  const RetryPolicy usual;
  const RetryPolicy two_quick({1}, nullptr);
  const RetryPolicy permanent_not_retried({5, 30}, [](const Status& st) {
    return st.error().find("permanent") == std::string::npos;
  });
  const Case cases[] = {
      {"first attempt delivers", usual, {"ok"}, -1, true, 1, {}, 0},
      {"third attempt delivers", usual, {"down", "down", "ok"}, -1, true, 3, {5, 30}, 2},
      {"three failures", usual, {"down", "down", "down", "ok"}, -1, false, 3, {5, 30}, 2},
      {"caller gives up after the first", usual, {"down", "ok"}, 1, false, 1, {}, 0},
      {"caller gives up during the pause", usual, {"down", "ok"}, 1 + 100, false, 1, {5}, 1},
      {"a shorter policy", two_quick, {"down", "down", "ok"}, -1, false, 2, {1}, 1},
      {"an error not worth a retry", permanent_not_retried, {"permanent", "ok"}, -1, false, 1,
       {}, 0},
      {"a retried error, then one not worth it", permanent_not_retried,
       {"down", "permanent", "ok"}, -1, false, 2, {5}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepClock clock;
    FakeRandom random(/*max=*/true);
    std::atomic<int64_t> retries{0};
    int made = 0;
    std::vector<int> failed;
    int give_up_asks = 0;
    RetryPolicy::Hooks hooks;
    hooks.failed = [&](int attempt, const Status&) { failed.push_back(attempt); };
    // give_up_after >= 100: the caller gives up when asked after the pause before that attempt.
    hooks.give_up = [&] {
      ++give_up_asks;
      if (c.give_up_after < 0) return false;
      if (c.give_up_after >= 100) return give_up_asks == 2 * (c.give_up_after - 100);
      return made >= c.give_up_after;
    };
    const auto start = clock.Now();
    const bool delivered = c.policy.Run(clock, random, retries, [&](int attempt) -> Status {
      EXPECT_EQ(attempt, made);
      const std::string& outcome = c.outcomes[made++];
      if (outcome == "ok") return Status::Ok();
      return Error{outcome};
    }, hooks);
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(made, c.attempts);
    EXPECT_EQ(random.asked(), c.pauses);
    EXPECT_EQ(retries.load(), c.retries);
    EXPECT_EQ(static_cast<int>(failed.size()), delivered ? made - 1 : made);
    // The pauses are taken on the clock, each the longest its bound allows.
    int64_t longest = 0;
    for (int64_t bound : c.pauses) longest += bound - 1;
    EXPECT_EQ(clock.Now() - start, std::chrono::seconds(longest));
  }
}

}  // namespace
}  // namespace k3::delivery

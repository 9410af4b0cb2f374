#include "discovery/instance_health.h"

#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "testutil/manual_clock.h"

namespace k3::discovery {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Addrs = std::set<std::string>;

// Confined to the test thread.
class FakeClock final : public Clock {
 public:
  time_point Now() override { return now; }
  void SleepFor(milliseconds d) override { now += d; }
  time_point now{seconds(1700000000)};
};

TEST(InstanceHealthTest, AvoidPauseDoublesWithEachFailureInARowWithinHalfToAll) {
  testing::FakeRandom low;
  testing::FakeRandom high(/*max=*/true);
  struct Case {
    int failures;
    seconds full;
  };
  for (const Case& c : {Case{1, seconds(20)}, Case{2, seconds(40)}, Case{3, seconds(80)},
                        Case{4, seconds(160)}, Case{9, seconds(160)}, Case{1000, seconds(160)}}) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(InstanceHealth::AvoidPause(c.failures, low), c.full / 2);
    EXPECT_EQ(InstanceHealth::AvoidPause(c.failures, high), c.full);
  }
}

TEST(InstanceHealthTest, FailedInstanceIsAvoidedUntilItsPauseEndsOrItAnswers) {
  FakeClock clock;
  testing::FakeRandom high(/*max=*/true);
  InstanceHealth health(clock, high);
  EXPECT_EQ(health.Failed("a:1"), seconds(20));
  EXPECT_TRUE(health.Avoided("a:1"));
  EXPECT_FALSE(health.Avoided("b:1"));
  clock.now += seconds(20);
  EXPECT_FALSE(health.Avoided("a:1"));  // tried again after its pause
  EXPECT_EQ(health.Failed("a:1"), seconds(40));  // and failing again: twice as long
  EXPECT_EQ(health.AvoidedNow().count("a:1"), 1u);

  EXPECT_TRUE(health.Answered("a:1"));
  EXPECT_FALSE(health.Avoided("a:1"));
  EXPECT_FALSE(health.Answered("a:1"));
  EXPECT_EQ(health.Failed("a:1"), seconds(20));  // a new run of failures starts short

  health.Failed("b:1");
  health.Retain({"b:1"});  // a:1 left the name service: forgotten
  EXPECT_EQ(health.AvoidedNow().size(), 1u);
  EXPECT_FALSE(health.Avoided("a:1"));
}

TEST(InstanceHealthTest, ChoiceLeavesOutFailedAndAvoidedInstancesWhileOthersRemain) {
  FakeClock clock;
  testing::FakeRandom first;  // always the first candidate
  InstanceHealth health(clock, first);
  struct Case {
    const char* what;
    Addrs listed, failed;
    Addrs usable;
  };
  const Case cases[] = {
      {"all healthy", {"a:1", "b:1"}, {}, {"a:1", "b:1"}},
      {"the send failed on a", {"a:1", "b:1"}, {"a:1"}, {"b:1"}},
      {"c avoided", {"a:1", "c:1"}, {}, {"a:1"}},
      {"only the avoided one left untried", {"a:1", "c:1"}, {"a:1"}, {"c:1"}},
      {"every instance failed the send", {"a:1", "b:1"}, {"a:1", "b:1"}, {"a:1", "b:1"}},
      {"failed instance no longer listed", {"b:1"}, {"a:1"}, {"b:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    health.Failed("c:1");  // a choice forgets the instances it does not see listed
    auto choice = ChooseInstance(c.listed, c.failed, health, first);
    ASSERT_TRUE(choice.ok()) << choice.error();
    EXPECT_EQ(choice->usable, c.usable);
    EXPECT_EQ(choice->addr, *c.usable.begin());
  }
  EXPECT_FALSE(ChooseInstance({}, {}, health, first).ok());
}

}  // namespace
}  // namespace k3::discovery

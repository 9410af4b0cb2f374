// The receive queue's consumer side: bounded takes, and the wake-ups producers give a consumer
// only while it sleeps.

#include "delivery/sample_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace k3::delivery {
namespace {

MetricValuePtr Sample(int64_t i) {
  auto s = std::make_unique<TransferRequest_MetricValue>();
  s->set_timestamp(i);
  return s;
}

TEST(SampleQueueTest, OnlyThePutAfterArmingWakesTheConsumer) {
  SampleQueue q(10);
  WakeSignal& wake = q.consumer_wake();
  ASSERT_TRUE(q.Put(Sample(0)));  // the consumer is busy: no wake
  EXPECT_FALSE(wake.Take());
  EXPECT_FALSE(q.ArmWake());  // something to take: no sleep

  std::vector<MetricValuePtr> got;
  ASSERT_EQ(q.TakeUpTo(got, 10), 1u);
  ASSERT_TRUE(q.ArmWake());
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(q.Put(Sample(i)));  // one pass
  EXPECT_TRUE(wake.Take());   // the first put woke the sleeper ...
  EXPECT_FALSE(wake.Take());  // ... and the others did not
  q.Disarm();

  // Takes are bounded and keep the order.
  ASSERT_EQ(q.TakeUpTo(got, 2), 2u);
  ASSERT_EQ(q.TakeUpTo(got, 5), 1u);
  ASSERT_EQ(q.TakeUpTo(got, 5), 0u);
  ASSERT_EQ(got.size(), 4u);
  for (int64_t i = 0; i < 4; ++i) EXPECT_EQ(got[i]->timestamp(), i);

  // A disarmed consumer is not woken; a stop always wakes it and ends the takes.
  ASSERT_TRUE(q.Put(Sample(4)));
  EXPECT_FALSE(wake.Take());
  q.Drain();
  EXPECT_TRUE(wake.Take());
  EXPECT_FALSE(q.TakeUpTo(got, 5).has_value());
  EXPECT_FALSE(q.ArmWake());
  EXPECT_EQ(q.Close().size(), 1u);
}

}  // namespace
}  // namespace k3::delivery

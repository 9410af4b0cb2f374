// The receive queue's consumer side: bounded takes, and the wake-ups producers give a consumer:
// only while it sleeps, and only once it has work.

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

TEST(SampleQueueTest, APutWakesTheSleepingConsumerOnceItsBatchWouldBeFull) {
  constexpr int64_t kSendAt = 5;  // package.size
  SampleQueue q(10);
  WakeSignal& wake = q.consumer_wake();
  ASSERT_TRUE(q.Put(Sample(0), kSendAt));  // the consumer is busy: no wake
  EXPECT_FALSE(wake.Take());
  EXPECT_FALSE(q.ArmWake(0));  // something to take: no sleep

  std::vector<MetricValuePtr> got;
  ASSERT_EQ(q.TakeUpTo(got, 10), 1u);
  ASSERT_TRUE(q.ArmWake(2));  // two samples batched: three more fill the batch
  for (int i = 1; i <= 2; ++i) ASSERT_TRUE(q.Put(Sample(i), kSendAt));
  EXPECT_FALSE(wake.Take());
  ASSERT_TRUE(q.Put(Sample(3), kSendAt));
  EXPECT_TRUE(wake.Take());
  ASSERT_TRUE(q.Put(Sample(4), kSendAt));  // woken already
  EXPECT_FALSE(wake.Take());
  q.Disarm();

  // Takes are bounded and keep the order.
  ASSERT_EQ(q.TakeUpTo(got, 2), 2u);
  ASSERT_EQ(q.TakeUpTo(got, 5), 2u);
  ASSERT_EQ(q.TakeUpTo(got, 5), 0u);
  ASSERT_EQ(got.size(), 5u);
  for (int64_t i = 0; i < 5; ++i) EXPECT_EQ(got[i]->timestamp(), i);

  // A disarmed consumer is not woken; a stop always wakes it and ends the takes.
  ASSERT_TRUE(q.Put(Sample(5), 1));
  EXPECT_FALSE(wake.Take());
  q.Drain();
  EXPECT_TRUE(wake.Take());
  EXPECT_FALSE(q.TakeUpTo(got, 5).has_value());
  EXPECT_FALSE(q.ArmWake(0));
  EXPECT_EQ(q.Close().size(), 1u);
}

TEST(SampleQueueTest, AFullQueueWakesTheConsumerWhateverTheBatchSize) {
  SampleQueue q(2);
  ASSERT_TRUE(q.ArmWake(0));
  ASSERT_TRUE(q.Put(Sample(0), 100));
  EXPECT_FALSE(q.consumer_wake().Take());
  ASSERT_TRUE(q.Put(Sample(1), 100));  // the next put would wait: the consumer must take
  EXPECT_TRUE(q.consumer_wake().Take());
}

}  // namespace
}  // namespace k3::delivery

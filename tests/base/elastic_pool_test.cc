/*
 * Drives ElasticPool through growth, queueing, idle shrinking and shutdown with real threads.
 * Tests park tasks in a Gate so that workers stay busy, read the pool's counters while nothing can
 * move, then open the gate and wait for the outcome. The gate is declared after the pool and so is
 * destroyed first: a test has to see its tasks through before it returns.
 */
#include "base/elastic_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_name.h"
#include "testutil/eventually.h"

namespace k3 {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Thread-safe: state guarded by mu_.
// Tasks block in Enter() until Open(); counts them and the threads they ran on.
class Gate {
 public:
  // One condition variable serves both directions, the task telling AwaitInside() and Open()
  // telling the tasks, so every wake-up is a notify_all. open_ is never reset: tasks that start
  // after Open() pass straight through.
  void Enter() {
    std::unique_lock lock(mu_);
    ++inside_;
    names_.insert(ThisThreadName());
    ids_.insert(std::this_thread::get_id());
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    --inside_;
    ++done_;
  }
  // Waits for exactly n, not at least n, so n must be a number at which the count comes to rest,
  // such as the pool's maximum. Returns false after 10 seconds.
  bool AwaitInside(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return inside_ == n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int inside() {
    std::lock_guard lock(mu_);
    return inside_;
  }
  int done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  std::set<std::string> names() {
    std::lock_guard lock(mu_);
    return names_;
  }
  // Ids can be reused once a thread has ended, so this equals the number of workers only while
  // they all stay alive.
  size_t threads() {
    std::lock_guard lock(mu_);
    return ids_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  int done_ = 0;
  bool open_ = false;
  std::set<std::string> names_;
  std::set<std::thread::id> ids_;
};

// The default idle time of an hour keeps workers from timing out in tests that are not about
// shrinking.
ElasticPoolOptions Options(size_t max, size_t keep, std::chrono::milliseconds idle = 1h) {
  return {"k3-test-pool", max, keep, idle};
}

TEST(ElasticPoolTest, OneWorkerServesTasksThatComeOneAtATime) {
  ElasticPool pool(Options(4, 1));
  // Needs no lock: each insert comes before set_value(), and the test goes on only after waiting
  // for that promise.
  std::set<std::thread::id> ids;
  for (int i = 0; i < 5; ++i) {
    std::promise<void> done;
    ASSERT_TRUE(pool.Submit([&] {
      ids.insert(std::this_thread::get_id());
      done.set_value();
    }));
    done.get_future().wait();
    // The worker counts as idle only once it waits again: before that a new task rightly
    // gets a worker of its own.
    ASSERT_TRUE(Eventually([&] { return pool.Idle() == 1; }, 5s, 1ms));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(pool.Workers(), 1u);
}

TEST(ElasticPoolTest, GrowsForBlockedTasksUpToMaxAndQueuesTheRest) {
  ElasticPool pool(Options(3, 1));
  Gate gate;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit([&] { gate.Enter(); }));
  ASSERT_TRUE(gate.AwaitInside(3));
  EXPECT_EQ(pool.Workers(), 3u);
  std::this_thread::sleep_for(50ms);  // room for a wrong fourth worker to show
  EXPECT_EQ(gate.inside(), 3);
  EXPECT_EQ(pool.Workers(), 3u);

  // The three parked tasks leave, and the same three workers then take the two queued ones: five
  // done, three thread ids.
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return gate.done() == 5; }, 10s, 1ms));
  EXPECT_EQ(gate.threads(), 3u);
  EXPECT_EQ(gate.names(), std::set<std::string>{"k3-test-pool"});
  EXPECT_EQ(pool.Workers(), 3u);  // an hour of idleness has not passed
}

TEST(ElasticPoolTest, WithoutStartWhenBusyATaskWaitsUntilGrow) {
  ElasticPoolOptions options = Options(3, 1);
  options.start_when_busy = false;
  ElasticPool pool(options);
  Gate gate;
  // With no worker yet, the first task still gets one; only the later tasks have to wait for
  // Grow().
  ASSERT_TRUE(pool.Submit([&] { gate.Enter(); }));
  ASSERT_TRUE(gate.AwaitInside(1));
  ASSERT_TRUE(pool.Submit([&] { gate.Enter(); }));
  ASSERT_TRUE(pool.Submit([&] { gate.Enter(); }));
  std::this_thread::sleep_for(50ms);  // room for a wrong second worker to show
  EXPECT_EQ(pool.Workers(), 1u);
  EXPECT_TRUE(pool.Waiting());

  EXPECT_EQ(pool.Grow(), 2u);  // one worker for each waiting task
  ASSERT_TRUE(gate.AwaitInside(3));
  EXPECT_FALSE(pool.Waiting());
  EXPECT_EQ(pool.Grow(), 0u);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return gate.done() == 3; }, 10s, 1ms));
}

TEST(ElasticPoolTest, ExtraWorkersEndAfterTheIdleTime) {
  // With 0 even the last worker ends, so the final Submit() has to start a fresh one; with 1 it
  // can use the kept worker.
  for (size_t keep : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(keep);
    ElasticPool pool(Options(4, keep, 20ms));
    Gate gate;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit([&] { gate.Enter(); }));
    ASSERT_TRUE(gate.AwaitInside(4));
    gate.Open();
    EXPECT_TRUE(Eventually([&] { return pool.Workers() == keep; }, 10s, 5ms));
    std::this_thread::sleep_for(100ms);  // the kept worker does not time out
    EXPECT_EQ(pool.Workers(), keep);

    // The pool still serves after shrinking.
    std::promise<void> ran;
    ASSERT_TRUE(pool.Submit([&] { ran.set_value(); }));
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  }
}

TEST(ElasticPoolTest, StopFinishesQueuedTasksThenRefusesNewOnes) {
  ElasticPool pool(Options(1, 1));
  Gate gate;
  std::vector<int> order;  // written by the single worker only
  std::vector<int> accepted;
  ASSERT_TRUE(pool.Submit([&] { gate.Enter(); }));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(pool.Submit([&order, i] { order.push_back(i); },
                            [&accepted, i] { accepted.push_back(i); }));
  }
  ASSERT_TRUE(gate.AwaitInside(1));
  // Stop() blocks while the gate holds the only worker, so it runs on a thread of its own. The
  // timeout below shows it waiting; after Open() it returns once the three queued tasks have run.
  auto stopped = std::async(std::launch::async, [&] { pool.Stop(); });
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  gate.Open();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(accepted, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(pool.Workers(), 0u);

  bool ran = false;
  // A refused task runs neither of its callbacks. The flag is read after the second Stop(), which
  // also shows that stopping twice is allowed.
  EXPECT_FALSE(pool.Submit([&] { ran = true; }, [&] { ran = true; }));
  pool.Stop();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace k3

#include "base/spare_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_name.h"
#include "testutil/eventually.h"
#include "testutil/thread_names.h"

namespace k3 {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Calls of different kinds, one after another, share one thread, which carries each call's name
// while it runs it and the idle name between calls.
TEST(SpareThreadsTest, CallsOneAfterAnotherShareOneThreadNamedPerCall) {
  SpareThreads pool("k3-spare-test", 1);
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::vector<std::string> names;
  const std::string calls[] = {"k3-statfs", "k3-addr-check", "", "k3-statfs"};
  for (const std::string& call : calls) {
    std::promise<void> done;
    ASSERT_TRUE(pool.Run(
                        [&] {
                          std::lock_guard lock(mu);
                          ids.insert(std::this_thread::get_id());
                          names.push_back(ThisThreadName());
                          done.set_value();
                        },
                        call)
                    .ok());
    done.get_future().wait();
    // The thread counts itself as waiting only after the task returned: wait for that, or the
    // next call would rightly start a second thread.
    ASSERT_TRUE(Eventually([&] { return pool.Waiting() == 1; }, 5s, 1ms));
    EXPECT_EQ(testing::ThreadsNamed("k3-spare-test"), 1u);
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(names,
            (std::vector<std::string>{"k3-statfs", "k3-addr-check", "k3-spare-test", "k3-statfs"}));
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(SpareThreadsTest, ABlockedTaskKeepsOnlyItsOwnThread) {
  SpareThreads pool("k3-spare", 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(pool.Run([released] { released.wait(); }).ok());

  // Work goes on beside the blocked task, on a second thread.
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    std::promise<void> done;
    ASSERT_TRUE(pool.Run([&] {
                      ++ran;
                      done.set_value();
                    })
                    .ok());
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  }
  EXPECT_EQ(ran.load(), 3);
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 2; }, 5s, 1ms));

  // Once the blocked task returns, only max_idle threads stay.
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 1; }, 5s, 1ms));
}

TEST(SpareThreadsTest, ATaskMayOutliveThePool) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
  {
    SpareThreads pool("k3-spare", 1);
    ASSERT_TRUE(pool.Run([released, &finished] {
                      released.wait();
                      finished.set_value();
                    })
                    .ok());
  }
  release.set_value();
  EXPECT_EQ(finished.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace k3

#include "discovery/rpc_event_engine.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrel3.grpc.pb.h"
#include "testutil/eventually.h"
#include "testutil/test_rpc_server.h"

namespace k3::discovery {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
constexpr milliseconds kPatience{30'000};

// Whether a thread of this process has the name `name`.
bool HasThreadNamed(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

// Timers given out of order each run no earlier than their own time, on an engine thread.
TEST(RpcEventEngineTest, TimersRunAtTheirTimeOnEngineThreads) {
  RpcEventEngine engine;
  EXPECT_FALSE(engine.IsWorkerThread());
  std::mutex mu;
  std::vector<milliseconds> early;  // how long before its time a timer ran, when it did
  std::atomic<int> ran{0};
  std::atomic<int> on_engine{0};
  const Clock::time_point start = Clock::now();
  for (int ms : {300, 50, 150, 0}) {
    const Clock::time_point due = start + milliseconds(ms);
    engine.RunAfter(milliseconds(ms), [&, due] {
      if (Clock::now() < due) {
        std::lock_guard lock(mu);
        early.push_back(std::chrono::duration_cast<milliseconds>(due - Clock::now()));
      }
      on_engine += engine.IsWorkerThread() ? 1 : 0;
      ++ran;
    });
  }
  engine.Run([&] {
    on_engine += engine.IsWorkerThread() ? 1 : 0;
    ++ran;
  });
  ASSERT_TRUE(testing::Eventually([&] { return ran.load() == 5; }, kPatience, milliseconds(10)));
  EXPECT_EQ(on_engine.load(), 5);
  std::lock_guard lock(mu);
  EXPECT_TRUE(early.empty());
}

// A cancelled timer never runs and its task is released at once; a timer that ran can no
// longer be cancelled; pending timers are dropped when the engine goes.
TEST(RpcEventEngineTest, CancelReleasesThePendingTask) {
  auto held = std::make_shared<int>(0);
  std::atomic<bool> cancelled_ran{false};
  std::atomic<bool> ran{false};
  {
    RpcEventEngine engine;
    auto far =
        engine.RunAfter(std::chrono::hours(1), [&cancelled_ran, held] { cancelled_ran = true; });
    EXPECT_EQ(held.use_count(), 2);
    EXPECT_TRUE(engine.Cancel(far));
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_FALSE(engine.Cancel(far));

    auto soon = engine.RunAfter(milliseconds(1), [&ran] { ran = true; });
    ASSERT_TRUE(testing::Eventually([&] { return ran.load(); }, kPatience, milliseconds(10)));
    EXPECT_FALSE(engine.Cancel(soon));

    engine.RunAfter(std::chrono::hours(1), [&cancelled_ran, held] { cancelled_ran = true; });
  }
  EXPECT_FALSE(cancelled_ran.load());
  EXPECT_EQ(held.use_count(), 1);
}

// With the engine installed before the library starts, channels work: a call is answered, and
// a call to a closed port ends by its deadline instead of hanging.
TEST(RpcEventEngineTest, ChannelsWorkOnTheInstalledEngine) {
  RpcEventEngine::Install();
  testing::TestRpcServer server;
  auto stub = kestrel3::Transfer::NewStub(
      grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials()));
  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kPatience);
    kestrel3::TransferRequest req;
    kestrel3::TransferResponse resp;
    EXPECT_TRUE(stub->Update(&ctx, req, &resp).ok());
  }
  EXPECT_EQ(server.calls().update.load(), 3);
  EXPECT_TRUE(HasThreadNamed("k3-rpc-timer"));  // the library made its engine from the factory

  auto closed = kestrel3::Transfer::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()),
                          grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + milliseconds(500));
  ctx.set_wait_for_ready(true);
  kestrel3::TransferRequest req;
  kestrel3::TransferResponse resp;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(closed->Update(&ctx, req, &resp).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_LT(Clock::now() - start, kPatience);
}

}  // namespace
}  // namespace k3::discovery

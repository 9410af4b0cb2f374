#include "discovery/grpc_cache.h"

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include "core/exposition.h"
#include "core/self_stats.h"
#include "kestrel3.grpc.pb.h"
#include "log/logger.h"
#include "testutil/manual_clock.h"
#include "testutil/temp_dir.h"
#include "testutil/test_rpc_server.h"

namespace k3::discovery {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using NumMap = std::map<std::string, int64_t>;

// Confined to the test thread.
class FakeClock final : public Clock {
 public:
  time_point Now() override { return now; }
  // Moves the time forward instead of waiting, so code that sleeps on this clock returns at once.
  void SleepFor(milliseconds d) override { now += d; }
  time_point now{std::chrono::seconds(1700000000)};  // 2023-11-14 22:13:20 UTC
};

// Sets the process's time zone for the scope. Thread-compatible: callers must synchronize.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied into a string first, because the setenv below may invalidate the
    // pointer that getenv returned.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // A TZ that was unset must be unset again; setting it to an empty string would be a different
    // state.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Holds no value when TZ was not set at construction.
  std::optional<std::string> old_;
};

NameNodeContent Node(const std::string& ip, uint32_t port) {
  NameNodeContent n;
  n.set_ip(ip);
  n.set_port(port);
  return n;
}

NameNodeContent Node(const testing::TestRpcServer& server) {
  return Node(server.ip(), static_cast<uint32_t>(server.port()));
}

// Drives the connection until it reports TransientFailure; false after 20 s.
bool WaitForTransientFailure(grpc::Channel& channel) {
  // One deadline covers the whole loop, so a channel that keeps changing state does not extend the
  // 20 s.
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(20);
  for (;;) {
    // Passing true asks an idle channel to start connecting. Without it a channel that was never
    // used would stay idle until the deadline.
    grpc_connectivity_state s = channel.GetState(true);
    if (s == GRPC_CHANNEL_TRANSIENT_FAILURE) return true;
    // Returns true on any change away from s, for example from idle to connecting, so the loop has
    // to read the state again.
    if (!channel.WaitForStateChange(s, deadline)) return false;
  }
}

grpc::Status CallUpdate(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = kestrel3::Transfer::NewStub(channel);
  grpc::ClientContext ctx;
  // Bounds the call, so a server that does not answer gives a failed status instead of hanging the
  // test.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  kestrel3::TransferRequest req;
  req.set_sessionid("s-1");
  kestrel3::TransferResponse resp;
  return stub->Update(&ctx, req, &resp);
}

class GrpcCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log::TryInitLogger(logs_.path().string(), "t_", ".log", 1, "DEBUG").ok());
    // A fatal failure in SetUp keeps the test body from running, so no test dials port 0.
    ASSERT_NE(s1_.port(), 0);
    ASSERT_NE(s2_.port(), 0);
  }

  std::string Logs() {
    // Lines still buffered must reach the files before they are read back.
    log::Flush();
    std::string all;
    // Directory order is unspecified, so callers may search the result for a message but should
    // not rely on the order of text from different files.
    for (const auto& e : std::filesystem::directory_iterator(logs_.path())) {
      all += testing::ReadFile(e.path());
    }
    return all;
  }

  // A take that may reuse only connections to `addr`.
  Result<TakenConn> Take(const std::string& addr) { return pool_.GetOneConn(addr, {{addr}, {}}); }

  // A connection that the pool must have created.
  GrpcConn Create(const std::string& addr) {
    auto r = Take(addr);
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok()) return GrpcConn();
    EXPECT_TRUE(r->created) << addr;
    return std::move(r->conn);
  }

  testing::TempDir logs_;
  testing::TestRpcServer s1_;
  testing::TestRpcServer s2_;
  NameContainer names_{SystemRandom()};
  FakeClock clock_;
  // The pool reads this through a lambda, so a test can change it between takes.
  std::string own_ip_ = "192.168.1.10";
  prometheus::Registry registry_;
  std::atomic<int64_t> created_{0};
  // Declared last because it is given the address of created_ and a lambda that captures this:
  // members are built in order and destroyed in reverse, so the pool goes before what it refers
  // to.
  GrpcCache pool_{
      names_,
      CreationMeter{&created_, RegisterCreateGauge(registry_, "transfer", "TransferCreate")},
      clock_, SystemRandom(), [this] { return own_ip_; }};
};

TEST_F(GrpcCacheTest, FirstTakeCreatesAndRegistersAndCloseKeepsTheConnection) {
  ScopedTimeZone utc("UTC0");
  auto r = Take(s1_.address());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->created);
  EXPECT_EQ(r->found_addr, "");
  EXPECT_EQ(r->conn.addr(), s1_.address());
  ASSERT_NE(r->conn.C(), nullptr);
  EXPECT_TRUE(CallUpdate(r->conn.C()).ok());
  EXPECT_EQ(s1_.calls().update.load(), 1);
  // Registered with an empty list: counted, but without times.
  EXPECT_EQ(pool_.GetConnNums(), (NumMap{{s1_.address(), 0}}));
  EXPECT_TRUE(pool_.GetConnInfo().empty());

  auto* channel = r->conn.C().get();
  clock_.now += std::chrono::seconds(60);
  r->conn.Close();
  EXPECT_EQ(r->conn.C(), nullptr);
  EXPECT_EQ(pool_.GetConnNums(), (NumMap{{s1_.address(), 1}}));
  using InfoMap = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(pool_.GetConnInfo(), (InfoMap{{s1_.address(), {"2023-11-14 22:14:20"}}}));

  auto again = Take(s1_.address());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->found_addr, s1_.address());
  EXPECT_EQ(again->conn.C().get(), channel);
  EXPECT_TRUE(CallUpdate(again->conn.C()).ok());
  again->conn.Close();
  // A second give-back of the same (now empty) object only logs.
  again->conn.Close();
  EXPECT_EQ(pool_.GetConnNums(), (NumMap{{s1_.address(), 1}}));
  EXPECT_NE(Logs().find("[grpc][Close] grpcConn close err:connection already closed"),
            std::string::npos);
}

TEST_F(GrpcCacheTest, RetiredConnectionsFinishTheirCallAndLetANewInstanceGetItsShare) {
  // Every maximum age is drawn 20% short (480 s of 600); the instances are drawn in turn.
  class ShortestAgeInTurn final : public Random {
   public:
    int64_t Int(int64_t n) override { return n > 1000 ? 0 : turn_++ % n; }

   private:
    int64_t turn_ = 0;
  } shortest;
  GrpcCache pool(
      names_, CreationMeter{}, clock_, shortest, [this] { return own_ip_; },
      [] { return std::chrono::seconds(600); });
  int created = 0;
  ASSERT_TRUE(names_.SetNameBatch(kTransferNs, {"/t/a"}, {Node(s1_)}));
  // One call the way the transfer sender makes it: choose an instance, take, call, give back.
  auto call = [&] {
    auto chosen = pool.Choose(kTransferNs, {});
    ASSERT_TRUE(chosen.ok()) << chosen.error();
    auto taken = pool.GetOneConn(chosen->first, chosen->second);
    ASSERT_TRUE(taken.ok()) << taken.error();
    created += taken->created;
    EXPECT_TRUE(CallUpdate(taken->conn.C()).ok());
    taken->conn.Close();
  };
  call();
  ASSERT_TRUE(names_.SetNameBatch(kTransferNs, {"/t/a", "/t/b"}, {Node(s1_), Node(s2_)}));
  clock_.now += std::chrono::seconds(479);
  for (int i = 0; i < 10; ++i) call();
  EXPECT_EQ(created, 1);  // still young: the one connection to s1 serves every call
  EXPECT_EQ(s2_.calls().update.load(), 0);

  // Retiring during a call: the call goes through, the connection is not taken back.
  auto taken = pool.GetOneConn(s1_.address(), {{s1_.address()}, {}});
  ASSERT_TRUE(taken.ok());
  clock_.now += std::chrono::seconds(2);
  EXPECT_TRUE(CallUpdate(taken->conn.C()).ok());
  taken->conn.Close();
  EXPECT_EQ(pool.GetConnNums(), (NumMap{{s1_.address(), 0}}));

  // From now on each connection retires after 480 s; new ones go to the instance drawn.
  const int64_t s1_before = s1_.calls().update.load();
  for (int i = 0; i < 200 && (s2_.calls().update == 0 || s1_.calls().update == s1_before); ++i) {
    call();
    clock_.now += std::chrono::seconds(481);
  }
  EXPECT_GT(s2_.calls().update.load(), 0);
  EXPECT_GT(s1_.calls().update.load(), s1_before);
}

TEST_F(GrpcCacheTest, IdleConnectionsAreFifoAndServeOnlyTheAddressesATakeAccepts) {
  GrpcConn a = Create(s1_.address());
  GrpcConn b = Create(s1_.address());
  auto* first = a.C().get();
  auto* second = b.C().get();
  a.Close();
  b.Close();

  // Asked for s2 but accepting s1 too: the oldest idle s1 connection serves.
  auto r = pool_.GetOneConn(s2_.address(), {{s1_.address(), s2_.address()}, {}});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->created);
  EXPECT_EQ(r->found_addr, s1_.address());
  EXPECT_EQ(r->conn.addr(), s1_.address());
  EXPECT_EQ(r->conn.C().get(), first);
  // Nothing was created for s2, so it is not registered.
  EXPECT_EQ(pool_.GetConnNums(), (NumMap{{s1_.address(), 1}}));
  r->conn.Close();  // back at the end of s1's list

  // A take that does not accept s1 (it just failed, say) creates a connection to s2.
  auto other = Take(s2_.address());
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->created);
  EXPECT_EQ(other->conn.addr(), s2_.address());
  EXPECT_EQ(pool_.GetConnNums(), (NumMap{{s1_.address(), 2}, {s2_.address(), 0}}));

  auto next = Take(s1_.address());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->conn.C().get(), second);
}

// A connection to an instance that left the name service never serves a new call: the first
// take that knows the list closes the idle ones and unregisters the address, so one in use is
// closed when given back.
TEST_F(GrpcCacheTest, TakesExpireAddressesTheNameServiceNoLongerLists) {
  GrpcConn idle1 = Create(s1_.address());
  GrpcConn busy1 = Create(s1_.address());
  std::weak_ptr<grpc::Channel> idle1_weak = idle1.C();
  std::weak_ptr<grpc::Channel> busy1_weak = busy1.C();
  idle1.Close();
  ASSERT_TRUE(names_.SetNameBatch(kTransferNs, {"/t/b"}, {Node(s2_)}));

  auto chosen = pool_.Choose(kTransferNs, {});
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  EXPECT_EQ(chosen->first, s2_.address());
  auto r = pool_.GetOneConn(chosen->first, chosen->second);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->created);
  EXPECT_EQ(r->conn.addr(), s2_.address());
  EXPECT_TRUE(idle1_weak.expired());
  EXPECT_EQ(pool_.GetConnNums(), (NumMap{{s2_.address(), 0}}));
  busy1.Close();
  EXPECT_TRUE(busy1_weak.expired());
  EXPECT_EQ(pool_.GetConnNums(), (NumMap{{s2_.address(), 0}}));
  EXPECT_NE(Logs().find("[grpc][GetOneConn] expire transfer nodes that left the name service: [" +
                        s1_.address() + "]"),
            std::string::npos);
}

TEST_F(GrpcCacheTest, FailedConnectionsAreClosedOnTakeAndOnGiveBack) {
  const std::string dead = "127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort());
  GrpcConn idle = Create(dead);
  std::weak_ptr<grpc::Channel> idle_weak = idle.C();
  std::shared_ptr<grpc::Channel> peek = idle.C();
  idle.Close();  // still idle (not yet tried), so it goes back
  ASSERT_EQ(pool_.GetConnNums(), (NumMap{{dead, 1}}));
  ASSERT_TRUE(WaitForTransientFailure(*peek));
  peek.reset();

  // Taken, found unusable, closed; a new one to the requested address replaces it.
  auto r = pool_.GetOneConn(s1_.address(), {{dead, s1_.address()}, {}});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->created);
  EXPECT_EQ(r->found_addr, "");
  EXPECT_EQ(r->conn.addr(), s1_.address());
  EXPECT_TRUE(idle_weak.expired());
  EXPECT_EQ(pool_.GetConnNums(), (NumMap{{dead, 0}, {s1_.address(), 0}}));
  EXPECT_NE(Logs().find("[grpc][GetOneConn] grpcConn from pool is not available, addr:" + dead),
            std::string::npos);

  // A connection that failed while in use is not given back to the list.
  GrpcConn used = Create(dead);
  std::weak_ptr<grpc::Channel> used_weak = used.C();
  EXPECT_FALSE(CallUpdate(used.C()).ok());
  ASSERT_TRUE(WaitForTransientFailure(*used.C()));
  used.Close();
  EXPECT_TRUE(used_weak.expired());
  EXPECT_EQ(pool_.GetConnNums(), (NumMap{{dead, 0}, {s1_.address(), 0}}));
}

TEST_F(GrpcCacheTest, RejectedTargetFailsAndRegistersNothing) {
  auto r = Take("");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(pool_.GetConnNums().empty());
  EXPECT_NE(Logs().find("[grpc][GetOneConn] new grpc connection error:"), std::string::npos);
}

TEST_F(GrpcCacheTest, ExpiryDropsAddressesThatLeftTheNameService) {
  names_.SetNameBatch(kTransferNs, {"n1", "n2"}, {Node(s1_), Node(s2_)});
  GrpcConn idle1 = Create(s1_.address());
  GrpcConn busy1 = Create(s1_.address());
  GrpcConn idle2 = Create(s2_.address());
  std::weak_ptr<grpc::Channel> idle1_weak = idle1.C();
  std::weak_ptr<grpc::Channel> busy1_weak = busy1.C();
  idle1.Close();
  idle2.Close();
  // Only idle connections count, so s1 has 1 although busy1 is also open.
  const NumMap before{{s1_.address(), 1}, {s2_.address(), 1}};

  // Both instances listed: nothing expires. The name service failing: the run is skipped.
  pool_.ClearExpireConnsOnce(kTransferNs);
  EXPECT_EQ(pool_.GetConnNums(), before);
  // A failed lookup must not be read as an empty list of instances, or every address would be
  // dropped.
  pool_.ClearExpireConnsOnce("unknownns");
  EXPECT_EQ(pool_.GetConnNums(), before);
  EXPECT_NE(Logs().find("[ClearExpireConns] get all transfer addrs failed: shortname to zk node "
                        "empty"),
            std::string::npos);

  // s1 leaves; the expiry's first run comes one period after it is added, then every period.
  names_.SetNameBatch(kTransferNs, {"n2"}, {Node(s2_)});
  testing::ManualClock timer_clock;
  TimerThread timer(timer_clock);
  pool_.ClearExpireConns(timer, kTransferNs);
  // The timer thread has to be asleep before the clock moves; otherwise its period could start
  // from the time already advanced.
  ASSERT_TRUE(timer_clock.WaitForSleeper(minutes(30)));
  timer_clock.Advance(minutes(29));
  EXPECT_EQ(pool_.GetConnNums(), before);
  timer_clock.Advance(minutes(1));
  ASSERT_TRUE(timer_clock.WaitForSleeper(minutes(30)));  // ran, and waits one period again
  timer.Stop();
  // The whole entry for s1 is gone, unlike a closed connection, which leaves its address at 0.
  EXPECT_EQ(pool_.GetConnNums(), (NumMap{{s2_.address(), 1}}));
  EXPECT_TRUE(idle1_weak.expired());
  EXPECT_NE(Logs().find("[grpc][ClearExpireConns] expire transfer nodes: [" + s1_.address() + "]"),
            std::string::npos);

  // The connection that was in use is closed when given back; s1 stays unregistered.
  busy1.Close();
  EXPECT_TRUE(busy1_weak.expired());
  EXPECT_EQ(pool_.GetConnNums(), (NumMap{{s2_.address(), 1}}));
}

TEST_F(GrpcCacheTest, HeartbeatTakeFollowsTheRingOverAllInstances) {
  // Channels are created without contacting the instances, and no call is made on them.
  names_.SetNameBatch(kHeartbeatNs, {"h1", "h2", "h3"},
                      {Node("127.0.0.1", 7001), Node("127.0.0.2", 7001), Node("127.0.0.3", 7001)});
  struct Case {
    std::string ip;
    // These owners are fixed results of the default ring, so a change in how it places addresses
    // shows up here as agents moving to another instance.
    std::string owner;
  } cases[] = {
      {"192.168.1.1", "127.0.0.1:7001"},
      {"192.168.1.5", "127.0.0.2:7001"},
      {"192.168.1.3", "127.0.0.3:7001"},
  };
  for (const auto& c : cases) {
    own_ip_ = c.ip;
    auto r = pool_.GetOneHbsConn();
    ASSERT_TRUE(r.ok()) << r.error();
    // Each row has a different owner, so no idle connection to it exists yet, and those given back
    // by earlier rows are not used in its place.
    EXPECT_TRUE(r->created) << c.ip;
    EXPECT_EQ(r->conn.addr(), c.owner) << c.ip;
    r->conn.Close();
  }
}

TEST_F(GrpcCacheTest, HeartbeatTakeUsesTheRingItIsGiven) {
  const std::vector<std::string> addrs = {"127.0.0.1:7001", "127.0.0.2:7001", "127.0.0.3:7001"};
  names_.SetNameBatch(kHeartbeatNs, {"h1", "h2", "h3"},
                      {Node("127.0.0.1", 7001), Node("127.0.0.2", 7001), Node("127.0.0.3", 7001)});
  pool_.SetRing(160, RingHash::kMix64);
  // Reference rings over the same addresses: crc keeps the defaults, while mixed takes the same
  // arguments as SetRing above.
  HashRing crc, mixed(160, RingHash::kMix64);
  for (const auto& a : addrs) {
    crc.Add(a);
    mixed.Add(a);
  }
  int differs = 0;
  for (int i = 1; i <= 20; ++i) {
    own_ip_ = "192.168.1." + std::to_string(i);
    auto r = pool_.GetOneHbsConn();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->conn.addr(), mixed.Get(own_ip_).value()) << own_ip_;
    // Adds 1 when the default ring would have picked another instance. Without at least one such
    // IP, the check above could pass even if SetRing had no effect.
    differs += r->conn.addr() != crc.Get(own_ip_).value();
    r->conn.Close();
  }
  EXPECT_GT(differs, 0);  // the default ring would not have picked the same
}

TEST_F(GrpcCacheTest, HeartbeatTakeWithOneInstanceReusesOnlyItsConnections) {
  names_.SetNameBatch(kHeartbeatNs, {"h1"}, {Node(s1_)});
  // An idle connection to another address is not taken.
  Create(s2_.address()).Close();
  // With a single instance each IP maps to s1, so the first pass opens the connection and the next
  // two must find it idle.
  for (const char* ip : {"192.168.1.10", "10.20.30.40", "127.0.0.9"}) {
    own_ip_ = ip;
    auto r = pool_.GetOneHbsConn();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->conn.addr(), s1_.address()) << ip;
    EXPECT_EQ(r->created, own_ip_ == "192.168.1.10") << ip;
    auto stub = kestrel3::HeartBeater::NewStub(r->conn.C());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    kestrel3::HeartbeatAliveRequest req;
    kestrel3::HeartbeatAliveResponse resp;
    EXPECT_TRUE(stub->HeartbeatAlive(&ctx, req, &resp).ok());
    r->conn.Close();
  }
  // The idle connection to s2 is still there, so none of the three takes used it.
  EXPECT_EQ(pool_.GetConnNums(), (NumMap{{s1_.address(), 1}, {s2_.address(), 1}}));
}

TEST_F(GrpcCacheTest, HeartbeatTakeFailsWithTheNameServiceError) {
  // No batch has been set for the heartbeat name yet, so the lookup fails because the name is
  // unknown.
  auto unknown = pool_.GetOneHbsConn();
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "shortname to zk node empty");

  // The name is now known but has no instances, which gives a different error from the one above.
  names_.SetNameBatch(kHeartbeatNs, {}, {});
  auto empty = pool_.GetOneHbsConn();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "shortname length to zk node empty");
  EXPECT_TRUE(pool_.GetConnNums().empty());
  EXPECT_NE(Logs().find("[grpc][GetOneHbsConn] get service addr failed, error:shortname length "
                        "to zk node empty"),
            std::string::npos);
}

TEST_F(GrpcCacheTest, CountCreatedBumpsCounterAndGauge) {
  EXPECT_EQ(pool_.CountCreated(), 1);
  EXPECT_EQ(pool_.CountCreated(), 2);
  EXPECT_EQ(created_.load(), 2);
  auto families = registry_.Collect();
  ASSERT_EQ(families.size(), 1u);
  ASSERT_EQ(families[0].metric.size(), 1u);
  // The gauge moves together with created_: both start at 0 and two calls bring them to 2.
  EXPECT_EQ(families[0].metric[0].gauge.value, 2);

  // A refused gauge leaves the counter working.
  std::atomic<int64_t> counter{0};
  // A hyphen is not allowed in a Prometheus metric name, so the gauge is refused and only the
  // counter is left to update.
  GrpcCache bare(names_, CreationMeter{&counter, RegisterCreateGauge(registry_, "bad-name", "x")},
                 clock_, SystemRandom(), [] { return std::string(); });
  EXPECT_EQ(bare.CountCreated(), 1);
  EXPECT_EQ(counter.load(), 1);
}

TEST(AgentPoolsTest, CreationGaugesFollowTheSelfStatCounters) {
  NameContainer names(SystemRandom());
  SelfStatCounters counters;
  // The names, counters and registry are declared before the pools built on them, so they are
  // destroyed after them.
  ExpositionList exposition;
  GrpcCache transfer_pool(names, TransferCreationMeter(counters, exposition.Registry()),
                          SystemClock(), SystemRandom(), ConfiguredIp);
  GrpcCache hbs_pool(names, HbsCreationMeter(counters, exposition.Registry()), SystemClock(),
                     SystemRandom(), ConfiguredIp);
  // The returned counts serve as the expected values for both the counters and the gauges, so no
  // fixed number is assumed.
  int64_t transfer = transfer_pool.CountCreated();
  int64_t hbs = hbs_pool.CountCreated();
  EXPECT_EQ(transfer, counters.TransferCreateGrpcConnections.load());
  EXPECT_EQ(hbs, counters.HbsCreateGrpcConnections.load());

  struct Want {
    const char* family;
    const char* label;
    int64_t value;
  } wants[] = {
      {"transfer_connections_create", "TransferCreate", transfer},
      {"heartbeat_connections_create", "HbsCreate", hbs},
  };
  auto families = exposition.Registry().Collect();
  for (const auto& w : wants) {
    // Points into families, which must stay alive and unchanged while it is used. Searching by
    // name avoids relying on the order of the collected families.
    const prometheus::MetricFamily* found = nullptr;
    for (const auto& f : families) {
      if (f.name == w.family) found = &f;
    }
    ASSERT_NE(found, nullptr) << w.family;
    EXPECT_EQ(found->help, "connections create nums");
    EXPECT_EQ(found->type, prometheus::MetricType::Gauge);
    ASSERT_EQ(found->metric.size(), 1u) << w.family;
    ASSERT_EQ(found->metric[0].label.size(), 1u);
    EXPECT_EQ(found->metric[0].label[0].name, "connections");
    EXPECT_EQ(found->metric[0].label[0].value, w.label);
    // Prometheus gauges hold doubles, so the integer count is converted before comparing.
    EXPECT_EQ(found->metric[0].gauge.value, static_cast<double>(w.value)) << w.family;
  }
}

}  // namespace
}  // namespace k3::discovery

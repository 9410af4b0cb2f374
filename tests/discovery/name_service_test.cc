#include "discovery/name_service.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/logger.h"
#include "name_node.pb.h"
#include "testutil/manual_clock.h"
#include "testutil/temp_dir.h"
#include "testutil/thread_names.h"
#include "testutil/zk_server.h"

namespace k3::discovery {
namespace {

using namespace std::chrono_literals;
using k3::testing::EncodeNameNode;
using k3::testing::FastClock;
using k3::testing::ManualClock;
using k3::testing::ThreadsNamed;
using k3::testing::UnusedLoopbackPort;
using k3::testing::ZkServer;
using k3::testing::ZkTestClient;

// The error text of a failed call; "(no error)" when it succeeded.
template <typename R>
std::string ErrorOf(const R& r) {
  return r.ok() ? "(no error)" : r.error();
}

bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Confined to the test thread (zk_ is also read by the refresh task, under zk_mu_). One
// server for the whole suite.
class NameServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ZkServer;
    start_ = server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(log::TryInitLogger(logs_.path().string(), "t_", ".log", 1, "DEBUG").ok());
    ASSERT_TRUE(start_.ok()) << start_.error();
    if (!server_->running()) {  // a test that stopped it failed half-way
      auto st = server_->Start();
      ASSERT_TRUE(st.ok()) << st.error();
    }
    auto client = ZkTestClient::Connect(server_->ConnStr());
    ASSERT_TRUE(client.ok()) << client.error();
    client_ = std::move(*client);
    SetZk(server_->ConnStr());
  }
  void TearDown() override { service_.Stop(); }

  // One whole refresh round: the timer waits the refresh pause, runs the round (which may take
  // a while against a dead server) and waits the pause again.
  bool RunOneRound() {
    constexpr auto kPause = NameService::kRefreshInterval;
    if (!refresh_clock_.WaitForSleeper(kPause)) return false;
    refresh_clock_.Advance(kPause);
    for (int i = 0; i < 6; ++i) {
      if (refresh_clock_.WaitForSleeper(kPause)) return true;
    }
    return false;
  }

  // Everything logged so far.
  std::string LogText() {
    log::Flush();
    std::string out;
    for (const auto& f : std::filesystem::directory_iterator(logs_.path())) {
      out += k3::testing::ReadFile(f.path());
    }
    return out;
  }
  bool Logged(const std::string& text) { return LogText().find(text) != std::string::npos; }

  void SetZk(std::string zk) {
    std::lock_guard lock(zk_mu_);
    zk_ = std::move(zk);
  }
  std::string Zk() {
    std::lock_guard lock(zk_mu_);
    return zk_;
  }
  // The instances of `short_name` as "ip:port", in list order; empty on an error.
  std::vector<std::string> Listed(const std::string& short_name) {
    std::vector<std::string> out;
    auto batch = names_.GetNameBatch(short_name);
    if (!batch.ok()) return out;
    for (const auto& c : *batch) out.push_back(c.ip() + ":" + std::to_string(c.port()));
    return out;
  }
  std::vector<std::string> ListedSorted(const std::string& short_name) {
    auto out = Listed(short_name);
    std::sort(out.begin(), out.end());
    return out;
  }
  void AddInstance(const std::string& path, const std::string& ip, uint32_t port) {
    auto st = client_->Create(path, EncodeNameNode(ip, port));
    ASSERT_TRUE(st.ok()) << st.error();
  }

  static inline ZkServer* server_ = nullptr;
  static inline Status start_;
  k3::testing::TempDir logs_;
  std::unique_ptr<ZkTestClient> client_;
  std::mutex zk_mu_;
  std::string zk_;  // guarded by zk_mu_
  FastClock pool_clock_{3};  // a connection may take up to three seconds
  ZkConnPool pool_{pool_clock_, SystemRandom()};
  NameContainer names_{SystemRandom()};
  ManualClock refresh_clock_;
  TimerThread timer_{refresh_clock_};
  k3::testing::FakeRandom random_;  // every retry pause is the shortest it may be
  NameService service_{names_, pool_, timer_, random_, [this] { return Zk(); }, SystemClock()};
};

TEST_F(NameServiceTest, UnusableChildrenAreSkippedAndTheRestKeepZooKeepersOrder) {
  const std::string path = "/ns/mixed";
  AddInstance(path + "/a", "127.0.0.1", 8001);
  ASSERT_TRUE(client_->Create(path + "/b", "\xff\xff\xff not a record").ok());
  nameservice::NameNodeContent no_port;
  no_port.set_ip("127.0.0.3");
  ASSERT_TRUE(client_->Create(path + "/c", no_port.SerializePartialAsString()).ok());
  AddInstance(path + "/d", "127.0.0.4", 8004);
  AddInstance(path + "/e", "", 0);  // decodes, but names nothing to connect to
  AddInstance(path + "/f", "127.0.0.6", 70000);

  ASSERT_TRUE(service_.FetchZkName(Zk(), "svc", path).ok());

  // The server's own order, less the four children that are not usable.
  auto conn = pool_.GetZkInstance(Zk());
  ASSERT_TRUE(conn.ok());
  auto children = (*conn)->ListChildren(path);
  ASSERT_TRUE(children.ok());
  std::vector<std::string> full_names, listed;
  for (const auto& child : *children) {
    if (child == "a") listed.push_back("127.0.0.1:8001");
    if (child == "d") listed.push_back("127.0.0.4:8004");
    if (child == "a" || child == "d") full_names.push_back(path + "/" + child);
  }
  EXPECT_EQ(Listed("svc"), listed);
  EXPECT_EQ(names_.Snapshot()["svc"], full_names);

  // The lookup without watch reads the same.
  ASSERT_TRUE(service_.FetchZkListName(Zk(), "svc2", path).ok());
  EXPECT_EQ(Listed("svc2"), listed);
  EXPECT_TRUE(Logged("parse name node content error: /ns/mixed/b, proto: cannot parse"));
  EXPECT_TRUE(Logged("[name_container][FetchZkName] parse name node content error, "
                     "fullNode=/ns/mixed/c, err=proto: required field not set: port"));
  EXPECT_TRUE(Logged("parse name node content error: /ns/mixed/e, instance record: empty ip"));
  EXPECT_TRUE(Logged("[name_container][FetchZkName] parse name node content error, "
                     "fullNode=/ns/mixed/f, err=instance record: port 70000 outside 1-65535"));
}

// A child whose data cannot be read this time keeps the address read before: a passing fault
// never shrinks the list. A child never read before, or one that is gone, is not listed.
TEST_F(NameServiceTest, AnUnreadableChildKeepsItsLastKnownAddress) {
  const std::string path = "/ns/unreadable";
  AddInstance(path + "/a", "127.0.0.1", 8001);
  AddInstance(path + "/b", "127.0.0.2", 8002);
  ASSERT_TRUE(service_.FetchZkListName(Zk(), "svc", path).ok());
  ASSERT_EQ(ListedSorted("svc"), (std::vector<std::string>{"127.0.0.1:8001", "127.0.0.2:8002"}));

  ASSERT_TRUE(client_->DenyRead(path + "/a").ok());
  AddInstance(path + "/c", "127.0.0.3", 8003);
  ASSERT_TRUE(client_->DenyRead(path + "/c").ok());  // new and unreadable: not listed
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "with watch" : "without watch");
    ASSERT_TRUE((watched ? service_.FetchZkName(Zk(), "svc", path)
                         : service_.FetchZkListName(Zk(), "svc", path))
                    .ok());
    EXPECT_EQ(ListedSorted("svc"),
              (std::vector<std::string>{"127.0.0.1:8001", "127.0.0.2:8002"}));
  }
  EXPECT_TRUE(Logged("[name_container] /ns/unreadable/a kept at its last known address "
                     "127.0.0.1:8001: its data could not be read"));
  EXPECT_FALSE(Logged("/ns/unreadable/c kept"));

  // Gone for good: dropped.
  ASSERT_TRUE(client_->Delete(path + "/a").ok());
  ASSERT_TRUE(service_.FetchZkListName(Zk(), "svc", path).ok());
  EXPECT_EQ(ListedSorted("svc"), (std::vector<std::string>{"127.0.0.2:8002"}));
  EXPECT_EQ(names_.ContentCount(), 1u);  // nothing of a is kept
}

TEST_F(NameServiceTest, WatchChainFollowsEveryChangeOnTheTimerThread) {
  const std::string path = "/ns/watched";
  AddInstance(path + "/a", "127.0.0.1", 8001);
  AddInstance(path + "/b", "127.0.0.2", 8002);
  ASSERT_TRUE(service_.FetchZkName(Zk(), "svc", path).ok());
  EXPECT_EQ(ListedSorted("svc"), (std::vector<std::string>{"127.0.0.1:8001", "127.0.0.2:8002"}));

  ASSERT_TRUE(client_->Delete(path + "/a").ok());
  EXPECT_TRUE(Eventually([&] { return Listed("svc") == std::vector<std::string>{"127.0.0.2:8002"}; }));
  const size_t threads = ThreadCount();  // the chain and the logger have all they need by now
  AddInstance(path + "/c", "127.0.0.3", 8003);
  EXPECT_TRUE(Eventually([&] {
    return ListedSorted("svc") == std::vector<std::string>{"127.0.0.2:8002", "127.0.0.3:8003"};
  }));
  ASSERT_TRUE(client_->Delete(path + "/b").ok());
  ASSERT_TRUE(client_->Delete(path + "/c").ok());
  EXPECT_TRUE(Eventually([&] {
    return ErrorOf(names_.GetName("svc")) == "shortname length to zk node empty";
  }));
  AddInstance(path + "/d", "127.0.0.4", 8004);
  EXPECT_TRUE(Eventually([&] { return Listed("svc") == std::vector<std::string>{"127.0.0.4:8004"}; }));

  EXPECT_EQ(ThreadCount(), threads);  // the events ran as jobs on the timer; no thread per event
  EXPECT_EQ(ThreadsNamed("k3-names-watch"), 0u);
  EXPECT_TRUE(Logged("cat watcher {Type:EventNodeChildrenChanged State:HasSession "
                     "Path:/ns/watched}"));
}

// A watch event's lookup waits out its pause; the events of the wait (a node that flaps every
// 100 ms) add nothing, and the one lookup reads only the children not listed yet.
TEST_F(NameServiceTest, EventsDuringTheWatchPauseMakeOneLookupThatReadsOnlyNewChildren) {
  const std::string path = "/ns/coalesce";
  AddInstance(path + "/a", "127.0.0.1", 8001);
  AddInstance(path + "/b", "127.0.0.2", 8002);
  k3::testing::FakeRandom most(/*max=*/true);  // every watch pause is the whole 5 s
  NameService spread{names_, pool_, timer_, most, [this] { return Zk(); }, SystemClock(),
                     NameSpread{5000ms, 0}};
  ASSERT_TRUE(spread.FetchZkName(Zk(), "svc", path).ok());
  // Reading b again would fail (and log it): a known child must not be read by a watch lookup.
  ASSERT_TRUE(client_->DenyRead(path + "/b").ok());

  AddInstance(path + "/c", "127.0.0.3", 8003);
  ASSERT_TRUE(refresh_clock_.WaitForSleeper(5000ms));  // the lookup waits on the timer
  for (int i = 0; i < 10; ++i) {
    AddInstance(path + "/flap", "127.0.0.9", 8009);
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(client_->Delete(path + "/flap").ok());
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(client_->Delete(path + "/a").ok());
  EXPECT_EQ(ListedSorted("svc"), (std::vector<std::string>{"127.0.0.1:8001", "127.0.0.2:8002"}));

  refresh_clock_.Advance(5000ms);
  EXPECT_TRUE(Eventually([&] {
    return ListedSorted("svc") == std::vector<std::string>{"127.0.0.2:8002", "127.0.0.3:8003"};
  }));
  std::string logs = LogText();
  size_t lookups = 0;
  for (size_t at = logs.find("cat watcher"); at != std::string::npos;
       at = logs.find("cat watcher", at + 1)) {
    ++lookups;
  }
  EXPECT_EQ(lookups, 1u) << logs;
  EXPECT_FALSE(Logged("/ns/coalesce/b")) << logs;
}

// Ten thousand instances under one name: one lookup lists them all, and a watch lookup after
// one more joins reads that one only (the others keep their addresses unread).
TEST_F(NameServiceTest, TenThousandChildrenAreListedByOneLookup) {
  const std::string path = "/ns/many";
  ASSERT_TRUE(client_->CreateChildren(path, 10'000, EncodeNameNode("127.0.0.1", 9000)).ok());
  ASSERT_TRUE(service_.FetchZkName(Zk(), "svc", path).ok());
  ASSERT_EQ(names_.Snapshot()["svc"].size(), 10'000u);

  ASSERT_TRUE(client_->DenyRead(path + "/n0").ok());  // read again, it would be logged
  AddInstance(path + "/extra", "127.0.0.2", 9001);
  EXPECT_TRUE(Eventually([&] { return names_.Snapshot()["svc"].size() == 10'001u; }, 60s));
  EXPECT_FALSE(Logged("/ns/many/n0"));
}

TEST(NameServiceSpreadTest, PausesStayWithinTheirBoundsAroundTheSameMean) {
  k3::testing::FakeRandom least, most(/*max=*/true);
  const NameSpread none{}, spread{5000ms, 0.2};
  struct Case {
    const NameSpread& spread;
    bool first;
    std::chrono::milliseconds shortest, longest;
  };
  const Case cases[] = {
      {none, true, 300s, 300s},      // no spread: as always
      {none, false, 300s, 300s},
      {spread, true, 1ms, 300s},     // the first round anywhere in the first interval
      {spread, false, 240s, 360s},   // later ones within +-20%
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NameService::RefreshPause(c.spread, c.first, least), c.shortest);
    EXPECT_EQ(NameService::RefreshPause(c.spread, c.first, most), c.longest);
  }
  EXPECT_EQ(NameService::WatchPause(none, most), 0ms);
  EXPECT_EQ(NameService::WatchPause(spread, least), 0ms);
  EXPECT_EQ(NameService::WatchPause(spread, most), 5000ms);
}

TEST_F(NameServiceTest, AFailedWatchLookupIsRetriedWithGrowingPausesUntilAWatchIsSet) {
  EXPECT_EQ(NameService::RetryPause(1, random_), 500ms);  // FakeRandom draws the least
  EXPECT_EQ(NameService::RetryPause(3, random_), 2000ms);
  EXPECT_EQ(NameService::RetryPause(50, random_), 30000ms);  // half of the last pause
  k3::testing::FakeRandom most(/*max=*/true);
  EXPECT_EQ(NameService::RetryPause(1, most), 1000ms);
  EXPECT_EQ(NameService::RetryPause(50, most), NameService::kLastRetry);

  const std::string path = "/ns/gone";
  AddInstance(path + "/a", "127.0.0.1", 8001);
  ASSERT_TRUE(service_.FetchZkName(Zk(), "svc", path).ok());
  ASSERT_TRUE(client_->Delete(path + "/a").ok());
  ASSERT_TRUE(Eventually([&] {
    return ErrorOf(names_.GetName("svc")) == "shortname length to zk node empty";
  }));
  // The node itself goes: the event is logged, then the lookup it starts fails and sets no
  // watch, so it is tried again after a pause, and again after a longer one.
  ASSERT_TRUE(client_->Delete(path).ok());
  const std::string deleted = "cat watcher {Type:EventNodeDeleted State:HasSession Path:/ns/gone}";
  const std::string failed = "get children /ns/gone instance error: zk: no node";
  const std::string again =
      "[nameservice] watched lookup of svc failed 1 times in a row, trying again in 500 ms";
  ASSERT_TRUE(Eventually([&] { return Logged(again); }));
  const std::string log = LogText();
  ASSERT_NE(log.find(deleted), std::string::npos);
  EXPECT_LT(log.find(deleted), log.find(failed));
  ASSERT_TRUE(refresh_clock_.WaitForSleeper(500ms));
  refresh_clock_.Advance(500ms);
  ASSERT_TRUE(Eventually([&] {
    return Logged("watched lookup of svc failed 2 times in a row, trying again in 1000 ms");
  }));

  // The node is back: the next retry sets a watch, and the chain follows changes as before.
  AddInstance(path + "/b", "127.0.0.2", 8002);
  ASSERT_TRUE(refresh_clock_.WaitForSleeper(1000ms));
  refresh_clock_.Advance(1000ms);
  ASSERT_TRUE(Eventually([&] { return Listed("svc") == std::vector<std::string>{"127.0.0.2:8002"}; }));
  AddInstance(path + "/c", "127.0.0.3", 8003);
  EXPECT_TRUE(Eventually([&] {
    return ListedSorted("svc") == std::vector<std::string>{"127.0.0.2:8002", "127.0.0.3:8003"};
  }));
  const std::string all = LogText();
  size_t failures = 0;
  for (size_t at = all.find(failed); at != std::string::npos; at = all.find(failed, at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 2u) << "a retry after the watch was set again";
  EXPECT_EQ(all.find("failed 3 times in a row"), std::string::npos);
}

// Returns once `timer` has run every job that was due before the call.
bool DrainTimer(TimerThread& timer) {
  std::promise<void> ran;
  timer.Add(std::chrono::milliseconds::zero(), [&ran]() -> TimerThread::Pause {
    ran.set_value();
    return std::nullopt;
  });
  return ran.get_future().wait_for(10s) == std::future_status::ready;
}

// After its session expired, the chain's lookup waits for the new session as a job due on the
// timer, which meanwhile runs its other jobs; then it lists the name and watches it again on
// the new session.
TEST_F(NameServiceTest, AfterTheSessionExpiredTheChainWaitsForTheNewOneOnTheTimer) {
  const std::string path = "/ns/expiry";
  AddInstance(path + "/a", "127.0.0.1", 8001);
  k3::testing::FakeRandom most(/*max=*/true);
  k3::testing::SteppedFastClock pool_clock;
  ZkConnPool pool(pool_clock, most, 20s, 7000ms);
  NameService service{names_, pool, timer_, random_, [this] { return Zk(); }, SystemClock()};
  ASSERT_TRUE(service.FetchZkName(Zk(), "svc", path).ok());
  auto conn = pool.GetZkInstance(Zk());
  ASSERT_TRUE(conn.ok()) << conn.error();
  const ZkConn::SessionKey key = (*conn)->Key();
  ASSERT_TRUE(k3::testing::ExpireZkSession(Zk(), key.id, key.password).ok());

  ASSERT_TRUE(Eventually([&] {
    return Logged("[nameservice] watched lookup of svc waits 7000 ms for a new zk session");
  }));
  ASSERT_TRUE(refresh_clock_.WaitForSleeper(7000ms));
  ASSERT_TRUE(DrainTimer(timer_)) << "the wait holds the timer's other jobs back";
  AddInstance(path + "/b", "127.0.0.2", 8002);
  EXPECT_EQ(Listed("svc"), std::vector<std::string>{"127.0.0.1:8001"});

  pool_clock.Advance(7000ms);
  refresh_clock_.Advance(7000ms);
  ASSERT_TRUE(Eventually([&] {
    return ListedSorted("svc") == std::vector<std::string>{"127.0.0.1:8001", "127.0.0.2:8002"};
  }));
  auto fresh = pool.GetZkInstance(Zk());
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_NE((*fresh)->SessionId(), key.id);
  AddInstance(path + "/c", "127.0.0.3", 8003);
  EXPECT_TRUE(Eventually([&] { return ListedSorted("svc").size() == 3; }));
  EXPECT_FALSE(Logged("watched lookup of svc failed"));
}

TEST_F(NameServiceTest, AfterStopNoWatchEventReachesTheService) {
  AddInstance("/ns/stopped/a", "127.0.0.1", 8001);
  AddInstance("/ns/stopped/b", "127.0.0.2", 8002);
  AddInstance("/ns/sentinel/a", "127.0.0.9", 8009);
  auto conn = pool_.GetZkInstance(Zk());
  ASSERT_TRUE(conn.ok()) << conn.error();
  // Events of one session arrive in order: once a later change under the sentinel node has been
  // seen on the service's connection, the service's watch has had its event too.
  auto sentinel_seen = [&](const std::string& child) {
    auto watched = (*conn)->ListChildrenW("/ns/sentinel");
    if (!watched.ok()) return false;
    if (!client_->Delete("/ns/sentinel/" + child).ok()) return false;
    if (watched->event.wait_for(10s) != std::future_status::ready) return false;
    return client_->Create("/ns/sentinel/" + child, EncodeNameNode("127.0.0.9", 8009)).ok();
  };

  // A job that is due, held up behind another job, when the service stops: it never runs.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  timer_.Add(std::chrono::milliseconds::zero(), [&]() -> TimerThread::Pause {
    entered.set_value();
    released.wait();
    return std::nullopt;
  });
  entered.get_future().wait();
  auto service = std::make_unique<NameService>(
      names_, pool_, timer_, random_, [this] { return Zk(); }, SystemClock());
  ASSERT_TRUE(service->FetchZkName(Zk(), "stopped", "/ns/stopped").ok());
  ASSERT_TRUE(client_->Delete("/ns/stopped/a").ok());
  ASSERT_TRUE(sentinel_seen("a"));
  service.reset();
  release.set_value();
  ASSERT_TRUE(DrainTimer(timer_));
  EXPECT_EQ(ListedSorted("stopped"), (std::vector<std::string>{"127.0.0.1:8001", "127.0.0.2:8002"}));

  // A watch that fires after the service is gone.
  service = std::make_unique<NameService>(
      names_, pool_, timer_, random_, [this] { return Zk(); }, SystemClock());
  ASSERT_TRUE(service->FetchZkName(Zk(), "stopped", "/ns/stopped").ok());
  EXPECT_EQ(Listed("stopped"), std::vector<std::string>{"127.0.0.2:8002"});
  service.reset();
  ASSERT_TRUE(client_->Delete("/ns/stopped/b").ok());
  ASSERT_TRUE(sentinel_seen("a"));
  ASSERT_TRUE(DrainTimer(timer_));

  EXPECT_FALSE(Logged("Path:/ns/stopped}"));
  EXPECT_EQ(Listed("stopped"), std::vector<std::string>{"127.0.0.2:8002"});
}

TEST_F(NameServiceTest, FailedLookupsLeaveTheCacheAsItWas) {
  EXPECT_EQ(ErrorOf(names_.GetName("nosuch")), "shortname to zk node empty");
  EXPECT_EQ(ErrorOf(names_.GetNameBatch("nosuch")), "shortname to zk node empty");

  // A service node without a usable child registers the name with an empty list.
  ASSERT_TRUE(client_->Create("/ns/unusable/x", "garbage").ok());
  ASSERT_TRUE(service_.FetchZkName(Zk(), "unusable", "/ns/unusable").ok());
  EXPECT_EQ(ErrorOf(names_.GetName("unusable")), "shortname length to zk node empty");
  EXPECT_EQ(ErrorOf(names_.GetNameBatch("unusable")), "shortname length to zk node empty");

  // A missing service node fails the lookup and registers nothing.
  auto st = service_.FetchZkName(Zk(), "missing", "/ns/absent");
  EXPECT_EQ(ErrorOf(st), "zk: no node");
  EXPECT_EQ(ErrorOf(names_.GetName("missing")), "shortname to zk node empty");

  // A name that was found keeps its list when its node can no longer be listed.
  AddInstance("/ns/kept/a", "127.0.0.1", 8001);
  ASSERT_TRUE(service_.FetchZkListName(Zk(), "kept", "/ns/kept").ok());
  EXPECT_EQ(ErrorOf(service_.FetchZkListName(Zk(), "kept", "/ns/absent")), "zk: no node");
  EXPECT_EQ(ErrorOf(service_.FetchZkListName(Zk(), "kept", "")), "Invalid Path");
  EXPECT_EQ(ErrorOf(service_.FetchZkListName("", "kept", "/ns/kept")),
            "connection string is empty");
  EXPECT_EQ(Listed("kept"), std::vector<std::string>{"127.0.0.1:8001"});
  auto one = names_.GetName("kept");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->ip, "127.0.0.1");
  EXPECT_EQ(one->port, 8001);
}

TEST_F(NameServiceTest, GrayIsRegisteredOnlyWhenConfigured) {
  config::AgentConfig cfg;
  cfg.heartbeat.ns = "/ns/init/hbs";
  cfg.SetTransferNs("/ns/init/transfer");
  NameTable table = BuildNameTable(cfg);
  EXPECT_EQ(table, (NameTable{{"heartbeatns", "/ns/init/hbs"},
                              {"transferns", "/ns/init/transfer"}}));
  cfg.transfer.gray = "/ns/init/gray";
  EXPECT_EQ(BuildNameTable(cfg).back(), (NameEntry{"transfergray", "/ns/init/gray"}));

  AddInstance("/ns/init/hbs/a", "127.0.0.1", 6001);
  AddInstance("/ns/init/transfer/a", "127.0.0.1", 7001);
  AddInstance("/ns/init/gray/a", "127.0.0.1", 9001);
  service_.InitNameService(table);  // from the configuration without gray
  EXPECT_EQ(Listed("heartbeatns"), std::vector<std::string>{"127.0.0.1:6001"});
  EXPECT_EQ(Listed("transferns"), std::vector<std::string>{"127.0.0.1:7001"});
  EXPECT_EQ(ErrorOf(names_.GetName("transfergray")), "shortname to zk node empty");
  ASSERT_TRUE(RunOneRound());
  EXPECT_EQ(ErrorOf(names_.GetName("transfergray")), "shortname to zk node empty");
}

// Both the retries of the failed first lookup and the refresh ask for the connection string
// in use when they run.
TEST_F(NameServiceTest, UnreachableAtStartThenRetriesAndTheRefreshUseTheNewConnectionString) {
  AddInstance("/ns/late/a", "127.0.0.1", 8001);
  const std::string dead = "127.0.0.1:" + std::to_string(UnusedLoopbackPort());
  const std::string timeout = "connect zk server[\"[" + dead + "]\"] timeout 10s";
  SetZk(dead);

  service_.InitNameService({{"svc", "/ns/late"}});
  EXPECT_EQ(pool_clock_.sleeps(), 9);  // gave up at the tenth Connecting event
  EXPECT_EQ(ErrorOf(names_.GetName("svc")), "shortname to zk node empty");
  EXPECT_TRUE(Logged("[update_names]fetch node name error: " + timeout));
  EXPECT_TRUE(Logged(
      "[nameservice] watched lookup of svc failed 1 times in a row, trying again in 500 ms"));

  // The first retry fails the same way; then the retry and the refresh fall due together.
  ASSERT_TRUE(refresh_clock_.WaitForSleeper(500ms));
  refresh_clock_.Advance(500ms);
  ASSERT_TRUE(refresh_clock_.WaitForSleeper(1000ms));
  EXPECT_EQ(pool_clock_.sleeps(), 18);
  refresh_clock_.Advance(NameService::kRefreshInterval);
  ASSERT_TRUE(refresh_clock_.WaitForSleeper(2000ms));
  EXPECT_EQ(pool_clock_.sleeps(), 36);
  EXPECT_EQ(ErrorOf(names_.GetName("svc")), "shortname to zk node empty");
  EXPECT_TRUE(Logged("[name_container][FetchZkName] get zk instance error, connStr=" + dead));
  EXPECT_TRUE(Logged("[nameservice][updateNames]fetch node name error: " + timeout +
                     ", zk server: " + dead + ", short name: svc"));

  SetZk(server_->ConnStr());  // changed at run time: taken by the next retry
  refresh_clock_.Advance(2000ms);
  EXPECT_TRUE(Eventually([&] { return Listed("svc") == std::vector<std::string>{"127.0.0.1:8001"}; }));
  EXPECT_FALSE(Logged("failed 4 times in a row"));
}

TEST_F(NameServiceTest, RecoversAfterZooKeeperRestarts) {
  const std::string path = "/ns/restart";
  AddInstance(path + "/a", "127.0.0.1", 8001);
  AddInstance(path + "/b", "127.0.0.2", 8002);
  service_.InitNameService({{"svc", path}});
  ASSERT_EQ(ListedSorted("svc"), (std::vector<std::string>{"127.0.0.1:8001", "127.0.0.2:8002"}));

  client_.reset();
  server_->Stop();
  auto down = service_.FetchZkListName(Zk(), "svc", path);
  ASSERT_FALSE(down.ok());
  const std::string timeout = "connect zk server[\"[" + Zk() + "]\"] timeout 10s";
  EXPECT_TRUE(down.error() == timeout || down.error().rfind("zk: ", 0) == 0) << down.error();
  ASSERT_TRUE(RunOneRound());  // a refresh round while it is down fails too
  EXPECT_EQ(ListedSorted("svc"), (std::vector<std::string>{"127.0.0.1:8001", "127.0.0.2:8002"}))
      << "the last list stays while ZooKeeper is away";

  auto restarted_at = std::chrono::steady_clock::now();
  auto st = server_->Start();
  ASSERT_TRUE(st.ok()) << st.error();
  auto up_at = std::chrono::steady_clock::now();
  std::vector<std::string> failures;
  ASSERT_TRUE(Eventually([&] {
    auto st = service_.FetchZkListName(Zk(), "svc", path);
    if (!st.ok()) failures.push_back(st.error());
    return st.ok();
  }, 60s));
  auto lookup_at = std::chrono::steady_clock::now();

  auto client = ZkTestClient::Connect(server_->ConnStr());
  ASSERT_TRUE(client.ok()) << client.error();
  client_ = std::move(*client);
  ASSERT_TRUE(client_->Delete(path + "/a").ok());
  ASSERT_TRUE(RunOneRound());
  EXPECT_EQ(Listed("svc"), std::vector<std::string>{"127.0.0.2:8002"});
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << "[ recovery ] server start " << ms(up_at - restarted_at)
            << " ms, first good lookup " << ms(lookup_at - up_at) << " ms after it, failures:";
  for (const auto& f : failures) std::cout << " [" << f << "]";
  std::cout << "\n";
}

}  // namespace
}  // namespace k3::discovery

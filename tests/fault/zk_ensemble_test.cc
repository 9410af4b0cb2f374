// The name service against a three-node ZooKeeper ensemble on loopback, given the three-server
// connection string: the leader is killed, a follower is killed and started again, and the whole
// ensemble is stopped for longer than the session time-out and started again. Throughout, a
// fresh lookup runs every 100 ms (the figure is the longest stretch without a successful one)
// and samples keep flowing to the sink found through it; after the restart the names and the
// child watch must work again without restarting anything, within one refresh period.
//
// An ensemble that comes back restores its sessions with a fresh time-out, so a client that
// reconnects at once keeps its session. To make the session expire, the agent's side reaches the
// servers through relays that stay cut for longer than the session time-out after the restart.

#include "testutil/zk_ensemble.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "fault/delivery_rig.h"
#include "log/logger.h"
#include "testutil/eventually.h"
#include "testutil/fault_figure.h"
#include "testutil/sink_process.h"
#include "testutil/tcp_relay.h"
#include "testutil/temp_dir.h"

namespace k3::fault {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Real time standing for the 300 s refresh period: room for a reconnection after the restart
// on a busy machine.
constexpr auto kRefreshEvery = 30s;
// Longest real time without a successful lookup that still counts as failing over; far above
// the few seconds an election and a reconnection take.
constexpr auto kFailOver = 30s;

// Thread-safe: guarded by mu_. Fresh lookups through the name service, one every 100 ms, and
// the end times of the successful ones.
class LookupProbe {
 public:
  LookupProbe(DeliveryRig& rig, std::string conn_str)
      : thread_([this, &rig, conn_str] {
          while (!stop_) {
            const bool ok = rig.name_service()
                                .FetchZkListName(conn_str, discovery::kTransferNs, kTransferPath)
                                .ok();
            if (ok) {
              std::lock_guard lock(mu_);
              successes_.push_back(Steady::now());
            }
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~LookupProbe() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The longest time between two successful lookups ending after `from` (the first counted from
  // `from`), in seconds; also counts an ongoing stretch up to now.
  double LongestGapSince(Steady::time_point from) {
    std::lock_guard lock(mu_);
    Steady::time_point last = from;
    Steady::duration longest{0};
    for (auto t : successes_) {
      if (t < from) continue;
      longest = std::max(longest, t - last);
      last = t;
    }
    longest = std::max(longest, Steady::now() - last);
    return std::chrono::duration<double>(longest).count();
  }
  // Seconds from `from` to the first successful lookup after it; -1 when none.
  double FirstSuccessAfter(Steady::time_point from) {
    std::lock_guard lock(mu_);
    for (auto t : successes_) {
      if (t >= from) return std::chrono::duration<double>(t - from).count();
    }
    return -1;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Steady::time_point> successes_;  // guarded by mu_
  std::thread thread_;
};

size_t Listed(DeliveryRig& rig) {
  auto all = rig.names().GetNameBatch(discovery::kTransferNs);
  return all ? all->size() : 0;
}

// Seconds until the name cache lists `n` instances; -1 after `limit`.
double SecondsUntilListed(DeliveryRig& rig, size_t n, std::chrono::milliseconds limit) {
  const auto from = Steady::now();
  if (!testing::Eventually([&] { return Listed(rig) == n; }, limit, 20ms)) return -1;
  return std::chrono::duration<double>(Steady::now() - from).count();
}

TEST(ZkEnsembleTest, LeaderKillFollowerRestartAndSessionLossKeepNamesAndWatches) {
  testing::FaultFigure figure(
      "ZooKeeper ensemble of 3: leader killed, follower restarted, all down 8 s + session expiry",
      "seconds without resolution; watches after restart; samples lost");
  testing::TempDir dir;
  const std::string logdir = (dir.path() / "log").string();
  ASSERT_TRUE(log::TryInitLogger(logdir, "fault_", ".log", 50, "INFO").ok());
  testing::ZkEnsemble zk;
  Status started = zk.Start();
  ASSERT_TRUE(started.ok()) << started.error();

  std::vector<std::string> records{(dir.path() / "sink0.jsonl").string(),
                                   (dir.path() / "sink1.jsonl").string()};
  const std::vector<std::string> sink_flags{"--token",    kToken,       "--zk",
                                            zk.ConnStr(), "--register", kTransferPath};
  testing::SinkProcess sink(K3_SINK_BIN, records[0], sink_flags);
  ASSERT_TRUE(sink.Started()) << sink.Output();

  std::vector<std::unique_ptr<testing::TcpRelay>> relays;
  std::string relayed;
  for (int i = 0; i < zk.size(); ++i) {
    relays.push_back(std::make_unique<testing::TcpRelay>(zk.client_port(i)));
    relayed += (i ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(relays.back()->port());
  }
  auto cut = [&](bool on) {
    for (auto& r : relays) r->Cut(on);
  };

  RigOptions options;
  options.zk = relayed;
  options.datadir = (dir.path() / "resend").string();
  options.refresh_every = kRefreshEvery;
  DeliveryRig rig(options);
  ASSERT_TRUE(rig.Start()) << rig.names().DebugString();

  std::atomic<bool> producing{true};
  std::thread producer([&] {
    while (producing) rig.ProducePeriod(40, 10s);
  });
  LookupProbe probe(rig, relayed);
  std::this_thread::sleep_for(2s);
  auto leader_now = [&] {
    int found = -1;
    testing::Eventually([&] { return (found = zk.Leader()) >= 0; }, 60s, 100ms);
    return found;
  };
  // A lookup succeeds after `from` within `limit`, while the nodes stay as they are.
  auto resolves_after = [&](Steady::time_point from, std::chrono::seconds limit) {
    return testing::Eventually([&] { return probe.FirstSuccessAfter(from) >= 0; }, limit, 100ms);
  };

  // The leader dies; the two others elect a new one and lookups go on before it comes back (as
  // a follower).
  const int leader = leader_now();
  ASSERT_GE(leader, 0);
  auto phase = Steady::now();
  zk.StopNode(leader, /*kill=*/true);
  ASSERT_TRUE(zk.WaitServing(60s)) << "no new leader";
  const bool leader_resolved = resolves_after(Steady::now(), kFailOver);
  const double leader_gap = probe.LongestGapSince(phase);
  ASSERT_TRUE(zk.StartNode(leader).ok());
  ASSERT_TRUE(zk.WaitServing(60s)) << zk.Output(leader);

  // A follower dies for a few seconds, lookups go on meanwhile, and it comes back.
  const int current_leader = leader_now();
  ASSERT_GE(current_leader, 0);
  const int follower = (current_leader + 1) % zk.size();
  phase = Steady::now();
  zk.StopNode(follower, /*kill=*/true);
  const auto follower_down = Steady::now();
  std::this_thread::sleep_for(4s);
  const bool follower_resolved = resolves_after(follower_down, kFailOver);
  ASSERT_TRUE(zk.StartNode(follower).ok());
  ASSERT_TRUE(zk.WaitServing(60s)) << zk.Output(follower);
  std::this_thread::sleep_for(2s);
  const double follower_gap = probe.LongestGapSince(phase);

  // All three stop for longer than the session time-out (3 s) and start again; the agent's side
  // stays cut off for another 5 s, so that the restored session runs out on the servers.
  cut(true);
  for (int i = 0; i < zk.size(); ++i) zk.StopNode(i);
  std::this_thread::sleep_for(8s);
  ASSERT_TRUE(zk.Start().ok());
  std::this_thread::sleep_for(5s);
  const auto restarted = Steady::now();
  cut(false);
  const bool resolved = resolves_after(restarted, kRefreshEvery);
  const double restart_gap = probe.FirstSuccessAfter(restarted);
  // Within one refresh period everything must work again; then the watch must follow the list:
  // the probe stops, and a second instance comes and goes. The log shows that the watch fired
  // (the refresh would list the instances too).
  std::this_thread::sleep_for(
      std::max<Steady::duration>(0s, restarted + kRefreshEvery - Steady::now()));
  probe.Stop();
  const std::string adding = "[fault] a second instance starts";
  const std::string removing = "[fault] the second instance stops";
  log::INFOF("{}", adding);
  testing::SinkProcess second(K3_SINK_BIN, records[1], sink_flags);
  ASSERT_TRUE(second.Started()) << second.Output();
  const double watch_add = SecondsUntilListed(rig, 2, 60s);
  log::INFOF("{}", removing);
  EXPECT_EQ(second.Stop(), 0);
  const double watch_remove = SecondsUntilListed(rig, 1, 60s);

  producing = false;
  producer.join();
  const int64_t produced = rig.next_seq();
  const Arrival arrived = WaitForArrivals(records, produced, 300s);
  rig.Stop();
  log::Flush();
  std::string logs;
  for (const auto& e : std::filesystem::directory_iterator(logdir))
    logs += testing::ReadFile(e.path());
  const bool expired = logs.find("State:Expired") != std::string::npos;
  const std::string watched =
      fmt::format("cat watcher {{Type:EventNodeChildrenChanged State:HasSession Path:{}}}",
                  kTransferPath);
  const size_t added_at = logs.find(adding);
  const size_t removed_at = logs.find(removing);
  const bool watch_saw_add =
      added_at != std::string::npos && logs.find(watched, added_at) < removed_at;
  const bool watch_saw_remove =
      removed_at != std::string::npos && logs.find(watched, removed_at) != std::string::npos;

  EXPECT_TRUE(leader_resolved) << "no lookup succeeded after the leader was killed";
  EXPECT_LT(leader_gap, kFailOver.count());
  EXPECT_TRUE(follower_resolved) << "no lookup succeeded while a follower was down";
  EXPECT_LT(follower_gap, kFailOver.count());
  EXPECT_TRUE(resolved) << "no lookup succeeded within one refresh period of the restart";
  EXPECT_GE(watch_add, 0) << "the new instance was not listed";
  EXPECT_TRUE(watch_saw_add) << "the watch did not see the new instance";
  EXPECT_GE(watch_remove, 0) << "the instance that left stayed listed";
  EXPECT_TRUE(watch_saw_remove) << "the watch did not see the instance leave";
  EXPECT_EQ(arrived.lost(), 0) << "first missing sample " << arrived.first_missing;
  const bool pass = leader_resolved && leader_gap < kFailOver.count() && follower_resolved &&
                    follower_gap < kFailOver.count() && resolved && watch_add >= 0 &&
                    watch_saw_add && watch_remove >= 0 && watch_saw_remove &&
                    arrived.lost() == 0;
  figure.Report(
      fmt::format("leader kill {:.1f} s, follower kill {:.1f} s, after reconnect {:.1f} s (session "
                  "{}); watch saw add/remove in {:.1f}/{:.1f} s; {} of {} lost, {} duplicates",
                  leader_gap, follower_gap, restart_gap, expired ? "expired" : "kept", watch_add,
                  watch_remove, arrived.lost(), produced, arrived.duplicates),
      pass);
  EXPECT_EQ(sink.Stop(), 0);
}

}  // namespace
}  // namespace k3::fault

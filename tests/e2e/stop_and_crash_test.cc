// The agent's promise "a sample it took is delivered or on disk", checked on the real agent
// executable against a real ZooKeeper and the real sink: the agent is killed outright while it
// stores and while it replays, and it is stopped by SIGTERM while the sink is slow; after a
// restart every sample it had stored, or had taken before the stop, must arrive (duplicates are
// allowed and counted). Hangups before that stop reload the configuration and lose nothing.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "core/json.h"
#include "testutil/agent_logs.h"
#include "testutil/eventually.h"
#include "testutil/loopback_listener.h"
#include "testutil/subprocess.h"
#include "testutil/temp_dir.h"
#include "testutil/zk_server.h"

namespace k3 {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Eventually;
using testing::ReadFile;

// One sample, as the back end tells samples apart.
std::string SampleKey(const std::string& metric, const std::string& tags, int64_t ts) {
  return fmt::format("{}|{}|{}", metric, tags, ts);
}

// How often each sample arrived at the sink, by key; `before` keeps only timestamps below it.
std::map<std::string, int> Arrived(const std::string& record, int64_t before = INT64_MAX) {
  std::map<std::string, int> seen;
  std::istringstream in(ReadFile(record));
  for (std::string line; std::getline(in, line);) {
    auto doc = json::Parse(line);
    if (!doc.ok() || !doc->is_object()) continue;  // a line being written right now
    const int64_t ts = doc->value("timestamp", int64_t{0});
    if (ts >= before) continue;
    ++seen[SampleKey(doc->value("metric", std::string()), doc->value("tags", std::string()), ts)];
  }
  return seen;
}

// How many copies of each sample the complete lines of every file of a resend directory hold.
// A pass may take two identical samples (a watched process's alive sample), so this counts.
std::map<std::string, int> Stored(const fs::path& dir) {
  std::map<std::string, int> keys;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::istringstream in(ReadFile(e.path()));
    for (std::string line; std::getline(in, line);) {
      if (in.eof()) break;  // no line end: cut short by the kill
      auto doc = json::Parse(line);
      if (!doc.ok() || !doc->is_object()) continue;
      ++keys[SampleKey(doc->value("Metric", std::string()), doc->value("Tags", std::string()),
                       doc->value("Timestamp", int64_t{0}))];
    }
  }
  return keys;
}

// Adds the copies counted in `more` to `into`.
void AddCounts(std::map<std::string, int>& into, const std::map<std::string, int>& more) {
  for (const auto& [k, n] : more) into[k] += n;
}

// All copies counted.
int64_t Total(const std::map<std::string, int>& counts) {
  int64_t n = 0;
  for (const auto& [k, c] : counts) n += c;
  return n;
}

// Thread-compatible. A ZooKeeper server, the sink registered there as the transfer service,
// and an agent configuration pointing at both.
class Backend {
 public:
  // `sink_flags` go to the sink as they are (for example {"--fail"}).
  void Start(const std::vector<std::string>& sink_flags, int64_t transfer_timeout,
             int64_t queuelen) {
    Status zk_started = zk_.Start();
    ASSERT_TRUE(zk_started.ok()) << zk_started.error();
    std::vector<std::string> argv{K3_SINK_BIN, "--port", "0", "--control-port", "0", "--record",
                                  record(), "--zk", zk_.ConnStr(), "--register",
                                  "/kestrel3/transfer"};
    argv.insert(argv.end(), sink_flags.begin(), sink_flags.end());
    sink_ = std::make_unique<testing::Subprocess>(argv);
    ASSERT_TRUE(sink_->WaitForStdout("\n", 20s)) << sink_->Stderr();
    int port = 0;
    ASSERT_EQ(std::sscanf(sink_->Stdout().c_str(),
                          "sink listening on 127.0.0.1:%d control 127.0.0.1:%d", &port,
                          &control_port_),
              2);
    {
      testing::LoopbackListener probe;  // a free port for the agent's API
      http_port_ = probe.port();
    }
    // Replays run unpaced and without a first pause, as before pacing existed: these tests are
    // about what a stop or a crash keeps, and the pacing has tests of its own.
    config_ = dir_.Write("cfg.json", fmt::format(R"({{
      "ip": "127.0.0.2", "zk": "{zk}",
      "heartbeat": {{"ns": "/kestrel3/heartbeat", "enabled": false, "timeout": 5}},
      "transfer": {{"ns": "/kestrel3/transfer", "enabled": true, "interval": 1,
                    "timeout": {timeout}}},
      "interval": {{"cpu": 1, "net": 1, "mem": 1, "load": 1, "diskio": 1, "agent": 1}},
      "log": {{"logdir": "{logdir}", "logprefix": "agent_", "logsuffix": ".log", "logsize": 10,
               "logtotalsize": 100, "loglevel": "INFO", "logretention": 3600}},
      "collector": {{"ifaceprefix": ["lo"]}},
      "http": {{"enabled": true, "listen_port": {http}}},
      "package": {{"size": 100, "frequency": 1, "queuelen": {queuelen}}},
      "resend": {{"enabled": true, "splittime": 2, "retentiontime": 3600,
                  "datadir": "{resend}", "datadirgray": "{resend}_gray",
                  "max_rate": 0, "max_replay_pause": 0}}
    }})",
        fmt::arg("zk", zk_.ConnStr()), fmt::arg("timeout", transfer_timeout),
        fmt::arg("logdir", (dir_.path() / "log").string()), fmt::arg("http", http_port_),
        fmt::arg("queuelen", queuelen), fmt::arg("resend", resend_dir().string())));
  }

  std::unique_ptr<testing::Subprocess> StartAgent() {
    auto agent = std::make_unique<testing::Subprocess>(
        std::vector<std::string>{K3_AGENT_BIN, "-c", config_}, dir_.path().string());
    EXPECT_TRUE(agent->WaitForStdout("[main] start agent success\n", 60s))
        << agent->Stdout() << agent->Stderr();
    return agent;
  }

  bool Control(const std::string& body) {
    httplib::Client http("127.0.0.1", control_port_);
    auto res = http.Post("/control", body, "application/json");
    return res && res->status == 200;
  }

  // The agent's count of samples collected so far (its self statistics).
  int64_t Collected() {
    httplib::Client http("127.0.0.1", http_port_);
    auto res = http.Get("/api/stats");
    if (!res || res->status != 200) return -1;
    auto doc = json::Parse(res->body);
    if (!doc.ok()) return -1;
    return (*doc)["data"]
        .value("kestrel3.collect.total.data{module=agent,type=gauge,interface=Update,"
               "protocol=grpc}",
               int64_t{-1});
  }

  std::string Logs() { return testing::AgentLogs(dir_.path() / "log"); }

  std::string record() const { return (dir_.path() / "sink.jsonl").string(); }
  fs::path resend_dir() const { return dir_.path() / "resend"; }

  void StopSink() {
    if (!sink_) return;
    sink_->Signal(SIGTERM);
    EXPECT_EQ(sink_->Wait(20s), 0);
  }

 private:
  testing::TempDir dir_;
  testing::ZkServer zk_;
  std::unique_ptr<testing::Subprocess> sink_;
  int control_port_ = 0;
  int http_port_ = 0;
  std::string config_;
};

// Every key of `want` arrived at least as often as `want` counts it; the copies beyond that
// (delivered twice: sent, then replayed) are printed.
::testing::AssertionResult AllArrived(const std::map<std::string, int>& want,
                                      const std::map<std::string, int>& seen) {
  size_t missing = 0;
  int64_t duplicates = 0;
  std::string first;
  for (const auto& [k, n] : want) {
    auto it = seen.find(k);
    const int got = it == seen.end() ? 0 : it->second;
    if (got < n) {
      if (missing == 0) first = fmt::format("{} ({} of {} copies)", k, got, n);
      missing += n - got;
      continue;
    }
    duplicates += got - n;
  }
  if (missing == 0) {
    return ::testing::AssertionSuccess() << Total(want) << " samples expected, all arrived, "
                                         << duplicates << " duplicated";
  }
  return ::testing::AssertionFailure() << missing << " of " << Total(want)
                                       << " samples never arrived, first " << first;
}

// Waits (replays pause up to 32 s between files) until every copy counted in `want` arrived.
::testing::AssertionResult WaitForAll(const std::map<std::string, int>& want,
                                      const std::string& record) {
  ::testing::AssertionResult all = AllArrived(want, {});
  Eventually(
      [&] {
        all = AllArrived(want, Arrived(record));
        return static_cast<bool>(all);
      },
      300s);
  std::cout << all.message() << std::endl;
  return all;
}

TEST(CrashSafetyTest, KilledWhileStoringAndWhileReplayingEveryStoredSampleArrives) {
  Backend backend;
  backend.Start({"--fail"}, /*transfer_timeout=*/5, /*queuelen=*/10000);
  if (::testing::Test::HasFatalFailure()) return;

  // The sink refuses everything: batches go to the store. Kill the agent while it stores.
  auto agent = backend.StartAgent();
  ASSERT_TRUE(Eventually([&] { return Total(Stored(backend.resend_dir())) >= 100; }, 120s));
  std::this_thread::sleep_for(1s);
  agent->Signal(SIGKILL);
  EXPECT_EQ(agent->Wait(), 128 + SIGKILL);
  std::map<std::string, int> stored = Stored(backend.resend_dir());

  // The sink recovers; kill the next agent as soon as its replay has delivered something.
  ASSERT_TRUE(backend.Control(R"({"fail": false})"));
  agent = backend.StartAgent();
  ASSERT_TRUE(Eventually(
      [&] {
        const auto seen = Arrived(backend.record());
        for (const auto& [k, n] : stored) {
          if (seen.count(k)) return true;
        }
        return false;
      },
      120s));
  agent->Signal(SIGKILL);
  EXPECT_EQ(agent->Wait(), 128 + SIGKILL);
  // The second agent's replay may have sent a file only in part; what it left is sent again.
  for (const auto& [k, n] : Stored(backend.resend_dir())) stored[k] = std::max(stored[k], n);

  // A third agent replays the rest.
  agent = backend.StartAgent();
  EXPECT_TRUE(WaitForAll(stored, backend.record()));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
  backend.StopSink();
}

TEST(OrderlyStopTest, StopUnderASlowSinkLosesNothingAcrossARestart) {
  Backend backend;
  // Every call takes 4 s: the queue fills up and the collectors wait on it.
  backend.Start({"--delay-ms", "4000"}, /*transfer_timeout=*/10, /*queuelen=*/300);
  if (::testing::Test::HasFatalFailure()) return;

  auto agent = backend.StartAgent();
  std::this_thread::sleep_for(5s);
  // Reloads in between, as `systemctl reload` or an operator's kill -HUP sends them, change
  // nothing of what follows: the agent runs on with everything it holds.
  for (int i = 0; i < 20; ++i) agent->Signal(SIGHUP);
  std::this_thread::sleep_for(5s);
  EXPECT_NE(backend.Logs().find("[main][hangup] reload config,set the loglevel to INFO"),
            std::string::npos);
  const int64_t collected = backend.Collected();
  ASSERT_GT(collected, 0);
  const auto signalled = std::chrono::steady_clock::now();
  const int64_t stop_second =
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count() +
      1;
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s), 0);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, 6s) << "the stop overran its 5 s";
  const std::string err = agent->Stderr();
  EXPECT_NE(err.find("[main] stop begin.Signal: terminated"), std::string::npos) << err;
  EXPECT_NE(err.find("[main] stopping agent ok"), std::string::npos) << err;
  const std::string logs = backend.Logs();
  EXPECT_NE(logs.find("[main] stop agent.Signal: terminated"), std::string::npos);
  EXPECT_NE(logs.find("samples delivered, "), std::string::npos) << logs;
  // Everything taken before the stop was delivered or stored, counting copies: a pass may hold
  // two identical samples (a watched process's alive sample), and the back end gets both.
  const std::map<std::string, int> delivered = Arrived(backend.record(), stop_second);
  const std::map<std::string, int> stored = Stored(backend.resend_dir());
  EXPECT_FALSE(stored.empty()) << "the slow sink took everything: the test proved nothing";
  std::cout << collected << " samples collected shortly before the stop, " << Total(delivered)
            << " from before the stop delivered by then, " << Total(stored) << " stored"
            << std::endl;
  EXPECT_GE(Total(delivered) + Total(stored), collected);

  // A fast sink and a restart: every stored copy arrives besides what had arrived before.
  ASSERT_TRUE(backend.Control(R"({"delayMs": 0})"));
  agent = backend.StartAgent();
  std::map<std::string, int> want = delivered;
  AddCounts(want, stored);
  EXPECT_TRUE(WaitForAll(want, backend.record()));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
  backend.StopSink();
}

}  // namespace
}  // namespace k3

// The kernel-log watch of the real agent executable, reporting to the real sink through a real
// ZooKeeper: the agent is stopped by SIGTERM while a writer keeps appending matching kernel lines
// to the followed file, stays down while more lines come, and is started again; every line must
// arrive at the sink as exactly one alarm sample.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "core/json.h"
#include "testutil/agent_logs.h"
#include "testutil/eventually.h"
#include "testutil/loopback_listener.h"
#include "testutil/sink_process.h"
#include "testutil/subprocess.h"
#include "testutil/temp_dir.h"
#include "testutil/zk_server.h"

namespace k3 {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::AgentLogs;
using testing::Eventually;
using testing::ReadFile;

struct AlarmCount {
  int64_t alarms = 0;         // samples "sys.host.kernel.log" valued 1
  int64_t latest_report = 0;  // the newest timestamp of any "sys.host.kernel.log" sample
};

AlarmCount CountAlarms(const std::string& record) {
  AlarmCount c;
  std::istringstream in(ReadFile(record));
  for (std::string line; std::getline(in, line);) {
    auto doc = json::Parse(line);
    if (!doc.ok() || !doc->is_object()) continue;  // a line being written right now
    if (doc->value("metric", std::string()) != "sys.host.kernel.log") continue;
    if (doc->value("value", 0.0) == 1.0) ++c.alarms;
    c.latest_report = std::max(c.latest_report, doc->value("timestamp", int64_t{0}));
  }
  return c;
}

// Appends one matching kernel line every few milliseconds, opening the file for each, as a
// syslog daemon that writes line by line does, until stopped.
// Thread-safe: written() and Stop() may be called from any thread.
class LineWriter {
 public:
  explicit LineWriter(std::string path) : path_(std::move(path)), thread_([this] { Run(); }) {}
  ~LineWriter() { Stop(); }

  int64_t written() const { return written_.load(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    while (!stop_) {
      const int64_t n = written_.load() + 1;
      std::ofstream(path_, std::ios::app)
          << fmt::format("Dec 16 12:00:01 node1 kernel: [{}.0] EXT4-fs error line {}\n", n, n);
      written_ = n;
      std::this_thread::sleep_for(5ms);
    }
  }

  const std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> written_{0};
  std::thread thread_;
};

TEST(KernelLogRestartTest, StopAndStartWhileLinesKeepComingCountsEveryLineOnce) {
  testing::TempDir dir;
  testing::ZkServer zk;
  ASSERT_TRUE(zk.Start().ok());
  const std::string record = (dir.path() / "sink.jsonl").string();
  testing::SinkProcess sink(K3_SINK_BIN, record,
                            {"--zk", zk.ConnStr(), "--register", "/kestrel3/transfer"});
  ASSERT_TRUE(sink.Started()) << sink.Output();

  const std::string messages = dir.Write("messages", "Dec  1 00:00:00 h kernel: boot\n");
  int http_port = 0;
  {
    testing::LoopbackListener probe;  // a free port for the agent's API
    http_port = probe.port();
  }
  const std::string cfg =
      dir.Write("cfg.json", fmt::format(R"({{
    "ip": "127.0.0.6", "zk": "{zk}",
    "heartbeat": {{"ns": "/kestrel3/heartbeat", "enabled": false}},
    "transfer": {{"ns": "/kestrel3/transfer", "enabled": true, "interval": 1,
                  "timeout": 10}},
    "log": {{"logdir": "./log", "logprefix": "agent_", "logsuffix": ".log", "logsize": 10,
             "loglevel": "DEBUG"}},
    "http": {{"enabled": true, "listen_port": {http}}},
    "package": {{"size": 100, "frequency": 1, "queuelen": 10000}},
    "resend": {{"enabled": true, "max_rate": 0, "max_replay_pause": 0}},
    "collector": {{"klogsource": "file", "klogfile": "{messages}",
                   "klogrules": [{{"Id": 1, "Name": "EXT4-fs error", "ShortName": "fs"}}]}}
  }})",
                                        fmt::arg("zk", zk.ConnStr()), fmt::arg("http", http_port),
                                        fmt::arg("messages", messages)));
  auto start_agent = [&] {
    auto agent = std::make_unique<testing::Subprocess>(
        std::vector<std::string>{K3_AGENT_BIN, "-c", cfg}, dir.path().string());
    EXPECT_TRUE(agent->WaitForStdout("[main] start agent success\n", 60s)) << agent->Stderr();
    return agent;
  };
  auto alarms = [&] { return CountAlarms(record).alarms; };

  auto agent = start_agent();
  // The first start passes over the lines already there: write only once the watch follows.
  ASSERT_TRUE(Eventually(
      [&] {
        return AgentLogs(dir.path() / "log").find("not found kernel.record file offset") !=
               std::string::npos;
      },
      60s))
      << AgentLogs(dir.path() / "log");
  LineWriter writer(messages);
  ASSERT_TRUE(Eventually([&] { return alarms() >= 20; }, 120s))
      << alarms() << " alarm samples\n"
      << AgentLogs(dir.path() / "log") << sink.Output();

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(60s), 0) << agent->Stderr();
  const int64_t at_stop = writer.written();
  ASSERT_TRUE(Eventually([&] { return writer.written() >= at_stop + 200; }, 60s));

  agent = start_agent();
  const int64_t at_start = writer.written();
  ASSERT_TRUE(Eventually([&] { return writer.written() >= at_start + 200; }, 60s));
  writer.Stop();
  const int64_t lines = writer.written();

  EXPECT_TRUE(Eventually([&] { return alarms() >= lines; }, 120s))
      << alarms() << " alarm samples for " << lines << " lines";
  // Nothing more comes: two further collections report no match.
  const int64_t reached = CountAlarms(record).latest_report;
  EXPECT_TRUE(Eventually([&] { return CountAlarms(record).latest_report >= reached + 2; }, 60s));
  // Every line arrives once. The one exception is the delivery's own: a call the stop cancels
  // may have reached the sink already, and its batch (at most package.size samples) is sent
  // again, as delivery is at least once; the watch itself must still report each line once.
  const std::string logs = AgentLogs(dir.path() / "log");
  int64_t cancelled = 0;
  for (size_t at = logs.find("code = Canceled"); at != std::string::npos;
       at = logs.find("code = Canceled", at + 1)) {
    ++cancelled;
  }
  // Each line was matched by exactly one of the two runs.
  std::map<int64_t, int> matched;
  const std::string kMatched = "match success update alarm,";
  for (size_t at = logs.find(kMatched); at != std::string::npos; at = logs.find(kMatched, at + 1)) {
    const size_t n = logs.find("EXT4-fs error line ", at);
    if (n != std::string::npos) ++matched[std::atoll(logs.c_str() + n + 19)];
  }
  EXPECT_EQ(static_cast<int64_t>(matched.size()), lines);
  for (const auto& [n, times] : matched) EXPECT_EQ(times, 1) << "line " << n;
  EXPECT_GE(alarms(), lines);
  EXPECT_LE(alarms(), lines + cancelled * 100)
      << "lines before the stop " << at_stop << ", at the start " << at_start << "; " << cancelled
      << " calls cancelled by the stop";

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(60s), 0);
}

}  // namespace
}  // namespace k3

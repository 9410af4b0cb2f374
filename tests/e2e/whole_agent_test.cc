// The whole agent end to end: the real agent executable against a real ZooKeeper and the real
// sink executable (registered there as the transfer and the heartbeat service, and serving the
// monitored lists). Checks the start sequence, what arrives at the sink from every collector
// group, the heartbeat calls, the local API's gauges, and the stop.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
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
using testing::Eventually;
using testing::ReadFile;

constexpr int kPeriod = 3;  // every group's period, in seconds
constexpr char kAgentIp[] = "127.0.0.2";
constexpr char kWatched[] = "k3e2e-watched";

struct Sample {
  std::string metric, endpoint, tags;
  double value = 0;
  int64_t timestamp = 0;
  int64_t frequency = 0;
};

std::vector<Sample> Recorded(const std::string& path) {
  std::vector<Sample> out;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    auto doc = json::Parse(line);
    if (!doc.ok() || !doc->is_object()) continue;  // a line being written right now
    Sample s;
    s.metric = doc->value("metric", std::string());
    s.endpoint = doc->value("endpoint", std::string());
    s.tags = doc->value("tags", std::string());
    if ((*doc)["value"].is_number()) s.value = (*doc)["value"].get<double>();
    s.timestamp = doc->value("timestamp", int64_t{0});
    s.frequency = doc->value("frequency", int64_t{0});
    out.push_back(std::move(s));
  }
  return out;
}

bool Has(const std::vector<Sample>& samples, const std::function<bool(const Sample&)>& pred) {
  for (const auto& s : samples) {
    if (pred(s)) return true;
  }
  return false;
}

TEST(WholeAgentTest, StartsDeliversEveryGroupWatchesListsAndStops) {
  testing::TempDir dir;
  const std::filesystem::path logdir = dir.path() / "log";
  testing::ZkServer zk;
  Status zk_started = zk.Start();
  ASSERT_TRUE(zk_started.ok()) << zk_started.error();

  // A process, a port and a system log for the agent to watch.
  const std::filesystem::path watched = dir.path() / kWatched;
  std::filesystem::create_symlink("/bin/sleep", watched);
  auto process = std::make_unique<testing::Subprocess>(std::vector<std::string>{watched, "300"});
  testing::LoopbackListener port;
  const std::string messages = dir.Write("messages", "Dec  1 00:00:00 h kernel: old line\n");
  const std::string lists = dir.Write("lists.json", fmt::format(R"json({{
    "MonitorProcesses": [{{"ProcessName": "{}", "ProcessType": 1}}],
    "MonitorPorts": [{}],
    "KlogConfs": [{{"Id": 1, "Name": "EXT4-fs (error|warning)", "ShortName": "fs"}},
                  {{"Id": 2, "Name": "Out of memory", "ShortName": "oom"}}]}})json",
                                                                 kWatched, port.port()));

  const std::string record = (dir.path() / "sink.jsonl").string();
  testing::Subprocess sink({K3_SINK_BIN, "--port", "0", "--control-port", "0", "--record", record,
                            "--lists", lists, "--zk", zk.ConnStr(), "--register",
                            "/kestrel3/transfer", "--register", "/kestrel3/heartbeat"});
  ASSERT_TRUE(sink.WaitForStdout("\n", 20s)) << sink.Stderr();
  int sink_port = 0, control_port = 0;
  ASSERT_EQ(std::sscanf(sink.Stdout().c_str(), "sink listening on 127.0.0.1:%d control 127.0.0.1:%d",
                        &sink_port, &control_port),
            2);

  int http_port = 0;
  {
    testing::LoopbackListener probe;  // a free port for the agent's API
    http_port = probe.port();
  }
  const std::string cfg = dir.Write("cfg.json", fmt::format(R"({{
    "ip": "{ip}", "zk": "{zk}",
    "Plugin": {{"wget": "http://127.0.0.1:{http}/api/version"}},
    "heartbeat": {{"ns": "/kestrel3/heartbeat", "enabled": true, "timeout": 5,
                   "alive_interval": 2, "lists_interval": 2}},
    "transfer": {{"ns": "/kestrel3/transfer", "enabled": true, "interval": {p}, "timeout": 5}},
    "interval": {{"cpu": {p}, "net": {p}, "mem": {p}, "load": {p}, "diskio": {p}, "agent": {p}}},
    "log": {{"logdir": "{logdir}", "logprefix": "agent_", "logsuffix": ".log", "logsize": 10,
             "logtotalsize": 100, "loglevel": "INFO", "logretention": 0}},
    "collector": {{"ifaceprefix": ["lo", "eth", "en"], "klogfile": "{messages}",
                   "diskstats": {{"deviceName": {{"whitelist": ["."]}}}},
                   "filesys": {{"fileSystem": {{"whitelist": ["."]}}}}}},
    "http": {{"enabled": true, "listen_port": {http}}},
    "package": {{"size": 200, "frequency": 1, "queuelen": 10000}},
    "resend": {{"enabled": true, "splittime": 60, "retentiontime": 3600,
                "datadir": "{resend}", "datadirgray": "{resend}_gray"}}
  }})",
      fmt::arg("ip", kAgentIp), fmt::arg("zk", zk.ConnStr()), fmt::arg("http", http_port),
      fmt::arg("p", kPeriod), fmt::arg("logdir", logdir.string()), fmt::arg("messages", messages),
      fmt::arg("resend", (dir.path() / "resend").string())));

  testing::Subprocess agent({K3_AGENT_BIN, "-c", cfg}, dir.path().string());
  ASSERT_TRUE(agent.WaitForStdout("[main] start agent success\n", 60s))
      << agent.Stdout() << agent.Stderr();

  // The kernel-log watch passes over what the file held when it opened it; append only once
  // it has counted those lines (its offset line), or the new lines would be counted too.
  ASSERT_TRUE(Eventually(
      [&] {
        return testing::AgentLogs(logdir).find("[sys][CollectKernelLog] Tail file, firstopen or reopen, not "
                                    "found kernel.record file offset: ") != std::string::npos;
      },
      120s))
      << testing::AgentLogs(logdir);
  {
    std::ofstream out(messages, std::ios::app);
    out << "Dec 16 12:00:01 node1 kernel: [123.456] EXT4-fs error (device sda1): bad block\n"
        << "Dec 16 12:00:02 node1 sshd[42]: Out of memory\n";
  }

  // Every collector group delivers, stamped with the agent's address and its period.
  const std::vector<std::string> every_group = {
      "sys.host.port.alive", "sys.host.process.alive", "sys.host.process.count.status.r",  // 1
      "sys.host.disk.io.util",                                                             // 2
      "sys.host.topprocess.cpu.usage", "sys.host.tcp.establish.count",                     // 3
      "sys.host.loadavg1min",                                                              // 4
      "sys.host.memory.used",                                                             // 5
      "sys.host.cpu.usage",                                                                // 6
      "sys.host.net.in.bytes",                                                             // 7
      "sys.host.disk.df.used.percent",                                                    // 8
      "sys.host.agent.alive",                                                              // 9
      "sys.host.process.count",                                                            // 10
      "sys.host.agent.addr.resolution",                                                    // 11
      "sys.host.agent.retry",                                                              // 12
      "sys.host.filled.data.volume",                                                       // 13
      "sys.host.kernel.log",                                                               // 14
      "sys.host.open.file.used",                                                           // 15
  };
  std::set<std::string> missing;
  auto all_arrived = [&] {
    const auto samples = Recorded(record);
    missing.clear();
    for (const auto& m : every_group) {
      if (!Has(samples, [&](const Sample& s) { return s.metric == m; })) missing.insert(m);
    }
    if (!Has(samples, [](const Sample& s) {
          return s.metric == "sys.host.kernel.log" && s.tags == "type=fs" && s.value == 1;
        })) {
      missing.insert("kernel line match");
    }
    if (!Has(samples, [&](const Sample& s) {
          return s.metric == "sys.host.process.alive" && s.value == 1 &&
                 s.tags.find(fmt::format("pid={}", process->pid())) != std::string::npos;
        })) {
      missing.insert("watched process alive");
    }
    if (!Has(samples, [&](const Sample& s) {
          return s.metric == "sys.host.port.alive" && s.value == 1 &&
                 s.tags == fmt::format("port={}", port.port());
        })) {
      missing.insert("watched port alive");
    }
    return missing.empty();
  };
  EXPECT_TRUE(Eventually(all_arrived, 120s)) << "missing: " << fmt::format("{}", fmt::join(missing, ", "));

  // The watched process ends and the port closes: both are reported gone.
  process.reset();
  port.Close();
  EXPECT_TRUE(Eventually(
      [&] {
        const auto samples = Recorded(record);
        return Has(samples, [&](const Sample& s) {
                 return s.metric == "sys.host.process.alive" && s.value == 0 &&
                        s.tags.find(std::string("process=") + kWatched) != std::string::npos;
               }) &&
               Has(samples, [&](const Sample& s) {
                 return s.metric == "sys.host.port.alive" && s.value == 0 &&
                        s.tags == fmt::format("port={}", port.port());
               });
      },
      60s));

  const auto samples = Recorded(record);
  std::map<int64_t, std::set<std::string>> load_passes;
  for (const auto& s : samples) {
    EXPECT_EQ(s.endpoint, kAgentIp) << s.metric;
    EXPECT_EQ(s.frequency, kPeriod) << s.metric;
    if (s.metric.rfind("sys.host.loadavg", 0) == 0) load_passes[s.timestamp].insert(s.metric);
    // A line of another program never counts as a kernel match.
    EXPECT_FALSE(s.metric == "sys.host.kernel.log" && s.tags == "type=oom" && s.value != 0);
  }
  // One time stamp per pass: the load group's samples of one pass share it. The newest pass may
  // still be on its way, split between two batches.
  ASSERT_FALSE(load_passes.empty());
  load_passes.erase(std::prev(load_passes.end()));
  for (const auto& [ts, metrics] : load_passes) EXPECT_EQ(metrics.size(), 3u) << ts;

  // The heartbeat service saw liveness signals, the version and the list lookups.
  httplib::Client control("127.0.0.1", control_port);
  auto stats = control.Get("/stats");
  ASSERT_TRUE(stats && stats->status == 200);
  auto st = json::Parse(stats->body);
  ASSERT_TRUE(st.ok());
  EXPECT_GE((*st)["heartbeats"].get<int64_t>(), 1);
  EXPECT_EQ((*st)["lastHeartbeatIp"], kAgentIp);
  EXPECT_EQ((*st)["lastVersion"], "2.4.3");
  EXPECT_GE((*st)["calls"]["MonitorItems"].get<int64_t>(), 1);
  EXPECT_GE((*st)["calls"]["KernelLogConf"].get<int64_t>(), 1);

  // The local API shows the watched gauges and the raised log retention.
  httplib::Client api("127.0.0.1", http_port);
  auto metrics = api.Get("/api/metrics");
  ASSERT_TRUE(metrics && metrics->status == 200);
  EXPECT_NE(metrics->body.find(fmt::format("process_alive{{pid=\"\",process=\"{}\"}} 0", kWatched)),
            std::string::npos);
  EXPECT_NE(metrics->body.find(fmt::format("port_alive{{port=\"{}\"}} 0", port.port())),
            std::string::npos);
  EXPECT_NE(metrics->body.find("kernel_log{type=\"fs\"}"), std::string::npos);
  auto config = api.Get("/api/config");
  ASSERT_TRUE(config && config->status == 200);
  EXPECT_NE(config->body.find("\"logretention\":3600"), std::string::npos);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  const std::string err = agent.Stderr();
  EXPECT_NE(err.find("[main] stop begin.Signal: terminated"), std::string::npos) << err;
  EXPECT_NE(err.find("[main] stopping agent ok"), std::string::npos) << err;

  // The start sequence, in order, from the console log, standard output and the log files:
  // the configuration before the logger's first line, the lists of the collector table
  // (BuildCollectors) before the success line (AnnounceStarted), then the stop.
  EXPECT_NE(err.find("[INFO][config][LoadConfig] read config file: " + cfg + " success"),
            std::string::npos);
  const std::string out = agent.Stdout();
  EXPECT_EQ(out.find("[main] start agent success\n"), out.rfind("[main] start agent success\n"));
  const std::string logs = testing::AgentLogs(logdir);
  size_t at = 0;
  for (const char* step : {"[INFO][cron][MonitorLists] configuration lists: 0 processes",
                           "[INFO][main] start agent success",
                           "[INFO][main] stop agent.Signal: terminated"}) {
    const size_t p = logs.find(step, at);
    EXPECT_NE(p, std::string::npos) << step << " missing or out of order";
    if (p != std::string::npos) at = p;
  }
  // The kernel release is recorded before the first disk reading, which would otherwise find
  // no release to check the diskstats layout against.
  EXPECT_EQ(logs.find("InValid kernel version"), std::string::npos);
  const std::string fatal = ReadFile(logdir / "fatal.log");
  EXPECT_EQ(fatal.find("agent start time: "), 0u);
  EXPECT_EQ(fatal.find("agent start time: ", 1), std::string::npos);
}

}  // namespace
}  // namespace k3

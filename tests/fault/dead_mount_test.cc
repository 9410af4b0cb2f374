// A dead network mount: the agent executable runs in a mount namespace of its own holding a FUSE
// mount whose server never answers, so statfs on it blocks. Every other metric must keep arriving
// at the sink at its period, the mount's usage is skipped and logged, and the API answers.
//
// The mount exists only in the agent's namespace, which ends with the agent: no hung mount is
// ever visible to the rest of the machine, and none outlives the test, even a killed one (the
// agent dies with the test process). Needs root and /dev/fuse; the blocking statfs injected into
// the filesystem collector is covered by the collector's own tests.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "core/json.h"
#include "fault/delivery_rig.h"
#include "testutil/fault_figure.h"
#include "testutil/loopback_listener.h"
#include "testutil/temp_dir.h"

namespace k3::fault {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kPeriod = 2;    // seconds, every group
constexpr int kFuseFd = 100;  // where the child keeps its /dev/fuse descriptor
constexpr auto kWatch = 20s;  // how long the flow is watched

// Series key -> the time stamps that arrived, for the metrics chosen by `keep`.
std::map<std::string, std::vector<int64_t>> Stamps(
    const std::string& record, const std::function<bool(const std::string&)>& keep) {
  std::map<std::string, std::vector<int64_t>> out;
  std::istringstream in(testing::ReadFile(record));
  for (std::string line; std::getline(in, line);) {
    auto doc = json::Parse(line);
    if (!doc.ok() || !doc->is_object()) continue;
    const std::string metric = doc->value("metric", std::string());
    if (!keep(metric)) continue;
    out[metric + "|" + doc->value("tags", std::string())].push_back(
        doc->value("timestamp", int64_t{0}));
  }
  return out;
}

// The longest step between consecutive stamps at or after `from`, over all series; and the
// number of series.
int64_t LongestStep(std::map<std::string, std::vector<int64_t>> series, int64_t from) {
  int64_t longest = 0;
  for (auto& [key, stamps] : series) {
    std::sort(stamps.begin(), stamps.end());
    stamps.erase(std::unique(stamps.begin(), stamps.end()), stamps.end());
    for (size_t i = 1; i < stamps.size(); ++i) {
      if (stamps[i - 1] >= from) longest = std::max(longest, stamps[i] - stamps[i - 1]);
    }
  }
  return longest;
}

bool CoreMetric(const std::string& m) {
  return m.rfind("sys.host.cpu.", 0) == 0 || m.rfind("sys.host.memory.", 0) == 0 ||
         m.rfind("sys.host.load.", 0) == 0 || m.rfind("sys.host.net.", 0) == 0;
}

TEST(DeadMountTest, OtherMetricsKeepTheirPeriodWhileStatfsHangs) {
  testing::FaultFigure figure("dead FUSE mount (statfs never returns), agent executable",
                              "other metrics keep their period; API answers; nothing left mounted");
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    figure.Report("skipped: needs root and /dev/fuse", true);
    GTEST_SKIP() << "a FUSE mount in a private namespace needs root and /dev/fuse";
  }
  testing::TempDir dir;
  const std::string record = (dir.path() / "sink.jsonl").string();
  SinkBackend backend;
  const std::string failed = backend.Start(record);
  ASSERT_EQ(failed, "");
  const fs::path dead = dir.path() / "dead";
  fs::create_directories(dead);
  const fs::path logdir = dir.path() / "log";
  int http_port = 0;
  {
    testing::LoopbackListener probe;  // a free port for the agent's API
    http_port = probe.port();
  }
  const std::string cfg = dir.Write(
      "cfg.json", fmt::format(R"({{
    "ip": "127.0.0.2", "zk": "{zk}",
    "heartbeat": {{"ns": "/kestrel3/heartbeat", "enabled": false, "timeout": 5}},
    "transfer": {{"ns": "{ns}", "enabled": true, "interval": {p}, "timeout": 5,
                  "token": "{token}"}},
    "interval": {{"cpu": {p}, "net": {p}, "mem": {p}, "load": {p}, "diskio": {p}, "agent": {p}}},
    "log": {{"logdir": "{logdir}", "logprefix": "agent_", "logsuffix": ".log", "logsize": 10,
             "logtotalsize": 100, "loglevel": "INFO", "logretention": 3600}},
    "collector": {{"ifaceprefix": ["lo"],
                   "filesys": {{"fileSystem": {{"whitelist": ["^fuse$"]}},
                                "mountPoint": {{"whitelist": ["^/$"]}}}}}},
    "http": {{"enabled": true, "listen_port": {http}}},
    "package": {{"size": 100, "frequency": 1, "queuelen": 10000}},
    "resend": {{"enabled": true, "splittime": 60, "retentiontime": 3600,
                "datadir": "{resend}", "datadirgray": "{resend}_gray"}}
  }})",
                              fmt::arg("zk", backend.zk.ConnStr()), fmt::arg("ns", kTransferPath),
                              fmt::arg("token", kToken), fmt::arg("p", kPeriod),
                              fmt::arg("logdir", logdir.string()), fmt::arg("http", http_port),
                              fmt::arg("resend", (dir.path() / "resend").string())));

  // In the child: a private mount namespace, then the FUSE mount whose INIT is never answered.
  const std::string mount_point = dead.string();
  const std::string mount_opts = fmt::format("fd={},rootmode=40000,user_id=0,group_id=0", kFuseFd);
  auto setup = [mp = mount_point.c_str(), opts = mount_opts.c_str()] {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    int fd = ::open("/dev/fuse", O_RDWR);
    if (fd < 0 || ::dup2(fd, kFuseFd) < 0) return false;
    return ::mount("k3dead", mp, "fuse", MS_NOSUID | MS_NODEV, opts) == 0;
  };
  testing::Subprocess agent({K3_AGENT_BIN, "-c", cfg}, dir.path().string(), setup);
  ASSERT_TRUE(agent.WaitForStdout("[main] start agent success\n", 60s))
      << "status " << agent.Wait(1s) << "\n"
      << agent.Stdout() << agent.Stderr();
  const int64_t started = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  std::this_thread::sleep_for(kWatch);
  httplib::Client http("127.0.0.1", http_port);
  http.set_read_timeout(30, 0);  // a hung API never answers; a busy machine answers late
  auto version = http.Get("/api/version");
  const bool serving = version && version->status == 200;
  std::this_thread::sleep_for(2s);  // the last batches reach the sink
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0);

  std::string logs;
  for (const auto& e : fs::directory_iterator(logdir)) logs += testing::ReadFile(e.path());
  const bool hung_logged =
      logs.find(fmt::format("statfs {} did not return within", mount_point)) != std::string::npos;
  const auto core = Stamps(record, CoreMetric);
  const int64_t core_step = LongestStep(core, started);
  const auto df =
      Stamps(record, [](const std::string& m) { return m.rfind("sys.host.disk.df.", 0) == 0; });
  int64_t df_root = 0, df_dead = 0;
  for (const auto& [key, stamps] : df) {
    if (key.find("mount=/|") != std::string::npos || key.ends_with("mount=/")) {
      df_root += static_cast<int64_t>(stamps.size());
    }
    if (key.find(mount_point) != std::string::npos) df_dead += static_cast<int64_t>(stamps.size());
  }
  const bool still_mounted =
      testing::ReadFile("/proc/self/mountinfo").find(mount_point) != std::string::npos;

  EXPECT_TRUE(hung_logged) << "the agent never met the dead mount:\n" << logs;
  EXPECT_FALSE(core.empty()) << "no cpu, memory, load or network samples arrived";
  EXPECT_LE(core_step, kPeriod) << "a group missed its period";
  EXPECT_GT(df_root, 0) << "the root filesystem's usage stopped too";
  EXPECT_EQ(df_dead, 0);
  EXPECT_TRUE(serving) << "the API did not answer";
  EXPECT_FALSE(still_mounted);
  const bool pass = hung_logged && !core.empty() && core_step <= kPeriod && df_root > 0 &&
                    df_dead == 0 && serving && !still_mounted;
  figure.Report(
      fmt::format("{} series over {} s: longest step {} s at a {} s period; root usage {} "
                  "samples, dead mount {} samples; API {}; mount left behind: {}",
                  core.size(), kWatch.count(), core_step, kPeriod, df_root, df_dead,
                  serving ? "answered" : "silent", still_mounted ? "yes" : "no"),
      pass);
}

}  // namespace
}  // namespace k3::fault

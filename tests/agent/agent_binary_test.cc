// Starts the real agent executable and checks its one-shot modes, exit statuses and the
// start/stop lines.

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testutil/agent_logs.h"
#include "testutil/eventually.h"
#include "testutil/subprocess.h"
#include "testutil/temp_dir.h"
#include "testutil/zk_server.h"

#include <httplib.h>

namespace k3 {
namespace {

using testing::AgentLogs;
using testing::RunToEnd;
using testing::Subprocess;
using testing::TempDir;

// Writes a configuration with no ZooKeeper address and with transfer off, so the agent can start
// without any server around it. The HTTP listener is enabled only for a port above 0. The values
// are pasted into the JSON unescaped, so logdir must not contain quotes or backslashes. Doubled
// braces are how fmt writes a single one.
std::string MinimalConfig(const std::string& logdir, const std::string& ip = "127.0.0.1",
                          int http_port = 0) {
  return fmt::format(R"({{
  "ip": "{}", "zk": "",
  "log": {{"logdir": "{}", "logprefix": "agent_", "logsuffix": ".log", "logsize": 1,
          "loglevel": "INFO"}},
  "http": {{"enabled": {}, "listen_port": {}}},
  "transfer": {{"enabled": false}}
}})",
                     ip, logdir, http_port > 0 ? "true" : "false", http_port);
}

// The version switch must win over a configuration file that does not exist and over upload mode,
// and print nothing but the number. The second call checks the form with two dashes.
TEST(AgentBinaryTest, VersionIgnoresEverythingElse) {
  std::string out;
  EXPECT_EQ(RunToEnd({K3_AGENT_BIN, "-v", "-c", "/nonexistent.json", "-u"}, &out), 0);
  EXPECT_EQ(out, "2.4.3\n");
  EXPECT_EQ(RunToEnd({K3_AGENT_BIN, "--v"}, &out), 0);
  EXPECT_EQ(out, "2.4.3\n");
}

// The usage text goes to standard error in both cases; what differs is the exit status, 2 for an
// unknown option and 0 for a request for help.
TEST(AgentBinaryTest, CommandLineErrorsExitTwoAndHelpZero) {
  std::string out, err;
  EXPECT_EQ(RunToEnd({K3_AGENT_BIN, "-x"}, &out, &err), 2);
  EXPECT_NE(err.find("flag provided but not defined: -x"), std::string::npos) << err;
  EXPECT_NE(err.find("show version"), std::string::npos) << err;
  EXPECT_EQ(RunToEnd({K3_AGENT_BIN, "-h"}, &out, &err), 0);
  EXPECT_NE(err.find("configuration file, json format"), std::string::npos) << err;
}

TEST(AgentBinaryTest, ConfigurationFailuresExitOne) {
  TempDir dir;
  // Cut off after the comma, so this is not valid JSON, while the next file is valid JSON with a
  // string where a number belongs.
  std::string broken = dir.Write("broken.json", "{\"ip\": \"1.2.3.4\", ");
  std::string mistyped = dir.Write("mistyped.json", R"({"package": {"size": "100"}})");
  const std::string no_ca = dir.path().string() + "/no-ca.pem";
  // The raw string is split to insert the path; the file itself parses, and the failure comes from
  // the CA file that does not exist.
  std::string tls = dir.Write("tls.json", R"({"heartbeat": {"tls": {"ca": ")" + no_ca + R"("}}})");
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{K3_AGENT_BIN, "-c", broken}, "[ERROR][config][LoadConfig] parse config file: " + broken + " fail:"},
      {{K3_AGENT_BIN, "-c", mistyped}, "[ERROR][config][LoadConfig] parse config file:"},
      {{K3_AGENT_BIN, "-c", dir.path().string() + "/missing.json"},
       "is not existent. maybe you need `mv cfg.example.json cfg.json`"},
      {{K3_AGENT_BIN, "-c", ""}, "[ERROR][config][LoadConfig] use -c to specify configuration file"},
      {{K3_AGENT_BIN, "-c", tls},
       "[ERROR][config][LoadTls] heartbeat.tls.ca: cannot read " + no_ca +
           ": No such file or directory"},
      // Upload mode loads the configuration first.
      {{K3_AGENT_BIN, "-u", "-d", std::string(40, 'x'), "-c", dir.path().string() + "/missing.json"},
       "is not existent"},
  };
  // Each case must end with status 1 and have its text somewhere in standard error. Matching a
  // part leaves the rest of the line, such as the parser's own message, free to change.
  for (const auto& c : cases) {
    std::string out, err;
    EXPECT_EQ(RunToEnd(c.args, &out, &err), 1) << c.text;
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
  }
}

// The short text is refused with a message of its own, while one of 32 characters gets past that
// check and fails later for want of a listener. Both end with status 1 and report on standard
// output.
TEST(AgentBinaryTest, UploadModeTexts) {
  TempDir dir;
  std::string cfg = dir.Write("cfg.json", MinimalConfig((dir.path() / "log").string()));
  std::string out;
  EXPECT_EQ(RunToEnd({K3_AGENT_BIN, "-c", cfg, "-u", "-d", "short"}, &out), 1);
  EXPECT_EQ(out, "invalid input short\n");
  // listen_port 0: nothing can answer there.
  EXPECT_EQ(RunToEnd({K3_AGENT_BIN, "-c", cfg, "-u", "-d", std::string(32, 'y')}, &out), 1);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(out.rfind("error: ", 0), 0u) << out;
}

TEST(AgentBinaryTest, UnwritableLogDirectoryExits255) {
  TempDir dir;
  // A plain file stands where the parent of the log directory should be. Creating a directory
  // under it fails for every user, so the test also holds when run as root, where permission bits
  // would not stop the agent.
  dir.Write("file", "not a directory");
  std::string cfg = dir.Write("cfg.json", MinimalConfig((dir.path() / "file" / "log").string()));
  std::string out;
  EXPECT_EQ(RunToEnd({K3_AGENT_BIN, "-c", cfg}, &out), 255);
  EXPECT_EQ(out.rfind("Init Logger fail: ", 0), 0u) << out;
}

TEST(AgentBinaryTest, StartsWritesFatalLogAndStopsOnSignals) {
  TempDir dir;
  std::string logdir = (dir.path() / "log").string();
  std::string cfg = dir.Write("cfg.json", MinimalConfig(logdir));
  const std::filesystem::path fatal_log = std::filesystem::path(logdir) / "fatal.log";
  auto start_lines = [&] {
    const std::string fatal = testing::ReadFile(fatal_log);
    size_t lines = 0;
    for (size_t p = 0; (p = fatal.find("agent start time: ", p)) != std::string::npos; ++p) ++lines;
    return lines;
  };
  int n = 0;
  for (int signo : {SIGTERM, SIGINT, SIGQUIT}) {
    Subprocess agent({K3_AGENT_BIN, "-c", cfg});
    ASSERT_TRUE(agent.WaitForStdout("[main] start agent success\n", std::chrono::seconds(20)))
        << agent.Stdout() << agent.Stderr();
    // The start line of fatal.log is written right after the success line.
    ASSERT_TRUE(testing::Eventually([&] { return start_lines() == static_cast<size_t>(n) + 1; },
                                    std::chrono::seconds(20)))
        << testing::ReadFile(fatal_log);
    agent.Signal(signo);
    EXPECT_EQ(agent.Wait(), 0);
    ++n;
    std::string err = agent.Stderr();
    const char* name = signo == SIGTERM ? "terminated" : signo == SIGINT ? "interrupt" : "quit";
    EXPECT_NE(err.find(fmt::format("[main] stop begin.Signal: {}", name)), std::string::npos) << err;
    EXPECT_NE(err.find("[main] stopping agent ok"), std::string::npos) << err;
    EXPECT_NE(err.find("[INFO][config][LoadConfig] read config file: " + cfg + " success"),
              std::string::npos)
        << err;
  }
  EXPECT_EQ(start_lines(), static_cast<size_t>(n)) << testing::ReadFile(fatal_log);

  const std::string logs = testing::AgentLogs(logdir);
  EXPECT_NE(logs.find("[INFO][main] start agent success"), std::string::npos) << logs;
  EXPECT_NE(logs.find("[INFO][main] stop agent.Signal: terminated"), std::string::npos) << logs;
}

TEST(AgentBinaryTest, ServesTheApiOnItsAddressAndLoopback) {
  TempDir dir;
  const int port = testing::UnusedLoopbackPort();
  std::string cfg =
      dir.Write("cfg.json", MinimalConfig((dir.path() / "log").string(), "127.0.0.5", port));
  Subprocess agent({K3_AGENT_BIN, "-c", cfg});
  ASSERT_TRUE(agent.WaitForStdout("[main] start agent success", std::chrono::seconds(30)))
      << agent.Stderr();
  for (const char* host : {"127.0.0.5", "127.0.0.1"}) {
    httplib::Client http(host, port);
    auto res = http.Get("/api/version");
    // A failed request yields an empty result, so this must stop the test before the response is
    // dereferenced.
    ASSERT_TRUE(res) << host;
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find(R"("version":"2.4.3")"), std::string::npos) << res->body;
  }
  EXPECT_NE(agent.Stderr().find(fmt::format(
                "[INFO][http][StartHttp] http listening 127.0.0.5:{0} 127.0.0.1:{0}", port)),
            std::string::npos)
      << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(std::chrono::seconds(20)), 0);
}

TEST(AgentBinaryTest, LoopbackAddressClashEndsWithStatusOne) {
  // With ip 127.0.0.1 both listeners want the same address: the second one cannot bind.
  TempDir dir;
  const int port = testing::UnusedLoopbackPort();
  std::string cfg =
      dir.Write("cfg.json", MinimalConfig((dir.path() / "log").string(), "127.0.0.1", port));
  Subprocess agent({K3_AGENT_BIN, "-c", cfg});
  // No signal is sent: the agent has to give up and exit by itself within the 30 seconds.
  EXPECT_EQ(agent.Wait(std::chrono::seconds(30)), 1);
  EXPECT_NE(agent.Stderr().find(fmt::format(
                "[ERROR][http][StartHttp]  listen tcp 127.0.0.1:{}: bind: address already in use",
                port)),
            std::string::npos)
      << agent.Stderr();
}

// Polls `done` every 100 ms; false after `limit`.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The shipped configuration names the log directory relative to the working directory; the
// kernel-log record kept there must be found again at the next start, with the matches read but
// not yet collected; lines written while the agent is stopped count, also across a rotation.
TEST(AgentBinaryTest, KernelLineWrittenWhileStoppedIsReportedAfterARestart) {
  TempDir dir;
  const std::filesystem::path logdir = dir.path() / "log";
  const std::filesystem::path record = logdir / "kernel.record";
  const std::string messages = dir.Write("messages", "Dec  1 00:00:00 h kernel: boot\n");
  const int port = testing::UnusedLoopbackPort();
  const std::string cfg = dir.Write("cfg.json", fmt::format(R"({{
  "ip": "127.0.0.5", "zk": "",
  "log": {{"logdir": "./log", "logprefix": "agent_", "logsuffix": ".log", "logsize": 1,
          "loglevel": "DEBUG"}},
  "http": {{"enabled": true, "listen_port": {}}},
  "transfer": {{"enabled": true, "interval": 2}},
  "package": {{"size": 100, "frequency": 1, "queuelen": 10000}},
  "collector": {{"klogfile": "{}",
                 "klogrules": [{{"Id": 1, "Name": "EXT4-fs error", "ShortName": "fs"}}]}}
}})",
                                                            port, messages));
  auto append = [&](const std::string& line) {
    std::ofstream(messages, std::ios::app) << line << "\n";
  };
  // The last kernel line handled, as the record holds it.
  auto recorded = [&](const std::string& line) {
    return testing::ReadFile(record).find("\nline " + line + "\n") != std::string::npos;
  };
  const std::string seen = "Dec 16 12:00:01 node1 kernel: [1.0] seen";
  const std::string keyword = "Dec 16 12:00:02 node1 kernel: [2.0] EXT4-fs error (device sda1)";

  {
    Subprocess agent({K3_AGENT_BIN, "-c", cfg}, dir.path().string());
    ASSERT_TRUE(agent.WaitForStdout("[main] start agent success\n", std::chrono::seconds(30)))
        << agent.Stderr();
    ASSERT_TRUE(Eventually(
        [&] { return AgentLogs(logdir).find("not found kernel.record file offset: 1") !=
                     std::string::npos; },
        std::chrono::seconds(30)))
        << AgentLogs(logdir);
    append(seen);
    EXPECT_TRUE(Eventually([&] { return recorded(seen); }, std::chrono::seconds(30)));
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
  }

  append(keyword);  // while the agent is stopped

  Subprocess agent({K3_AGENT_BIN, "-c", cfg}, dir.path().string());
  ASSERT_TRUE(agent.WaitForStdout("[main] start agent success\n", std::chrono::seconds(30)))
      << agent.Stderr();
  EXPECT_TRUE(Eventually([&] { return recorded(keyword); }, std::chrono::seconds(30)));
  // The collector reports the match (its gauge is 1 for the one collection after it).
  httplib::Client api("127.0.0.1", port);
  EXPECT_TRUE(Eventually(
      [&] {
        auto res = api.Get("/api/metrics");
        return res && res->body.find("kernel_log{type=\"fs\"} 1") != std::string::npos;
      },
      std::chrono::seconds(30)));

  // A burst, and a stop right after it: what no collection took yet stays in the record and is
  // reported after the next start.
  std::string last;
  for (int i = 0; i < 10; ++i) {
    last = fmt::format("Dec 16 12:00:03 node1 kernel: [3.{}] EXT4-fs error burst", i);
    append(last);
  }
  EXPECT_TRUE(Eventually([&] { return recorded(last); }, std::chrono::seconds(30)));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  const std::string kept = testing::ReadFile(record);
  int pending = 0;
  if (const size_t at = kept.find("\npending "); at != std::string::npos) {
    pending = std::atoi(kept.c_str() + at + 9);
  }
  RecordProperty("pending_at_stop", pending);

  // While stopped: 10 lines, a rotation, 10 lines. All 20 are read after the restart, the rest
  // of the rotated file first.
  auto burst = [&](int from) {
    for (int i = from; i < from + 10; ++i) {
      last = fmt::format("Dec 16 12:00:04 node1 kernel: [4.{}] EXT4-fs error while down", i);
      append(last);
    }
  };
  burst(0);
  std::filesystem::rename(messages, messages + ".1");
  burst(10);
  const size_t matched_before = Count(AgentLogs(logdir), "match success update alarm,");
  {
    Subprocess again({K3_AGENT_BIN, "-c", cfg}, dir.path().string());
    ASSERT_TRUE(again.WaitForStdout("[main] start agent success\n", std::chrono::seconds(30)));
    EXPECT_TRUE(Eventually(
        [&] {
          const std::string logs = AgentLogs(logdir);
          return (pending == 0 ||
                  logs.find(fmt::format("{} matches read before the last stop", pending)) !=
                      std::string::npos) &&
                 recorded(last) &&
                 Count(logs, "match success update alarm,") == matched_before + 20 &&
                 testing::ReadFile(record).find("\npending ") == std::string::npos;
        },
        std::chrono::seconds(30)))
        << testing::ReadFile(record);
    again.Signal(SIGTERM);
    EXPECT_EQ(again.Wait(), 0);
  }
  EXPECT_NE(AgentLogs(logdir).find("in " + messages + ".1 at line "), std::string::npos);

  const std::string logs = AgentLogs(logdir);
  EXPECT_NE(logs.find("[INFO][sys][CollectKernelLog] Tail file, firstopen or reopen, found [" +
                      seen + "] in messages offset: 2"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("[DEBUG][sys][CollectKernelLog] match success update alarm," + keyword),
            std::string::npos)
      << logs;
  // The kernel release is recorded before the first disk reading.
  EXPECT_EQ(logs.find("InValid kernel version"), std::string::npos);
}

}  // namespace
}  // namespace k3

namespace k3 {
namespace {

std::string ConfigRoute(int port) {
  httplib::Client http("127.0.0.1", port);
  auto res = http.Get("/api/config");
  return res ? res->body : "";
}

// A hangup reloads the file as GET /api/reload does; a broken file keeps the running
// configuration and logger; a burst of hangups neither ends nor wedges the agent.
TEST(AgentBinaryTest, HangupReloadsTheConfigurationAndTheAgentRunsOn) {
  TempDir dir;
  const int port = testing::UnusedLoopbackPort();
  const std::string logdir = (dir.path() / "log").string();
  const std::string cfg = dir.Write("cfg.json", MinimalConfig(logdir, "127.0.0.5", port));
  Subprocess agent({K3_AGENT_BIN, "-c", cfg});
  ASSERT_TRUE(agent.WaitForStdout("[main] start agent success", std::chrono::seconds(30)))
      << agent.Stderr();

  std::string warn = MinimalConfig(logdir, "127.0.0.5", port);
  warn.replace(warn.find(R"("loglevel": "INFO")"), 18, R"("loglevel": "WARN")");
  dir.Write("cfg.json", warn);
  agent.Signal(SIGHUP);
  EXPECT_TRUE(Eventually(
      [&] { return ConfigRoute(port).find(R"("loglevel":"WARN")") != std::string::npos; },
      std::chrono::seconds(20)))
      << ConfigRoute(port);
  auto logged = [&](const std::string& text) {
    return Eventually([&] { return AgentLogs(logdir).find(text) != std::string::npos; },
                      std::chrono::seconds(20));
  };
  EXPECT_TRUE(logged("[INFO][main][hangup] reload config,set the loglevel to WARN"))
      << AgentLogs(logdir);

  dir.Write("cfg.json", "{\"log\": ");
  agent.Signal(SIGHUP);
  EXPECT_TRUE(logged("[ERROR][main][hangup] reload config failed, the running configuration is "
                     "kept: "))
      << AgentLogs(logdir);
  EXPECT_NE(ConfigRoute(port).find(R"("loglevel":"WARN")"), std::string::npos);

  dir.Write("cfg.json", MinimalConfig(logdir, "127.0.0.5", port));
  // A burst of hangups while reloads asked over HTTP run: one reload at a time, all good.
  std::thread http_reloads([port] {
    httplib::Client http("127.0.0.1", port);
    for (int i = 0; i < 20; ++i) {
      auto res = http.Get("/api/reload");
      EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    }
  });
  for (int i = 0; i < 100; ++i) agent.Signal(SIGHUP);
  http_reloads.join();
  EXPECT_TRUE(Eventually(
      [&] { return ConfigRoute(port).find(R"("loglevel":"INFO")") != std::string::npos; },
      std::chrono::seconds(20)))
      << ConfigRoute(port);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(std::chrono::seconds(20)), 0) << agent.Stderr();
}

}  // namespace
}  // namespace k3

namespace k3 {
namespace {

// On a host whose only cgroup mount is the unified hierarchy (made so in a private mount
// namespace here: the v1 mounts go, a cgroup2 mount takes their place) the agent finds its own
// group and, since the cpu controller is not offered to it here, leaves the weight to the
// service manager and says so once.
TEST(AgentBinaryTest, UnifiedOnlyHostLeavesTheWeightToTheServiceManager) {
  if (testing::RunToEnd({"/usr/bin/unshare", "-m", "/bin/true"}) != 0) {
    GTEST_SKIP() << "no private mount namespace";
  }
  TempDir dir;
  const std::string logdir = (dir.path() / "log").string();
  const std::string cfg = dir.Write("cfg.json", MinimalConfig(logdir));
  Subprocess agent({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                    fmt::format("umount -R /sys/fs/cgroup 2>/dev/null; "
                                "mount -t cgroup2 none /sys/fs/cgroup && exec {} -c {}",
                                K3_AGENT_BIN, cfg)});
  ASSERT_TRUE(agent.WaitForStdout("[main] start agent success", std::chrono::seconds(30)))
      << agent.Stderr();
  const std::string wanted = "[INFO][cgroup][StartCGroup] cgroup v2: no group of the agent's own "
                             "under /sys/fs/cgroup";
  EXPECT_TRUE(Eventually([&] { return AgentLogs(logdir).find(wanted) != std::string::npos; },
                         std::chrono::seconds(20)))
      << AgentLogs(logdir);
  const std::string logs = AgentLogs(logdir);
  EXPECT_NE(logs.find("its CPU weight comes from the service manager (CPUWeight=5)"),
            std::string::npos);
  EXPECT_EQ(logs.find("cgroup arm is not mount"), std::string::npos) << logs;
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace k3

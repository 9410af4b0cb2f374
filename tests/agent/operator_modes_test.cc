// Starts the real agent executable in its operator modes, -once and -check.

#include <filesystem>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "testutil/loopback_listener.h"
#include "testutil/subprocess.h"
#include "testutil/temp_dir.h"

namespace k3 {
namespace {

using testing::RunToEnd;
using testing::TempDir;

// Sorted because directory iteration has no defined order, and relative to dir so that the result
// does not depend on where the temporary directory is. Subdirectories are listed too, even empty
// ones.
std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// No address, so the running agent would resolve one through `zk` at once; a listener stands
// where ZooKeeper would be, to see whether anything connects. Relative directories, so that
// anything written would land in the working directory.
std::string OnceConfig(int zk_port) {
  // A doubled brace is a literal one to fmt, so the port is the only field filled in.
  return fmt::format(R"({{
  "ip": "", "zk": "127.0.0.1:{}",
  "heartbeat": {{"ns": "/kestrel3/heartbeat", "enabled": true}},
  "transfer": {{"ns": "/kestrel3/transfer", "enabled": true, "interval": 5}},
  "log": {{"logdir": "log", "logprefix": "agent_"}},
  "http": {{"enabled": true, "listen_port": 0}},
  "resend": {{"enabled": true, "datadir": "var/resend"}},
  "collector": {{"klogrules": [{{"Name": "EXT4-fs error", "ShortName": "fs"}}]}}
}})",
                     zk_port);
}

TEST(OperatorModesTest, OncePrintsSamplesAndLeavesNothingBehind) {
  TempDir dir;
  testing::LoopbackListener zk;
  const std::string cfg = dir.Write("cfg.json", OnceConfig(zk.port()));

  std::string out, err;
  ASSERT_EQ(RunToEnd({K3_AGENT_BIN, "-once", "-c", cfg}, &out, &err, dir.path().string()), 0)
      << err;
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test: nothing may come before the table header on standard output.
  EXPECT_EQ(out.rfind("METRIC ", 0), 0u) << out;
  // The space after each name marks the end of the METRIC column, so a longer metric that merely
  // starts the same does not count.
  for (const char* metric : {"sys.host.memory.used ", "sys.host.loadavg1min ",
                             "sys.host.cpu.usage ", "sys.host.kernel.log "}) {
    EXPECT_NE(out.find(metric), std::string::npos) << metric << " missing from\n" << out;
  }
  // The report goes to standard error, apart from the samples. Its count of failed collectors is
  // left open here.
  EXPECT_NE(err.find(" failed\n"), std::string::npos) << err;

  std::string lines;
  // The flags are accepted with two dashes as well as with one.
  ASSERT_EQ(RunToEnd({K3_AGENT_BIN, "--once", "--json", "-c", cfg}, &lines, &err,
                     dir.path().string()),
            0)
      << err;
  std::istringstream in(lines);
  int samples = 0;
  // Every line must parse as a JSON value by itself, so a heading or a log line among the samples
  // would fail the test.
  for (std::string line; std::getline(in, line); ++samples) {
    auto j = json::Parse(line);
    ASSERT_TRUE(j.ok()) << line;
    for (const char* key : {"collector", "metric", "tags", "value", "type", "step"}) {
      EXPECT_TRUE(j->contains(key)) << key << " in " << line;
    }
  }
  EXPECT_GT(samples, 10);

  // No ZooKeeper session (not even an address lookup), no log, no resend file.
  EXPECT_FALSE(zk.ConnectionWaiting());
  // The configuration file written above is the one entry allowed; even an empty log or var
  // directory would show up here.
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"cfg.json"});
}

TEST(OperatorModesTest, CheckPrintsTheRecordAndWarnsOrFails) {
  TempDir dir;
  // The key tokn is misspelt on purpose, beside the real token. It gives one warning and the empty
  // zk the other, which makes the "2 warnings" expected below.
  const std::string cfg = dir.Write(
      "cfg.json", R"({"zk": "", "transfer": {"token": "s3cret", "tokn": "x"},
                      "log": {"logdir": "/var/log/k3"}, "resend": {"datadir": "/var/lib/r"}})");
  std::string out, err;
  ASSERT_EQ(RunToEnd({K3_AGENT_BIN, "-check", "-c", cfg}, &out, &err), 0) << err;
  auto record = json::Parse(out);
  ASSERT_TRUE(record.ok()) << out;
  // The printed record masks the token, so the secret must not occur anywhere in the output.
  EXPECT_EQ((*record)["transfer"]["token"], "****");
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
  EXPECT_NE(err.find("warning: unknown key transfer.tokn"), std::string::npos) << err;
  EXPECT_NE(err.find("warning: zk is empty"), std::string::npos) << err;
  EXPECT_NE(err.find(cfg + ": configuration loads, 2 warnings\n"), std::string::npos) << err;

  // An empty file is a load error and not a configuration of defaults: exit status 1, no record on
  // standard output and the reason on standard error.
  EXPECT_EQ(RunToEnd({K3_AGENT_BIN, "-check", "-c", dir.Write("empty.json", "")}, &out, &err), 1);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("error: [ERROR][config][LoadConfig] parse config file:"), std::string::npos)
      << err;
  EXPECT_NE(err.find("the file is empty"), std::string::npos) << err;
}

}  // namespace
}  // namespace k3

namespace k3 {
namespace {

// Every sample of `-once -json` output: "metric tags" -> value.
std::map<std::string, double> OnceSamples(const std::string& json_lines) {
  std::map<std::string, double> samples;
  std::istringstream in(json_lines);
  for (std::string line; std::getline(in, line);) {
    auto j = json::Parse(line);
    if (!j.ok()) continue;
    samples[(*j)["metric"].get<std::string>() + " " + (*j)["tags"].get<std::string>()] =
        (*j)["value"].get<double>();
  }
  return samples;
}

std::string RootConfig(const std::string& root) {
  return fmt::format(R"({{"ip": "127.0.0.1", "zk": "", "transfer": {{"enabled": true}},
    "collector": {{"filesys": {{"fileSystem": {{"whitelist": ["ext4", "xfs", "btrfs"]}},
                                "mountDevice": {{"whitelist": ["/dev/"]}}}},
                   "diskstats": {{"deviceName": {{"whitelist": ["vd", "sd", "nvme", "xvd"]}}}}}},
    "host": {{"root": "{}"}}}})",
                     root);
}

// A host root that is missing, a file, or a directory without /proc is refused by -check,
// -once and the agent's start alike, naming what is wrong.
TEST(HostRootTest, UnusableRootIsRefusedByEveryMode) {
  TempDir dir;
  const std::string file = dir.Write("not-a-dir", "");
  std::filesystem::create_directories(dir.path() / "empty");
  const std::pair<std::string, std::string> cases[] = {
      {(dir.path() / "missing").string(), "no such file or directory"},
      {file, "is not a directory"},
      {(dir.path() / "empty").string(), "holds no /proc: open /proc/stat"},
  };
  for (const auto& [root, reason] : cases) {
    const std::string cfg = dir.Write("cfg.json", RootConfig(root));
    for (const char* mode : {"-check", "-once"}) {
      std::string out, err;
      EXPECT_EQ(RunToEnd({K3_AGENT_BIN, mode, "-c", cfg}, &out, &err), 1) << mode << " " << root;
      EXPECT_NE(err.find("host.root " + root), std::string::npos) << mode << ": " << err;
      EXPECT_NE(err.find(reason), std::string::npos) << mode << ": " << err;
    }
  }
  std::string out, err;
  const std::string cfg = dir.Write("cfg.json", RootConfig(file));
  EXPECT_EQ(RunToEnd({K3_AGENT_BIN, "-c", cfg}, &out, &err), 1);
  EXPECT_NE(err.find("[ERROR][config][HostRoot] host.root " + file + " is not a directory"),
            std::string::npos)
      << err;
}

// -once against a small fixture tree reports the tree's values, not the machine's.
TEST(HostRootTest, OnceReadsTheFixtureTree) {
  TempDir root;
  root.Write("proc/stat", testing::ReadFile(std::string(K3_SOURCE_DIR) +
                                            "/tests/host/fixtures/proc/host/proc/stat"));
  root.Write("proc/loadavg", "7.50 3.25 1.00 2/345 6789\n");
  root.Write("proc/meminfo",
             "MemTotal:        1048576 kB\nMemFree:          262144 kB\n"
             "MemAvailable:     524288 kB\nBuffers:               0 kB\nCached:                0 kB\n"
             "SwapTotal:             0 kB\nSwapFree:              0 kB\n");
  TempDir dir;
  const std::string cfg = dir.Write("cfg.json", RootConfig(root.path().string()));
  std::string out, err;
  RunToEnd({K3_AGENT_BIN, "-once", "-json", "-c", cfg}, &out, &err, dir.path().string());
  const std::map<std::string, double> samples = OnceSamples(out);
  EXPECT_EQ(samples.at("sys.host.loadavg1min "), 7.5) << out;
  EXPECT_EQ(samples.at("sys.host.loadavg15min "), 1.0);
  EXPECT_EQ(samples.at("sys.host.memory.used.percent "), 50.0) << out;
}

// What a container sees with the host's /proc, /sys and /etc bind-mounted into a tree: the same
// metric families as a run under "/", and the same host values within a tolerance.
TEST(HostRootTest, BindMountedHostTreeGivesTheHostsReadings) {
  if (RunToEnd({"/usr/bin/unshare", "-m", "/bin/true"}) != 0) GTEST_SKIP() << "no private mount namespace";
  TempDir tree;
  for (const char* d : {"proc", "sys", "etc"}) std::filesystem::create_directories(tree.path() / d);
  TempDir dir;
  const std::string direct_cfg = dir.Write("direct.json", RootConfig("/"));
  const std::string tree_cfg = dir.Write("tree.json", RootConfig(tree.path().string()));
  const std::string t = tree.path().string();
  std::string direct_out, tree_out, err;
  RunToEnd({K3_AGENT_BIN, "-once", "-json", "-c", direct_cfg}, &direct_out, &err,
           dir.path().string());
  const std::string script = fmt::format(
      "mount --bind /proc {0}/proc && mount --bind /sys {0}/sys && mount --bind /etc {0}/etc && "
      "exec {1} -once -json -c {2}",
      t, K3_AGENT_BIN, tree_cfg);
  RunToEnd({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script}, &tree_out, &err, dir.path().string());
  const std::map<std::string, double> direct = OnceSamples(direct_out);
  const std::map<std::string, double> in_tree = OnceSamples(tree_out);
  ASSERT_GT(direct.size(), 20u) << direct_out;

  auto families = [](const std::map<std::string, double>& samples) {
    std::set<std::string> names;
    for (const auto& [key, value] : samples) names.insert(key.substr(0, key.find(' ')));
    return names;
  };
  EXPECT_EQ(families(in_tree), families(direct)) << err;
  // Host facts that barely move between two runs a second apart.
  for (const char* key : {"sys.host.memory.used.percent ", "sys.host.memory.swap.used.percent ",
                          "sys.host.open.file.max "}) {
    if (!direct.contains(key)) continue;
    ASSERT_TRUE(in_tree.contains(key)) << key;
    EXPECT_NEAR(in_tree.at(key), direct.at(key), 5 + 0.05 * direct.at(key)) << key;
  }
  // The filesystem of "/" is measured under the tree (same file system as the tree's /tmp).
  // Other mounts may come and go between the two runs (tests that mount file systems).
  int mounts = 0;
  for (const auto& [key, value] : direct) {
    if (key.rfind("sys.host.disk.df.used.percent", 0) != 0) continue;
    if (key.size() < 8 || key.compare(key.size() - 8, 8, ",mount=/") != 0) continue;
    ++mounts;
    ASSERT_TRUE(in_tree.contains(key)) << key;
    EXPECT_NEAR(in_tree.at(key), value, 1) << key;
  }
  EXPECT_GT(mounts, 0) << direct_out;
}

}  // namespace
}  // namespace k3

// Starts the real agent executable in its operator modes, -once and -check.

#include <filesystem>
#include <algorithm>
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

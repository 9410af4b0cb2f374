/*
 * Checks what the configuration check says about a file: the warnings, the effective values and
 * the errors for files that do not load. The warning tests start from kQuiet, a configuration that
 * draws none, and merge a small patch into it with Quiet; WarningsFor then parses the text and
 * gathers both kinds of warning. The last two tests go through CheckConfigFile with real files in
 * a temporary directory, which joins the same steps into one report or one error.
 */
#include "agent/config_check.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testutil/temp_dir.h"

namespace k3::agent {
namespace {

using json::Json;
using testing::TempDir;

// Settings that draw no warning; each case below changes one thing.
constexpr char kQuiet[] = R"({
  "zk": "127.0.0.1:2181",
  "log": {"logdir": "/var/log/k3"},
  "resend": {"datadir": "/var/lib/k3/resend"},
  "http": {"enabled": true, "listen_port": 1988}
})";

// The text is parsed twice because the two checks need different views: the typed configuration
// has no place for unknown keys, and the raw JSON still shows them. Unknown keys come first in the
// result, then the warnings about values.
std::vector<std::string> WarningsFor(const std::string& text) {
  auto cfg = config::ParseConfig(text);
  EXPECT_TRUE(cfg.ok()) << cfg.error();
  auto file = json::Parse(text);
  EXPECT_TRUE(file.ok());
  std::vector<std::string> out = UnknownKeys(*file);
  for (std::string& w : ConfigWarnings(**cfg, *file)) out.push_back(std::move(w));
  return out;
}

// `patch` merged into kQuiet.
std::string Quiet(const std::string& patch) {
  // A merge patch replaces single members and leaves their neighbours alone, so {"log": {"logdir":
  // "log"}} changes one setting. A null removes the member, which is how the table reaches the
  // built-in default of resend.datadir.
  Json j = Json::parse(kQuiet);
  j.merge_patch(Json::parse(patch));
  return j.dump();
}

TEST(ConfigCheckTest, WarningsTable) {
  struct Case {
    std::string patch;
    std::string expected;  // a part of the one warning expected; empty: none
  } cases[] = {
      {"{}", ""},
      {R"({"log": {"logdir": "log"}})", "log.logdir \"log\" is a relative path"},
      {R"({"log": {"logdir": ""}})", "log.logdir \"log\" is a relative path"},  // the default
      {R"({"resend": {"datadir": null}})", "resend.datadir \"./var/resend\" is a relative path"},
      // The gray store is used only with a gray service.
      {R"({"resend": {"datadirgray": "gray"}})", ""},
      {R"({"resend": {"datadirgray": "gray"}, "transfer": {"gray": "/ns/gray"}})",
       "resend.datadirgray \"gray\""},
      {R"({"collector": {"klogfile": "messages"}})", "collector.klogfile \"messages\""},
      {R"({"http": {"admin_loopback_only": false}})", "admin routes"},
      {R"({"http": {"admin_loopback_only": false, "enabled": false}})", ""},
      {R"({"zk": ""})", "zk is empty"},
      {R"({"interval": {"cpu": 0}})", "interval.cpu is 0: a period must be at least 1 s; the agent "
                                      "uses 60 s"},
      {R"({"heartbeat": {"lists_interval": -5}})", "heartbeat.lists_interval is -5"},
      {R"({"package": {"frequency": 0}})", "the agent uses 5 s"},
      {R"({"interval": {"agent": 0}})", "10 s for the process sampling"},
      {R"({"Interval": {"CPU": 1}})", ""},  // letter case as the loader takes it
      {R"({"transfer": {"tokn": "x"}})", "transfer.tokn"},
      {R"({"collector": {"processes": [{"ProcessName": "a", "Typo": 1}]}})",
       "collector.processes[0].Typo"},
      {R"({"extra": {"a": 1}})", "extra"},
  };
  // Every patch goes through the same steps, and an empty expectation means that no warning at all
  // may appear.
  for (const Case& c : cases) {
    std::vector<std::string> w = WarningsFor(Quiet(c.patch));
    if (c.expected.empty()) {
      EXPECT_TRUE(w.empty()) << c.patch << ": " << (w.empty() ? "" : w[0]);
      continue;
    }
    // Demanding exactly one warning also shows that the patch sets off no others. The check must
    // stop the test here, as w[0] is read next.
    ASSERT_EQ(w.size(), 1u) << c.patch << (w.empty() ? "" : ": " + w[0]);
    EXPECT_NE(w[0].find(c.expected), std::string::npos) << w[0];
  }
}

// The input mixes values that are set, left out and out of range. Valid ones must come back
// unchanged, such as the transfer interval of 30, and missing ones as their defaults, such as 60
// for interval.cpu.
TEST(ConfigCheckTest, EffectiveRecordFillsDefaultsAndMasksTheToken) {
  auto cfg = config::ParseConfig(
      R"({"transfer": {"token": "s3cret", "interval": 30}, "log": {"logretention": 60},
          "resend": {"maxbytes": -1, "max_rate": -0.5}, "heartbeat": {"ring_points": 0},
          "discovery": {"zk_session_timeout_ms": -5, "watch_jitter_ms": -1,
                        "refresh_jitter": 7}})");
  ASSERT_TRUE(cfg.ok());
  Json j = EffectiveConfigJson(**cfg);
  // The record is meant for display, so the real token must not appear in it.
  EXPECT_EQ(j["transfer"]["token"], "****");
  EXPECT_EQ(j["transfer"]["interval"], 30);
  EXPECT_EQ(j["interval"]["cpu"], 60);
  EXPECT_EQ(j["interval"]["agent"], 10);
  EXPECT_EQ(j["heartbeat"]["lists_interval"], 300);
  EXPECT_EQ(j["log"]["logdir"], "log");
  EXPECT_EQ(j["log"]["loglevel"], "DEBUG");
  // The file asks for 60, which is below the lowest value accepted, and the record shows 3600, the
  // value in force.
  EXPECT_EQ(j["log"]["logretention"], 3600);
  EXPECT_EQ(j["log"]["logprefix"], "");  // empty switches log cleanup off: shown as it is
  EXPECT_EQ(j["resend"]["datadir"], "./var/resend");
  // A negative limit falls back to the default constant instead of being raised to zero; the rate
  // below behaves the same way.
  EXPECT_EQ(j["resend"]["maxbytes"], config::kDefaultResendMaxBytes);
  EXPECT_EQ(j["resend"]["max_rate"], config::kDefaultResendMaxRate);
  // The shift gives 67108864 bytes, which is 64 MiB.
  EXPECT_EQ(j["http"]["max_inflight_body_bytes"], 64 << 20);
  EXPECT_EQ(j["heartbeat"]["ring_points"], 20);
  EXPECT_EQ(j["heartbeat"]["ring_hash"], "crc32");
  EXPECT_EQ(j["transfer"]["conn_max_age"], 600);
  EXPECT_EQ(j["discovery"]["zk_session_timeout_ms"], 3000);
  EXPECT_EQ(j["discovery"]["watch_jitter_ms"], 15000);
  EXPECT_EQ(j["discovery"]["refresh_jitter"], 1.0);  // a fraction above 1 is capped
}

TEST(ConfigCheckTest, FilesThatDoNotLoad) {
  TempDir dir;
  const std::string big = (dir.path() / "big.json").string();
  {
    // The temporary stream closes the file at the end of this statement, before the next one
    // changes its size.
    std::ofstream(big) << "{}";
    // One GiB is far above the limit of 16 MiB.
    std::filesystem::resize_file(big, uintmax_t{1} << 30);  // sparse: nothing is written
  }
  const std::string no_ca = (dir.path() / "no-ca.pem").string();
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.Write("empty.json", ""), "fail: the file is empty"},
      {dir.Write("blank.json", " \n\t"), "fail: the file is empty"},
      {dir.path().string(), "fail: Is a directory"},
      {big, "fail: larger than 16 MiB"},
      {(dir.path() / "missing.json").string(), "is not existent"},
      {dir.Write("array.json", "[]"), "parse config file:"},
      {dir.Write("mistyped.json", R"({"interval": {"cpu": "60"}})"), "interval.cpu"},
      {dir.Write("tls.json", R"({"transfer": {"tls": {"ca": ")" + no_ca + R"("}}})"),
       "[ERROR][config][LoadTls] transfer.tls.ca"},
  };
  // Every path must give an error and no report; the assertion guards the call to error(), which
  // needs a failed result.
  for (const Case& c : cases) {
    auto report = CheckConfigFile(c.path);
    ASSERT_FALSE(report.ok()) << c.path;
    EXPECT_NE(report.error().find(c.error), std::string::npos) << report.error();
  }
}

// One unknown key and one bad period in the same file must give two warnings, in the order
// WarningsFor uses: the key first, then the value.
TEST(ConfigCheckTest, ReportOfAFileThatLoads) {
  TempDir dir;
  auto report = CheckConfigFile(dir.Write("cfg.json", Quiet(R"({"transfer": {"tokn": "x"},
      "interval": {"net": 0}})")));
  ASSERT_TRUE(report.ok()) << report.error();
  ASSERT_EQ(report->warnings.size(), 2u);
  EXPECT_EQ(report->warnings[0], "unknown key transfer.tokn: the agent ignores it");
  EXPECT_NE(report->warnings[1].find("interval.net is 0"), std::string::npos);
  // The report carries the value the agent will run with, 60, and not the 0 written in the file.
  EXPECT_EQ(report->effective["interval"]["net"], 60);
}

}  // namespace
}  // namespace k3::agent

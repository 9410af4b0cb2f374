#include "core/config.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "core/config_fixture.h"
#include "core/json.h"
#include "testutil/temp_dir.h"

namespace k3::config {
namespace {

::testing::AssertionResult Contains(const std::string& text, const std::string& part) {
  // An empty part is found in any text. The result type lets a failed expectation print both
  // strings instead of just "false".
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << text << "\" lacks \"" << part << "\"";
}

::testing::AssertionResult BeginsWith(const std::string& text, const std::string& prefix) {
  // Stricter than Contains: the message has to start with the prefix, so text put in front of it
  // fails the test.
  if (text.starts_with(prefix)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << text << "\" does not begin with \"" << prefix
                                       << "\"";
}

// Each test starts from an empty current record.
class ConfigTest : public ::testing::Test {
 protected:
  // Without a fresh record, an address loaded by an earlier test would carry over, because a file
  // that names no address keeps the one in use.
  void SetUp() override { PublishConfig(std::make_shared<AgentConfig>()); }
  // Drops the test's record; Config() still returns an empty one after this.
  void TearDown() override { PublishConfig(nullptr); }

  // The fixture is built anew for each test, so files written by one test are not seen by the
  // next.
  k3::testing::TempDir dir_;
};

TEST_F(ConfigTest, ExampleFileReadsAndWritesBackEveryKey) {
  std::string text = k3::testing::ReadFile(std::string(K3_SOURCE_DIR) + "/etc/cfg.example.json");
  // Tells an unreadable or empty example file apart from one that does not parse.
  ASSERT_FALSE(text.empty());
  auto c = ParseConfig(text);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ((*c)->Zk(), "127.0.0.1:2181");
  EXPECT_EQ((*c)->TransferNs(), "/kestrel3/transfer");
  EXPECT_EQ((*c)->package.queuelen, 10000);
  EXPECT_EQ((*c)->collector.diskstats.device_name.whitelist.front(), "sd");
  // Writing the record out must give back the file's value exactly: no key lost, none renamed.
  EXPECT_EQ(ConfigToJson(**c, false), json::Parse(text).value());
}

TEST_F(ConfigTest, WrongTypesAndBrokenFilesFailWithTheParseMessage) {
  struct Case {
    const char* name;
    const char* text;
    const char* detail;  // part of the parser's message
  } cases[] = {
      {"text for integer", R"({"package":{"size":"100"}})", "package.size"},
      {"fraction for integer", R"({"package":{"size":1.5}})", "package.size"},
      {"out of range int64", R"({"resend":{"splittime":9223372036854775808}})", "resend.splittime"},
      {"out of range int32", R"({"limit":{"memory":2147483648}})", "limit.memory"},
      {"text for double", R"({"limit":{"cpu":"0.5"}})", "limit.cpu"},
      {"number for boolean", R"({"http":{"enabled":1}})", "http.enabled"},
      {"number for text", R"({"ip":10})", "ip"},
      {"non-list for list", R"({"collector":{"ifaceprefix":"eth"}})", "collector.ifaceprefix"},
      {"list of non-texts", R"({"collector":{"ifaceprefix":["eth",1]}})", "collector.ifaceprefix"},
      {"nested list wrong",
       R"({"collector":{"filesys":{"mountPoint":{"blacklist":{}}}}})",
       "collector.filesys.mountPoint.blacklist"},
      {"section not an object", R"({"transfer":"x"})", "transfer"},
      {"process not an object", R"({"collector":{"processes":["nginx"]}})",
       "collector.processes[0]"},
      {"process kind as text",
       R"({"collector":{"processes":[{"ProcessName":"a","ProcessType":"1"}]}})",
       "collector.processes[0].ProcessType"},
      {"negative port", R"({"collector":{"ports":[22,-1]}})", "collector.ports"},
      {"rules not a list", R"({"collector":{"klogrules":{"Name":"x"}}})", "collector.klogrules"},
      {"unknown gathering method", R"({"collector":{"gather":"ss"}})", "collector.gather"},
      {"gathering method not text", R"({"collector":{"gather":1}})", "collector.gather"},
      {"unknown kernel-log source", R"({"collector":{"klogsource":"journal"}})",
       "collector.klogsource"},
      {"unknown ring hash", R"({"heartbeat":{"ring_hash":"md5"}})", "heartbeat.ring_hash"},
      {"non-object top level", R"([{"ip":"10.0.0.1"}])", "GlobalConfig"},
      {"text top level", R"("cfg")", "GlobalConfig"},
      {"truncated", R"({"ip":"10.0.0.1","zk":)", "parse"},
      {"empty file", "", "parse"},
  };
  auto before = Config();
  before->SetIp("10.9.9.9");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.Write("cfg.json", c.text);
    Status s = TryLoadConfig(path, true);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(BeginsWith(s.error(),
                           "[ERROR][config][LoadConfig] parse config file: " + path + " fail: "));
    EXPECT_TRUE(Contains(s.error(), c.detail));
    EXPECT_EQ(Config(), before);  // no partial load
  }
  EXPECT_EQ(Config()->Ip(), "10.9.9.9");
}

TEST_F(ConfigTest, KeysMatchWithoutCaseExactWinsAndWriteBackUsesTableSpelling) {
  // The input mixes three things: a key given in two spellings, keys whose case differs from the
  // table's, and a key the tables do not know.
  auto c = ParseConfig(R"({
    "IP": "10.1.1.1", "ip": "10.2.2.2",
    "plugin": {"DIR": "/opt/plugin"},
    "Transfer": {"NS": "/ns/t", "Interval": 30},
    "HTTP": {"Listen_Port": 2000},
    "Collector": {"DiskStats": {"devicename": {"WhiteList": ["sd"]}}},
    "unknown": {"whatever": [1, 2]}
  })");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ((*c)->Ip(), "10.2.2.2");
  EXPECT_EQ((*c)->plugin.dir, "/opt/plugin");
  EXPECT_EQ((*c)->TransferNs(), "/ns/t");
  EXPECT_EQ((*c)->TransferInterval(), 30);
  EXPECT_EQ((*c)->http.listen_port, 2000);
  EXPECT_EQ((*c)->collector.diskstats.device_name.whitelist, std::vector<std::string>{"sd"});

  std::string out = ConfigToJsonText(**c, false);
  EXPECT_TRUE(Contains(out, R"("Plugin":{"dir":"/opt/plugin","wget":""})"));
  // Of the http keys the input has the port alone. The absent ones are written as false and 0, but
  // admin_loopback_only as true, so leaving that key out keeps the restriction on.
  EXPECT_TRUE(Contains(out, R"("http":{"admin_loopback_only":true,"enabled":false,"listen_port":2000,"max_inflight_body_bytes":0})"));
  EXPECT_TRUE(Contains(out, R"("deviceName":{"blacklist":[],"whitelist":["sd"]})"));
  // Unknown keys do not fail the parse; they are dropped and so do not survive a write.
  EXPECT_FALSE(Contains(out, "unknown"));
  // The search is case sensitive and includes the quotes, so the "Plugin" written above does not
  // match.
  EXPECT_FALSE(Contains(out, "\"plugin\""));
}

TEST_F(ConfigTest, AbsentAndNullSectionsAreFilledWithEmptyValues) {
  auto c = ParseConfig(R"({"transfer": null, "ip": null,
                           "collector": {"diskstats": null,
                                         "filesys": {"mountPoint": {"whitelist": null}}}})");
  ASSERT_TRUE(c.ok()) << c.error();
  const AgentConfig empty;
  // Compares values, not pointers: a null key must leave its field just as an absent key does.
  EXPECT_TRUE(**c == empty);
  // Every section and list is still written out.
  json::Json out = ConfigToJson(**c, false);
  for (const char* section : {"Plugin", "heartbeat", "transfer", "interval", "log", "limit",
                              "collector", "http", "package", "resend"}) {
    // Uses contains() because indexing a non-const Json creates the missing key, which would hide
    // the loss being tested for.
    EXPECT_TRUE(out.contains(section)) << section;
  }
  // The null in the input comes back as an empty list, so readers of the output find an array
  // here.
  EXPECT_EQ(out["collector"]["filesys"]["mountPoint"]["whitelist"], json::Json::array());
  EXPECT_EQ(out["ip"], "");
}

TEST_F(ConfigTest, WrittenTextParsesBackToTheSameRecord) {
  auto original = EveryFieldSet();
  // Written unmasked, otherwise the token would be read back as "****" and the records would
  // differ.
  std::string text = ConfigToJsonText(*original, false);
  auto back = ParseConfig(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(**back == *original) << text;
  // Compares the texts as well, which catches a difference that the record's own equality does not
  // look at.
  EXPECT_EQ(ConfigToJsonText(**back, false), text);
  EXPECT_TRUE(BeginsWith(text, R"({"Plugin":{"dir":"/p\u003c\u0026\u003e")"));
}

TEST_F(ConfigTest, TokenIsMaskedOnlyWhenAsked) {
  auto c = EveryFieldSet();
  EXPECT_EQ(ConfigToJson(*c, true)["transfer"]["token"], "****");
  EXPECT_EQ(ConfigToJson(*c, false)["transfer"]["token"], c->transfer.token);
  // An empty token stays empty even when masking is on, so the masked output still shows whether a
  // token is set.
  c->transfer.token.clear();
  EXPECT_EQ(ConfigToJson(*c, true)["transfer"]["token"], "");
}

TEST_F(ConfigTest, LoadFailuresGiveTheirLinesAndKeepTheCurrentRecord) {
  std::string good = dir_.Write("good.json", R"({"ip":"10.3.3.3"})");
  // A successful load first, so that the failures below have a known record and a known path to
  // preserve.
  ASSERT_TRUE(TryLoadConfig(good, false).ok());
  auto loaded = Config();
  std::string missing = (dir_.path() / "absent.json").string();
  std::string directory = dir_.path().string();

  Status s = TryLoadConfig("", true);
  EXPECT_EQ(s.error(), "[ERROR][config][LoadConfig] use -c to specify configuration file");
  s = TryLoadConfig(missing, true);
  EXPECT_EQ(s.error(), "[ERROR][config][LoadConfig] config file: " + missing +
                           " is not existent. maybe you need `mv cfg.example.json cfg.json`");
  s = TryLoadConfig(directory, true);
  EXPECT_EQ(s.error(), "[ERROR][config][LoadConfig] read config file: " + directory +
                           " fail: Is a directory");
  // A huge file (here sparse: no disk is used) is refused without being read.
  std::string huge = dir_.Write("huge.json", "{}");
  // 1ull << 30 is 1 GiB, 64 times the 16 MiB bound named in the message.
  std::filesystem::resize_file(huge, 1ull << 30);
  s = TryLoadConfig(huge, true);
  EXPECT_EQ(s.error(), "[ERROR][config][LoadConfig] read config file: " + huge +
                           " fail: larger than 16 MiB");

  // Four failures later both the record, compared by pointer, and the remembered path are those of
  // the good file.
  EXPECT_EQ(Config(), loaded);
  EXPECT_EQ(ConfigFile(), good);
}

TEST_F(ConfigTest, LoadPublishesRemembersPathAndAnnounces) {
  std::string first = dir_.Write("a.json", R"({"ip":"10.3.3.3","zk":"127.0.0.1:2181"})");
  std::string second = dir_.Write("b.json", R"({"transfer":{"gray":"/g"}})");

  ::testing::internal::CaptureStderr();
  // With false as second argument a successful load prints nothing; true below asks for the
  // success line.
  ASSERT_TRUE(TryLoadConfig(first, false).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Config()->Ip(), "10.3.3.3");
  EXPECT_EQ(ConfigFile(), first);

  // Keeping this reference holds the old record alive, so its address cannot be reused and the
  // pointer comparison after the reload is meaningful.
  auto old = Config();
  ::testing::internal::CaptureStderr();
  LoadConfig(second, true);
  EXPECT_TRUE(Contains(::testing::internal::GetCapturedStderr(),
                       "[INFO][config][LoadConfig] read config file: " + second + " success\n"));
  // A reload replaces the record whole, except that a file without an address keeps the one
  // in use (resolved or configured): samples never get an empty endpoint.
  EXPECT_EQ(Config()->Ip(), "10.3.3.3");
  EXPECT_EQ(Config()->transfer.gray, "/g");
  EXPECT_EQ(ConfigFile(), second);
  // The reload published a new object instead of editing the one that other holders still read.
  EXPECT_NE(Config(), old);
  EXPECT_EQ(old->Ip(), "10.3.3.3");  // holders of the old record keep a consistent view

  // A file that names an address replaces it.
  std::string third = dir_.Write("c.json", R"({"ip":"10.4.4.4"})");
  ASSERT_TRUE(TryLoadConfig(third, false).ok());
  EXPECT_EQ(Config()->Ip(), "10.4.4.4");
}

TEST_F(ConfigTest, ConfigIsNeverNull) {
  PublishConfig(nullptr);
  ASSERT_NE(Config(), nullptr);
  EXPECT_EQ(Config()->Ip(), "");
}

}  // namespace
}  // namespace k3::config

/*
 * Runs the API handlers in process, without a listener or a socket. A helper finds a route by path
 * and calls its handler with a hand-made request, and the tests check the reply together with the
 * state behind it. That state, the configuration and the log, is shared by the process, so the
 * fixture loads a new configuration file before each test. The reload tests rewrite or remove that
 * file and call the route again.
 */
#include "http/api_routes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <regex>

#include "collect/host_gauges.h"
#include "core/config.h"
#include "core/json.h"
#include "http/metrics_route.h"
#include "log/logger.h"
#include "testutil/temp_dir.h"
#include "route_sources_for_test.h"

namespace k3::http {
namespace {

// The route table is built anew on each call, so whatever carries over between calls, such as
// request counts, lives outside it. The method is taken from the route itself, so a wrong method
// is not tested here.
Response Call(const std::string& path, std::map<std::string, std::string> query = {},
              std::map<std::string, std::string> headers = {}) {
  for (const Route& r : ApiRoutes(SourcesForTest())) {
    if (r.path == path) {
      Request req;
      req.method = r.method;
      req.path = path;
      // Moving inside the loop is sound because the function returns in the same pass.
      req.query = std::move(query);
      req.headers = std::move(headers);
      return r.handler(req);
    }
  }
  // An unknown path fails the test but does not end it; the caller goes on with a default
  // Response.
  ADD_FAILURE() << "no route " << path;
  return {};
}

std::string Gunzip(const std::string& z) {
  z_stream zs{};
  // 15 is the largest window and the added 16 makes zlib expect a gzip header in place of its own.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // Everything is inflated in one call, so the output has to fit in these 4 MiB (1 << 22 bytes); a
  // larger body would not reach Z_STREAM_END.
  std::string out(1 << 22, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  zs.avail_in = static_cast<uInt>(z.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

class ApiRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The raw string is closed and reopened to insert the temporary log directory. The token is a
    // marker that the config test searches for in the reply.
    cfg_path_ = dir_.Write("cfg.json", R"({"ip": "127.0.0.3", "zk": "127.0.0.1:2181",
      "transfer": {"token": "secret-token-1", "ns": "/k/t"},
      "log": {"logdir": ")" + (dir_.path() / "log").string() + R"(", "loglevel": "INFO"}})");
    // Reload requests name no file: the route reads this path again, so a test changes the outcome
    // by rewriting cfg.json.
    ASSERT_TRUE(config::TryLoadConfig(cfg_path_, false).ok());
  }
  testing::TempDir dir_;
  std::string cfg_path_;
};

TEST_F(ApiRoutesTest, DescriptionsVersionAndConfig) {
  Response api = Call("/api");
  EXPECT_EQ(api.content_type, kJsonType);
  auto doc = json::Parse(api.body);
  ASSERT_TRUE(doc.ok());
  // A route added to or dropped from the descriptions changes this count.
  EXPECT_EQ(doc->size(), 12u);
  EXPECT_EQ((*doc)["/api/upload"], "上传监控数据(新)");

  auto version = json::Parse(Call("/api/version").body);
  ASSERT_TRUE(version.ok());
  EXPECT_EQ((*version)["version"], "2.4.3");
  EXPECT_EQ((*version)["status"], "running");
  // The commit differs between builds, so its form is checked: exactly 40 lowercase hex digits, as
  // regex_match has to cover the whole string.
  EXPECT_TRUE(std::regex_match((*version)["commitNo"].get<std::string>(),
                               std::regex("[0-9a-f]{40}")));

  Response cfg = Call("/api/config");
  // The whole body is searched, so the token may not turn up under another key either.
  EXPECT_EQ(cfg.body.find("secret-token-1"), std::string::npos) << cfg.body;
  EXPECT_NE(cfg.body.find(R"("token":"****")"), std::string::npos);
  EXPECT_NE(cfg.body.find(R"("ip":"127.0.0.3")"), std::string::npos);
}

TEST_F(ApiRoutesTest, CacheTypesAndDebugSetters) {
  // Type names are case-sensitive: "Disk" and "PROC" are as unknown as "other". The empty entry
  // sends no type at all.
  for (std::string type : {"", "Disk", "PROC", "other"}) {
    std::map<std::string, std::string> q;
    if (!type.empty()) q["type"] = type;
    Response r = Call("/api/cache", q);
    EXPECT_EQ(r.status, 200);
    // The quotes inside the raw string are part of the body, which is a JSON string; an unknown
    // type still answers 200.
    EXPECT_EQ(r.body, R"("No this Map")") << type;
  }
  auto proc = json::Parse(Call("/api/cache", {{"type", "proc"}}).body);
  ASSERT_TRUE(proc.ok());
  EXPECT_TRUE(proc->is_array());
  EXPECT_EQ(proc->size(), 2u);
  auto disk = json::Parse(Call("/api/cache", {{"type", "disk"}}).body);
  ASSERT_TRUE(disk.ok());
  EXPECT_TRUE(disk->is_object());

  EXPECT_EQ(Call("/debug/zk").body, R"("")");  // no addr clears the connection string
  EXPECT_EQ(config::Config()->Zk(), "");
  EXPECT_NE(Call("/api/config").body.find(R"("zk":"")"), std::string::npos);
  // Angle brackets are escaped in the reply, while the next line shows the stored value unescaped.
  EXPECT_EQ(Call("/debug/transfer", {{"addr", "/k/<x>"}}).body, R"("/k/\u003cx\u003e")");
  EXPECT_EQ(config::Config()->TransferNs(), "/k/<x>");
}

TEST_F(ApiRoutesTest, MetricsHoldGaugesProcessFiguresAndOwnRequests) {
  collect::HostGaugeSet gauges;
  // The gauges have to be exposed before the request. None is ever set, hence the load average of
  // 0.
  collect::ExposeHostGauges(gauges, ExpositionForTest());
  // A request is counted after its own reply is built, so this first call is the 1 that the second
  // reply shows.
  Call("/api/metrics");
  Response r = Call("/api/metrics");
  EXPECT_EQ(r.content_type, kExpositionType);
  for (const char* want : {"sys_host_loadavg1min 0", "process_resident_memory_bytes",
                           "process_cpu_seconds_total", "process_open_fds",
                           R"(http_requests_total{handler="metrics",code="200",method="GET"} 1)"}) {
    EXPECT_NE(r.body.find(want), std::string::npos) << want << "\n" << r.body;
  }
  // The header name is given in lowercase, the form in which the handler looks it up.
  Response z = Call("/api/metrics", {}, {{"accept-encoding", "gzip, deflate"}});
  ASSERT_FALSE(z.headers.empty());
  EXPECT_EQ(z.headers[0], (std::pair<std::string, std::string>{"Content-Encoding", "gzip"}));
  EXPECT_NE(Gunzip(z.body).find("sys_host_loadavg1min"), std::string::npos);
}

TEST_F(ApiRoutesTest, ReloadReplacesTheRecordAndKeepsTheLogFile) {
  ASSERT_TRUE(log::TryInitLogger((dir_.path() / "log").string(), "", "", 0, "INFO").ok());
  log::INFOF("before reload");
  log::Flush();
  config::Config()->SetZk("changed");
  Response r = Call("/api/reload");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(config::Config()->Zk(), "127.0.0.1:2181");
  log::INFOF("after reload");
  log::Flush();
  int files = 0;
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "log")) {
    ++files;
    all += testing::ReadFile(e.path());
  }
  // A single file holding the lines from before and after shows that the reload did not start a
  // new log.
  EXPECT_EQ(files, 1);
  EXPECT_NE(all.find("[http][router] reload config,set the loglevel to INFO"), std::string::npos)
      << all;
  EXPECT_NE(all.find("after reload"), std::string::npos);
}

// A file that cannot be loaded is answered with the loader's error and changes nothing: the
// agent goes on with the configuration and the log it had.
TEST_F(ApiRoutesTest, ReloadOfABrokenFileKeepsTheRunningConfigurationAndLog) {
  ASSERT_TRUE(log::TryInitLogger((dir_.path() / "log").string(), "", "", 0, "INFO").ok());
  // Kept for an identity check: a failed reload must leave this very object published, not a fresh
  // one with equal values.
  const auto before = config::Config();
  struct Case {
    const char* name;
    std::string content;
    const char* problem;
  } cases[] = {
      {"malformed JSON", R"({"zk": )", "parse config file: "},
      {"wrong type", R"({"zk": 5})", "parse config file: "},
      {"not an object", "[1]", "parse config file: "},
  };
  // The last two cases are valid JSON and fail on their content: a number where zk needs a string,
  // and an array at the top level.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("cfg.json", c.content);
    Response r = Call("/api/reload");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find(std::string(c.problem) + cfg_path_ + " fail: "), std::string::npos)
        << r.body;
    EXPECT_EQ(config::Config(), before);
  }
  // A missing file is told apart from an unparsable one by its message, with the same status 500.
  std::filesystem::remove(cfg_path_);
  Response gone = Call("/api/reload");
  EXPECT_EQ(gone.status, 500);
  EXPECT_NE(gone.body.find(cfg_path_ + " is not existent"), std::string::npos) << gone.body;
  EXPECT_EQ(config::Config(), before);

  log::Flush();
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "log")) {
    all += testing::ReadFile(e.path());
  }
  EXPECT_NE(all.find("[http][router] reload config failed, the running configuration is kept: "
                     "[ERROR][config][LoadConfig] parse config file: " + cfg_path_),
            std::string::npos)
      << all;
  // The success line must be absent, as none of the reloads so far succeeded.
  EXPECT_EQ(all.find("reload config,set the loglevel"), std::string::npos) << all;

  // Mended, the same file loads again.
  dir_.Write("cfg.json", R"({"zk": "127.0.0.1:2182", "log": {"logdir": ")" +
                             (dir_.path() / "log").string() + R"(", "loglevel": "INFO"}})");
  EXPECT_EQ(Call("/api/reload").status, 200);
  // Port 2182 differs from the 2181 loaded in SetUp, so the value can only come from the mended
  // file.
  EXPECT_EQ(config::Config()->Zk(), "127.0.0.1:2182");
}

}  // namespace
}  // namespace k3::http

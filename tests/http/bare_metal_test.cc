/*
 * Drives the bare-metal HTTP handlers by direct calls, without a listener, and compares their
 * status, JSON body, log text and outgoing calls with fixed values. The fixture's Deps() wires the
 * handlers to objects the fixture owns: uploads pass through a real transfer client into
 * in-process sinks, while the heartbeat, plugin and kernel-log calls reach lambdas that note their
 * arguments and answer from protobuf messages. A test therefore fills those messages or sets the
 * failure switch first, calls the handler, then reads the sinks, the noted calls, the counter or
 * the log.
 */
#include "http/bare_metal.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "http/push_upload.h"
#include "push_test_support.h"

namespace k3::http {
namespace {

Request Post(const std::string& path, std::string body) {
  Request r;
  r.method = "POST";
  r.path = path;
  r.body = std::move(body);
  return r;
}

// Builds one element to splice into a MetricValues array. Nothing is checked here, so an empty
// metric or a zero timestamp reaches the handler as written, which the refusal cases rely on.
std::string Sample(const std::string& metric, const std::string& endpoint, const std::string& tags,
                   int64_t timestamp) {
  return json::Write(json::Json{{"Metric", metric},
                                {"Endpoint", endpoint},
                                {"Tags", tags},
                                {"Value", 2},
                                {"Timestamp", timestamp}});
}

// Thread-safe: the relayed heartbeat-service calls record their arguments under mu.
struct FakeHbs {
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
  // Not covered by mu, so tests change it between handler calls and not during one.
  bool down = false;

  void Note(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
};

class BareMetalTest : public ::testing::Test {
 protected:
  // The lambdas capture this, so the result must not outlive the fixture. They read plugins_,
  // klog_ and hbs_.down when called, so changes made after Deps() returns still take effect.
  BareMetalDeps Deps() {
    BareMetalDeps d{.config = backend_.Source(), .counters = counters_};
    d.third_part_upload = [this](kestrel3::TransferRequest& req, int attempt) {
      return backend_.client().ThirdPartUpload(req, attempt);
    };
    d.heartbeat_alive = [this](int64_t count,
                               const std::string& ip) -> Result<kestrel3::HeartbeatAliveResponse> {
      // Noted before the failure check, so a call that fails is recorded too; the heartbeat test
      // expects "alive 42" although the service is down by then.
      hbs_.Note(fmt::format("alive {} {}", count, ip));
      if (hbs_.down) return Error{"rpc error: code = Unavailable desc = down"};
      kestrel3::HeartbeatAliveResponse r;
      r.set_count(count);
      return r;
    };
    d.mine_plugins = [this](const std::string& ip) -> Result<kestrel3::MonitorItemsResponse> {
      hbs_.Note("plugins " + ip);
      if (hbs_.down) return Error{"down"};
      return plugins_;
    };
    d.kernel_log_keywords =
        [this](const std::string& host) -> Result<kestrel3::KernelLogConfResponse> {
      hbs_.Note("klog " + host);
      if (hbs_.down) return Error{"down"};
      return klog_;
    };
    return d;
  }

  // Declared first so that the logger is set up before the sinks start and its directory is
  // removed after they are gone.
  testsupport::TestLog log_;
  testsupport::SinkBackend backend_;
  FakeHbs hbs_;
  PushCounters counters_;
  kestrel3::MonitorItemsResponse plugins_;
  kestrel3::KernelLogConfResponse klog_;
};

TEST_F(BareMetalTest, RoutesServeTheFiveHandlers) {
  auto routes = BareMetalRoutes(Deps());
  std::vector<std::string> seen;
  for (const auto& r : routes) seen.push_back(r.method + " " + r.path);
  // The comparison is order-sensitive, and the call through routes[0] below depends on "GET /host"
  // being first.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /host", "POST /upload", "POST /heartbeat",
                                            "POST /process", "POST /klog"}));
  Request get;
  get.method = "GET";
  get.path = "/host";
  Response r = routes[0].handler(get);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, kJsonType);
  // The address is sent as a JSON string, so the quotes belong to the body.
  EXPECT_EQ(r.body, "\"10.2.3.4\"");
}

TEST_F(BareMetalTest, UploadForwardsUnderTheCompanionNameWithLooserRules) {
  backend_.UseConfig(/*gray=*/true);  // the gray service is not used on this route
  std::string body = R"({"SessionId":"m-1","Ip":"10.9.9.9","Token":"companion","MetricValues":[)" +
                     Sample("cpu.usage", "h1", "ab", 1700000000) + "]}";
  Response r = Upload4MiniHost(Post("/upload", body), Deps());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"Message":"ok","RetCode":0,"SessionId":"m-1","Total":1})");
  auto got = backend_.main().Samples();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ip, "10.2.3.4-minihost");
  EXPECT_EQ(got[0].metric, "cpu.usage");
  EXPECT_EQ(got[0].tags, "ab");
  EXPECT_EQ(backend_.gray().Stats().calls.at("Update"), 0);
  EXPECT_EQ(counters_.ThirdPartFailedNum.load(), 0);
}

TEST_F(BareMetalTest, UploadRefusalsAndWhichOnesCount) {
  struct {
    const char* name;
    std::string body;
    int code;
    // Expected rise of ThirdPartFailedNum. Refusals for a bad endpoint, a missing metric or
    // unreadable JSON leave it alone; a bad timestamp, an empty token or an empty sample list adds
    // one.
    int64_t counted;
  } cases[] = {
      {"bar in endpoint",
       R"({"SessionId":"m-2","Token":"t","MetricValues":[)" + Sample("a", "x|y", "", 1) + "]}",
       kRetBadEndpoint, 0},
      {"missing metric",
       R"({"SessionId":"m-2","Token":"t","MetricValues":[)" + Sample("", "h", "", 1) + "]}",
       kRetMetricEndpointNull, 0},
      {"zero timestamp",
       R"({"SessionId":"m-2","Token":"t","MetricValues":[)" + Sample("a", "h", "", 0) + "]}",
       kRetBadTimestamp, 1},
      {"not JSON", "{", kRetInvalidFormat, 0},
      {"no token", R"({"SessionId":"m-2","MetricValues":[)" + Sample("a", "h", "", 1) + "]}",
       delivery::kRetEmptyToken, 1},
      {"no samples", R"({"SessionId":"m-2","Token":"t"})", delivery::kRetEmptyPoint, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's counter is shared by the cases. Without the reset, "no token" would read 2,
    // because "zero timestamp" has already added one.
    counters_.ThirdPartFailedNum = 0;
    Response r = Upload4MiniHost(Post("/upload", c.body), Deps());
    EXPECT_EQ(r.status, 400);
    auto got = json::Parse(r.body);
    // Fatal on purpose: the next line dereferences the parsed value.
    ASSERT_TRUE(got.ok()) << r.body;
    EXPECT_EQ((*got)["RetCode"], c.code) << r.body;
    EXPECT_EQ(counters_.ThirdPartFailedNum.load(), c.counted);
  }
  // No refused body reached the sink, including those that got as far as ThirdPartUpload.
  EXPECT_EQ(backend_.main().Stats().calls.at("Update"), 0);
  std::string text = log_.Text();
  EXPECT_NE(text.find("[ERROR][http][Upload4MiniHost] timestamp invalid, less than or equal "
                      "zero, SessionId: m-2"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[ERROR][Upload4MiniHost]m-2, 10.2.3.4-minihost ThirdPartUpload failed, "
                      "err: Third part request token is empty"),
            std::string::npos)
      << text;
}

TEST_F(BareMetalTest, HeartbeatRelaysTheCountUnderTheCompanionName) {
  // The body's ip "x" is ignored in favour of the configured address. The key is accepted as
  // "count" here and as "Count" below.
  Response ok = Heartbeat4MiniHost(Post("/heartbeat", R"({"ip":"x","count":41})"), Deps());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"Message":"ok","RetCode":0})");

  Response bad = Heartbeat4MiniHost(Post("/heartbeat", "count=41"), Deps());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"Message":"Invalid data Format","RetCode":110102})");

  // An unreachable service gives the same Message as a malformed body, so only RetCode tells them
  // apart: 110114 against 110102.
  hbs_.down = true;
  Response down = Heartbeat4MiniHost(Post("/heartbeat", R"({"Count":42})"), Deps());
  EXPECT_EQ(down.status, 400);
  EXPECT_EQ(down.body, R"({"Message":"Invalid data Format","RetCode":110114})");

  // Two entries for three requests: the malformed body was refused before any relay. The suffix
  // here is "-mini", while uploads use "-minihost".
  EXPECT_EQ(hbs_.calls,
            (std::vector<std::string>{"alive 41 10.2.3.4-mini", "alive 42 10.2.3.4-mini"}));
  // The cause of the RPC failure appears in the log, not in the reply.
  EXPECT_NE(log_.Text().find("[ERROR][http][Heartbeat4MiniHost] Send heartbeat info failed, err: "
                             "rpc error: code = Unavailable desc = down"),
            std::string::npos);
}

TEST_F(BareMetalTest, ProcessAnswersPortsAndProcessesOrNull) {
  // With no ports or processes configured, both keys are still present and hold null rather than
  // an empty array.
  Response none = ProcessCollectTask4MiniHost(Post("/process", R"({"AgentVersion":"1"})"), Deps());
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"Message":"ok","Port":null,"Process":null,"RetCode":0})");

  plugins_.add_monitorports(22);
  plugins_.add_monitorports(80);
  // The type is left unset here, so ProcessType must be missing from the sshd entry instead of
  // appearing as 0.
  plugins_.add_monitorprocesses()->set_processname("sshd");
  auto* p = plugins_.add_monitorprocesses();
  p->set_processname("nginx");
  p->set_processtype(2);
  // Monitor items travel in the same response but must not show up in the reply.
  plugins_.add_monitoritems()->set_scriptname("not shown");
  Response some = ProcessCollectTask4MiniHost(Post("/process", "{}"), Deps());
  EXPECT_EQ(some.body, R"({"Message":"ok","Port":[22,80],"Process":[{"ProcessName":"sshd"},)"
                       R"({"ProcessName":"nginx","ProcessType":2}],"RetCode":0})");
  EXPECT_EQ(hbs_.calls.back(), "plugins 10.2.3.4-mini");

  // An empty body is refused here, unlike on the klog route; "{}" is the least that passes.
  Response empty = ProcessCollectTask4MiniHost(Post("/process", ""), Deps());
  EXPECT_EQ(empty.body, R"({"Message":"Invalid data Format","RetCode":110102})");
  hbs_.down = true;
  Response down = ProcessCollectTask4MiniHost(Post("/process", "{}"), Deps());
  EXPECT_EQ(down.status, 400);
  EXPECT_EQ(down.body, R"({"Message":"Invalid data Format","RetCode":110114})");
}

TEST_F(BareMetalTest, KlogFetchesEvenWithAnEmptyBody) {
  auto* k = klog_.add_klogconfs();
  k->set_id(3);
  k->set_name("oom");
  k->set_content("Out of memory");
  k->set_modifytime(1700000000);
  klog_.set_sessionid("k-1");
  Response r = KLogConfMiniHost(Post("/klog", ""), Deps());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"DataSet":{"KlogConfs":[{"Content":"Out of memory","Id":3,)"
                    R"("ModifyTime":1700000000,"Name":"oom"}],"SessionId":"k-1"},)"
                    R"("Message":"ok","RetCode":0})");
  // The kernel-log call passes the fixed name "minihost", not an address. It is checked before the
  // failing request below adds a second entry.
  EXPECT_EQ(hbs_.calls, (std::vector<std::string>{"klog minihost"}));

  hbs_.down = true;
  Response down = KLogConfMiniHost(Post("/klog", ""), Deps());
  EXPECT_EQ(down.status, 400);
  // This route reports a failed fetch with its own message and code, 110101, not the 110114 used
  // by heartbeat and process.
  EXPECT_EQ(down.body, R"({"Message":"Error data","RetCode":110101})");
}

}  // namespace
}  // namespace k3::http

// The four heartbeat-service calls against the in-process sink over real gRPC on 127.0.0.1.

#include "control/hbs_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "log/logger.h"
#include "sink/sink_service.h"
#include "testutil/manual_clock.h"
#include "testutil/temp_dir.h"

namespace k3::control {
namespace {

using discovery::CreationMeter;
using discovery::GrpcCache;
using discovery::NameContainer;
using discovery::NameNodeContent;

// Publishes sink addresses in the name container, runs client calls through the connection pool,
// and compares what the caller got with the sink's counters, the connection counts and the log
// text. One table of operations lets the failure, timeout, missing-instance and routing tests
// repeat the same calls. The fixture starts the logger and the sink and parses a configuration
// before a test begins. A test must then call Register before it can expect a connection, and the
// test without an instance relies on leaving that out.
constexpr const char* kAgentIp = "10.1.2.3";
constexpr const char* kHostIp = "192.168.101.7";  // a bare-metal host asked about explicitly

// Accepts the text form of a version 4 UUID in lower case: 36 characters, hyphens at indexes 8,
// 13, 18 and 23, hex digits elsewhere. Upper-case digits are rejected.
bool IsSessionId(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char c = s[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    // The test swaps with the position, so a hyphen at index 7 fails just as a digit at index 8
    // does.
    if (hyphen ? c != '-' : !hex) return false;
  }
  // Index 14 is the first digit of the third group, which holds the UUID version. The length check
  // above makes the access valid.
  return s[14] == '4';
}

// One call of the client reduced to its outcome, so the four calls can share a table.
struct Op {
  const char* name;
  // Key into the sink's call counters. It can differ from the client's name for the call:
  // MinePlugins is counted as MonitorItems.
  const char* sink_method;
  // Matched verbatim right after "[ERROR]" in the log, so the uneven spacing and wording between
  // the entries matter.
  const char* failure_prefix;
  std::function<Status(HbsClient&)> call;
};

// Drops the value and keeps only success or the error text, giving calls that return a Result the
// same type as ReportVersion, which already returns a Status.
template <typename T>
Status Outcome(const Result<T>& r) {
  return r.ok() ? Status::Ok() : Status(Error{r.error()});
}

const std::vector<Op>& Ops() {
  // Built on first use and shared by the tests. The lambdas capture nothing and receive the client
  // as an argument, so no entry holds on to a fixture that has been destroyed.
  static const std::vector<Op> ops = {
      {"MineHeartbeatAlive", "HeartbeatAlive", "[grpc][MineHeartbeatAlive]get response from hbs ",
       [](HbsClient& c) { return Outcome(c.MineHeartbeatAlive(1, kHostIp)); }},
      {"ReportVersion", "ReportVersion", "[grpc][ReportVersion] failed: ",
       [](HbsClient& c) { return c.ReportVersion(kHostIp, "2.4.3"); }},
      {"MineKernelLogKeywords", "KernelLogConf",
       "[grpc][MineKernelLogKeywords] get response from hbs ",
       [](HbsClient& c) { return Outcome(c.MineKernelLogKeywords(kHostIp)); }},
      {"MinePlugins", "MonitorItems", "[grpc][MinePlugins] sync my plugins from hbs ",
       [](HbsClient& c) { return Outcome(c.MinePlugins(kHostIp)); }},
  };
  return ops;
}

class HbsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // DEBUG level is needed because the tests look for request lines, which are logged at that
    // level. The temporary directory keeps other log files out of the search.
    ASSERT_TRUE(log::TryInitLogger(logs_.path().string(), "t_", ".log", 1, "DEBUG").ok());
    ASSERT_TRUE(sink_.Start().ok());
    // The client reads cfg_ through a lambda and the pointer is null until this runs, so it has to
    // come before the first call.
    UseTimeout(5);
  }

  void UseTimeout(int64_t seconds) {
    auto cfg = config::ParseConfig(
        fmt::format(R"({{"ip":"{}","heartbeat":{{"timeout":{}}}}})", kAgentIp, seconds));
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    // Swaps the pointer instead of rebuilding the client, whose lambda returns the new
    // configuration from then on.
    cfg_ = *cfg;
  }

  // Sinks must already be started, since their ports are read here. Names and contents are
  // parallel vectors, matched by index.
  void Register(const std::vector<const sink::SinkService*>& sinks) {
    std::vector<std::string> full;
    std::vector<NameNodeContent> contents;
    for (const auto* s : sinks) {
      NameNodeContent n;
      n.set_ip(s->ip());
      n.set_port(static_cast<uint32_t>(s->port()));
      // The size is read before the push, so it equals the index: the first sink becomes
      // heartbeatns-0000 and the second heartbeatns-0001.
      full.push_back(fmt::format("heartbeatns-{:04}", full.size()));
      contents.push_back(n);
    }
    names_.SetNameBatch(discovery::kHeartbeatNs, full, contents);
  }

  // Flushes first so that buffered lines reach the files. Directory iteration has no set order, so
  // callers search for fragments and don't depend on how the files follow one another.
  std::string Logs() {
    log::Flush();
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(logs_.path())) {
      all += testing::ReadFile(e.path());
    }
    return all;
  }

  // Makes the sink answer heartbeat calls with an error while it stays reachable, which separates
  // a failed call from a failed connection. Nothing in the fixture switches this off again.
  void FailHeartbeatCalls() {
    sink::ControlRequest req;
    req.fail_all = true;
    req.fail_scope = sink::FailScope::kHeartbeat;
    ASSERT_TRUE(sink_.Apply(req).ok());
  }

  // A method that has not been called reads as 0, which the tests for unsent calls count on.
  int64_t SinkCalls(const char* method) { return sink_.Stats().calls[method]; }

  testing::TempDir logs_;
  testing::ManualClock clock_;
  sink::SinkService sink_{sink::SinkServiceOptions{}};
  std::shared_ptr<config::AgentConfig> cfg_;
  NameContainer names_{SystemRandom()};
  // Kept apart from created_, so connections metered by the pool can't blur the assertions on the
  // client's own count.
  std::atomic<int64_t> pool_created_{0};
  // Holds references to members declared above it, and client_ below refers to this pool. Members
  // are built in declaration order and destroyed in reverse, so keep that order.
  GrpcCache pool_{names_, CreationMeter{&pool_created_, nullptr}, SystemClock(), SystemRandom(),
                  [] { return std::string(kAgentIp); }};
  prometheus::Registry registry_;
  std::atomic<int64_t> created_{0};
  prometheus::Gauge* gauge_ = discovery::RegisterCreateGauge(registry_, "heartbeat", "HbsCreate");
  // Uses the manual clock, which makes the timestamps in requests and log lines exact values that
  // a test can compare.
  HbsClient client_{pool_, [this] { return cfg_; }, CreationMeter{&created_, gauge_}, clock_};
};

TEST_F(HbsClientTest, EachCallSendsItsRequestAndReturnsTheAnswerAsReceived) {
  Register({&sink_});
  sink::SinkLists lists;
  // Points into lists, which lives until the end of the test, so the rule can still be compared
  // with the answer further down.
  auto* rule = lists.klog.add_klogconfs();
  rule->set_id(3);
  rule->set_name("Out of memory");
  rule->set_content("oom <kill>");
  rule->set_modifytime(1690000000);
  rule->set_shortname("oom");
  lists.monitor.add_monitorports(22);
  lists.monitor.add_monitorports(80);
  auto* proc = lists.monitor.add_monitorprocesses();
  proc->set_processname("sshd");
  proc->set_processtype(1);
  lists.monitor.add_monitoritems()->set_scriptname("check.sh");
  sink_.SetLists(lists);
  const std::string addr = sink_.address();

  auto alive = client_.MineHeartbeatAlive(7, kHostIp);
  ASSERT_TRUE(alive.ok()) << alive.error();
  EXPECT_EQ(alive->ip(), kHostIp);
  EXPECT_EQ(alive->count(), 7);
  EXPECT_EQ(alive->timestamp(), 1'700'000'000);  // the send time, echoed by the sink

  ASSERT_TRUE(client_.ReportVersion(kHostIp, "2.4.3").ok());
  EXPECT_EQ(sink_.Stats().last_version, "2.4.3");

  auto klog = client_.MineKernelLogKeywords(kHostIp);
  ASSERT_TRUE(klog.ok()) << klog.error();
  ASSERT_EQ(klog->klogconfs_size(), 1);
  EXPECT_EQ(klog->klogconfs(0).DebugString(), rule->DebugString());  // modify time kept too

  auto plugins = client_.MinePlugins(kHostIp);
  ASSERT_TRUE(plugins.ok()) << plugins.error();
  EXPECT_EQ(plugins->monitorports_size(), 2);
  EXPECT_EQ(plugins->monitorprocesses(0).processname(), "sshd");
  EXPECT_EQ(plugins->monitoritems(0).scriptname(), "check.sh");

  // Each request carried its own new session identifier (echoed by the sink).
  EXPECT_TRUE(IsSessionId(klog->sessionid())) << klog->sessionid();
  EXPECT_TRUE(IsSessionId(plugins->sessionid())) << plugins->sessionid();
  EXPECT_NE(klog->sessionid(), plugins->sessionid());

  auto stats = sink_.Stats();
  EXPECT_EQ(stats.last_heartbeat_ip, kHostIp);
  for (const auto& op : Ops()) EXPECT_EQ(stats.calls[op.sink_method], 1) << op.name;

  // One connection was created and then reused; the client counted it, not four times.
  EXPECT_EQ(created_.load(), 1);
  ASSERT_NE(gauge_, nullptr);
  // The client's meter feeds both the atomic counter and the gauge, so the two must agree.
  EXPECT_EQ(gauge_->Value(), 1.0);
  EXPECT_EQ(pool_.GetConnNums().at(addr), 1);

  const std::string logs = Logs();
  // The pattern stops at the opening quote of the session identifier, because its value is
  // generated inside the call and this answer does not return it.
  EXPECT_NE(logs.find(fmt::format(
                "[DEBUG][grpc][MineHeartbeatAlive] request to hbs {},body: {{\"Count\":7,\"Ip\":"
                "\"{}\",\"SessionId\":\"",
                addr, kHostIp)),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find(fmt::format("[INFO][grpc][MineHeartbeatAlive] response from hbs {},body: "
                                  "{{\"Count\":7,\"Ip\":\"{}\",\"TimeStamp\":1700000000}}\n",
                                  addr, kHostIp)),
            std::string::npos);
  EXPECT_NE(logs.find(fmt::format("[DEBUG][grpc][ReportVersion] request to hbs {},body: Ip: "
                                  "\"{}\" Version: \"2.4.3\" SessionId: \"",
                                  addr, kHostIp)),
            std::string::npos);
  EXPECT_NE(logs.find(fmt::format("[DEBUG][grpc][ReportVersion] response from hbs {},body: "
                                  "SessionId: \"",
                                  addr)),
            std::string::npos);
  EXPECT_NE(logs.find(fmt::format("[DEBUG][grpc][MineKernelLogKeywords] request to hbs {},body: "
                                  "{{\"Ip\":\"{}\",\"SessionId\":\"",
                                  addr, kHostIp)),
            std::string::npos);
  EXPECT_NE(logs.find(",\"TimeStamp\":1700000000}"), std::string::npos);
  // Here the identifier is known from the answer, so the whole line is matched up to its newline.
  // The modify time is absent from the logged item although the returned rule carries it.
  EXPECT_NE(logs.find(fmt::format("[INFO][grpc][MineKernelLogKeywords] response from hbs {},body: "
                                  "{{\"Items\":[{{\"Content\":\"oom \\u003ckill\\u003e\",\"Id\":3,"
                                  "\"Name\":\"Out of memory\",\"ShortName\":\"oom\"}}],"
                                  "\"SessionId\":\"{}\"}}\n",
                                  addr, klog->sessionid())),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find(fmt::format("[DEBUG][grpc][MinePlugins] request to hbs {},body: Ip: \"{}\" "
                                  "SessionId: \"",
                                  addr, kHostIp)),
            std::string::npos);
  EXPECT_NE(logs.find(fmt::format("[INFO][grpc][MinePlugins] response from hbs {},body: "
                                  "MonitorItems {{ ScriptName: \"check.sh\" }}",
                                  addr)),
            std::string::npos)
      << logs;
}

TEST_F(HbsClientTest, AFailedCallReturnsTheErrorLogsItAndGivesTheConnectionBack) {
  Register({&sink_});
  FailHeartbeatCalls();
  for (const auto& op : Ops()) {
    Status st = op.call(client_);
    ASSERT_FALSE(st.ok()) << op.name;
    EXPECT_NE(st.error().find("rpc error: code = Unavailable"), std::string::npos) << st.error();
    EXPECT_EQ(SinkCalls(op.sink_method), 1) << op.name;  // no retry
    // The logs are read again on each pass, because this operation's line did not exist on the
    // previous one.
    EXPECT_NE(Logs().find(fmt::format("[ERROR]{}", op.failure_prefix)), std::string::npos)
        << op.name;
  }
  // In the search for answer lines below, the leading "] " matters: failure lines also contain
  // "response from hbs", but with "get" before it.
  const std::string logs = Logs();
  EXPECT_NE(logs.find(fmt::format("[grpc][MineHeartbeatAlive]get response from hbs {} failed: "
                                  "rpc error: code = Unavailable",
                                  sink_.address())),
            std::string::npos);
  EXPECT_NE(logs.find(sink_.address() + ", error: rpc error"), std::string::npos);
  // Answers that never came are not logged.
  EXPECT_EQ(logs.find("] response from hbs"), std::string::npos) << logs;
  // The connection itself was fine: it went back to the pool and served every call.
  EXPECT_EQ(created_.load(), 1);
  EXPECT_EQ(pool_.GetConnNums().at(sink_.address()), 1);
}

TEST_F(HbsClientTest, ATimeoutOfZeroOrLessFailsEveryCallAtOnceWithoutSendingIt) {
  Register({&sink_});
  // Both values run against the same client, so the timeout must be read per call and not kept
  // from construction.
  for (int64_t timeout : {0, -3}) {
    UseTimeout(timeout);
    for (const auto& op : Ops()) {
      Status st = op.call(client_);
      ASSERT_FALSE(st.ok()) << op.name;
      EXPECT_NE(st.error().find("DeadlineExceeded"), std::string::npos) << st.error();
    }
  }
  // Eight calls were made, two timeouts times four operations, and none may have reached the sink.
  for (const auto& op : Ops()) EXPECT_EQ(SinkCalls(op.sink_method), 0) << op.name;
}

TEST_F(HbsClientTest, NoHeartbeatInstanceFailsEveryCallAtConnect) {
  for (const auto& op : Ops()) {
    Status st = op.call(client_);
    EXPECT_FALSE(st.ok()) << op.name;
    // The log line must carry the same reason that the caller received, under the operation's own
    // name.
    EXPECT_NE(Logs().find(
                  fmt::format("[ERROR][grpc][{}] connect to hbs failed: {}", op.name, st.error())),
              std::string::npos)
        << op.name << "\n"
        << Logs();
  }
  for (const auto& op : Ops()) EXPECT_EQ(SinkCalls(op.sink_method), 0) << op.name;
  EXPECT_EQ(created_.load(), 0);
}

TEST_F(HbsClientTest, AllCallsOfOneAgentReachTheSameInstance) {
  sink::SinkService other{sink::SinkServiceOptions{}};
  ASSERT_TRUE(other.Start().ok());
  Register({&sink_, &other});
  for (int round = 0; round < 3; ++round) {
    for (const auto& op : Ops()) ASSERT_TRUE(op.call(client_).ok()) << op.name;
  }
  // Two methods over three rounds give 3 + 3 = 6 calls. The sum must sit entirely on one sink, and
  // either sink is accepted because the test does not fix which one is chosen.
  const int64_t here = SinkCalls("HeartbeatAlive") + SinkCalls("MonitorItems");
  const int64_t there = other.Stats().calls["HeartbeatAlive"] + other.Stats().calls["MonitorItems"];
  EXPECT_TRUE((here == 6 && there == 0) || (here == 0 && there == 6)) << here << " " << there;
}

}  // namespace
}  // namespace k3::control

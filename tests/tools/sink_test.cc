// The sink back end over real gRPC on 127.0.0.1: recording, counters, behaviour knobs, the
// served lists, the control endpoint and the program itself.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "kestrel3.grpc.pb.h"
#include "sink/control_server.h"
#include "sink/sink_flags.h"
#include "sink/sink_service.h"
#include "sink/zk_registrar.h"
#include "testutil/subprocess.h"
#include "testutil/temp_dir.h"

namespace k3::sink {
namespace {

using k3::testing::ReadFile;
using k3::testing::Subprocess;
using k3::testing::TempDir;

// Thread-safe. Real time, but sleeps only add up what was asked for.
class RecordingClock final : public Clock {
 public:
  time_point Now() override { return std::chrono::system_clock::now(); }
  // Returns at once, so tests of delays take no real time. The sum is atomic because the sink's
  // server threads add to it while the test thread reads it.
  void SleepFor(std::chrono::milliseconds d) override { slept_ms += d.count(); }
  std::atomic<int64_t> slept_ms{0};
};

// Samples differ by index so that tests can tell them apart: Batch(2) holds sys.host.cpu.0 with
// value 0 and no tags, and sys.host.cpu.1 with value 1.5 and tags "core=1". With n = 0 the request
// is valid but has no samples.
kestrel3::TransferRequest Batch(int n, const std::string& token = "",
                                const std::string& sid = "s-1") {
  kestrel3::TransferRequest req;
  req.set_sessionid(sid);
  req.set_ip("127.0.0.9");
  req.set_token(token);
  for (int i = 0; i < n; ++i) {
    auto* mv = req.add_metricvalues();
    mv->set_metric("sys.host.cpu." + std::to_string(i));
    mv->set_endpoint("h1");
    mv->set_tags(i == 0 ? "" : "core=1");
    mv->set_value(i * 1.5);
    mv->set_timestamp(1700000000 + i);
    mv->set_metrictype("gauge");
    mv->set_frequency(60);
  }
  return req;
}

// Thread-compatible: callers must synchronize. An in-process sink with a client of each service.
class SinkTest : public ::testing::Test {
 protected:
  // The options are taken by value so that a missing record path can be filled in with one in the
  // test's own directory. A failed ASSERT here leaves this function only, not the test that called
  // it.
  void StartSink(SinkServiceOptions opts = {}) {
    if (opts.record_path.empty()) opts.record_path = (dir_.path() / "record.jsonl").string();
    record_path_ = opts.record_path;
    sink_ = std::make_unique<SinkService>(opts, clock_);
    Status s = sink_->Start();
    ASSERT_TRUE(s.ok()) << s.error();
    // The port is known only after Start, so the channel is made from the sink's own address
    // afterwards.
    ASSERT_GT(sink_->port(), 0);
    // Both stubs share one channel, so the two services are reached through the same address.
    auto channel = grpc::CreateChannel(sink_->address(), grpc::InsecureChannelCredentials());
    transfer_ = kestrel3::Transfer::NewStub(channel);
    heartbeater_ = kestrel3::HeartBeater::NewStub(channel);
  }

  // Runs one unary call with a deadline.
  template <typename Stub, typename Method, typename Req, typename Resp>
  grpc::Status Call(Stub& stub, Method method, const Req& req, Resp* resp) {
    // A ClientContext serves a single call, so each call gets a new one. The deadline turns a hung
    // sink into a failed status instead of a test that never ends.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    // `stub` is a unique_ptr and `method` a pointer to a member of the stub class, hence the
    // dereference before the member call.
    return ((*stub).*method)(&ctx, req, resp);
  }
  grpc::Status Update(const kestrel3::TransferRequest& req, kestrel3::TransferResponse* resp) {
    return Call(transfer_, &kestrel3::Transfer::Stub::Update, req, resp);
  }
  // Returns the status so that tests can also expect a refusal. The echoed fields are checked only
  // on success, since a failed call leaves the response empty.
  grpc::Status Heartbeat(int64_t count) {
    kestrel3::HeartbeatAliveRequest req;
    req.set_ip("127.0.0.9");
    req.set_count(count);
    req.set_timestamp(1700000000);
    kestrel3::HeartbeatAliveResponse resp;
    grpc::Status st = Call(heartbeater_, &kestrel3::HeartBeater::Stub::HeartbeatAlive, req, &resp);
    if (st.ok()) {
      EXPECT_EQ(resp.ip(), "127.0.0.9");
      EXPECT_EQ(resp.count(), count);
      EXPECT_EQ(resp.timestamp(), 1700000000);
    }
    return st;
  }

  TempDir dir_;
  // The sink uses this clock, so it is declared before sink_ and destroyed after it.
  RecordingClock clock_;
  // The path actually in use, whether given by the test or filled in by StartSink.
  std::string record_path_;
  std::unique_ptr<SinkService> sink_;
  std::unique_ptr<kestrel3::Transfer::Stub> transfer_;
  std::unique_ptr<kestrel3::HeartBeater::Stub> heartbeater_;
};

// A line that is not valid JSON fails the test but is left out of the result, so the size counts
// parsed lines only.
std::vector<json::Json> RecordLines(const std::string& path) {
  std::vector<json::Json> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    auto doc = json::Parse(line);
    EXPECT_TRUE(doc.ok()) << line;
    if (doc.ok()) lines.push_back(*doc);
  }
  return lines;
}

TEST_F(SinkTest, RecordsEveryBatchAndCountsIt) {
  SinkServiceOptions opts;
  opts.settings.latency = 42;
  StartSink(opts);

  kestrel3::TransferResponse resp;
  ASSERT_TRUE(Update(Batch(2, "", "sid-a"), &resp).ok());
  EXPECT_EQ(resp.total(), 2);
  EXPECT_EQ(resp.invalid(), 0);
  EXPECT_EQ(resp.latency(), 42);
  EXPECT_EQ(resp.sessionid(), "sid-a");

  kestrel3::TransferStringRequest sreq;
  sreq.set_sessionid("sid-b");
  auto* mv = sreq.add_metricvalues();
  mv->set_metric("app.state");
  mv->set_value("running");
  mv->set_timestamp(1700000100);
  kestrel3::TransferStringResponse sresp;
  ASSERT_TRUE(Call(transfer_, &kestrel3::Transfer::Stub::StringUpdate, sreq, &sresp).ok());
  EXPECT_EQ(sresp.total(), 1);
  EXPECT_EQ(sresp.sessionid(), "sid-b");

  SinkStats st = sink_->Stats();
  EXPECT_EQ(st.batches, 2);
  EXPECT_EQ(st.samples, 3);
  EXPECT_EQ(st.calls["Update"], 1);
  EXPECT_EQ(st.calls["StringUpdate"], 1);

  auto lines = RecordLines(record_path_);
  ASSERT_EQ(lines.size(), 3u);
  // Each line says when it arrived (Unix milliseconds, after 2023 here).
  ASSERT_TRUE(lines[0]["received"].is_number_integer());
  EXPECT_GT(lines[0]["received"].get<int64_t>(), int64_t{1'700'000'000'000});
  lines[0].erase("received");
  EXPECT_EQ(json::Write(lines[0]),
            R"({"endpoint":"h1","frequency":60,"ip":"127.0.0.9","metric":"sys.host.cpu.0",)"
            R"("metricType":"gauge","service":"transfer","sessionId":"sid-a","tags":"",)"
            R"("timestamp":1700000000,"value":0})");
  EXPECT_EQ(lines[1]["value"], 1.5);
  EXPECT_EQ(lines[1]["tags"], "core=1");
  EXPECT_EQ(lines[2]["service"], "string");
  EXPECT_EQ(lines[2]["value"], "running");
  EXPECT_EQ(lines[2]["sessionId"], "sid-b");

  auto samples = sink_->Samples();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[1].metric, "sys.host.cpu.1");
  EXPECT_EQ(samples[2].text_value, "running");
}

// Refused batches must leave no trace in the samples or the record file, yet still show up in the
// call counters.
TEST_F(SinkTest, WrongTokenIsRefusedAndNotRecorded) {
  SinkServiceOptions opts;
  opts.settings.token = "tok1234567";
  StartSink(opts);

  kestrel3::TransferResponse resp;
  // One token is missing and the other differs from the right one in its last digit only, so a
  // comparison of prefixes would not pass.
  for (const char* token : {"", "tok1234568"}) {
    grpc::Status st = Update(Batch(3, token), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << token;
    // The searched text is the part common to the expected token and the near miss, so neither may
    // appear in the error message.
    EXPECT_EQ(st.error_message().find("tok123456"), std::string::npos);
  }
  kestrel3::TransferStringRequest sreq;
  sreq.set_token("wrong");
  kestrel3::TransferStringResponse sresp;
  EXPECT_EQ(Call(transfer_, &kestrel3::Transfer::Stub::StringUpdate, sreq, &sresp).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  // The heartbeat service takes no token.
  EXPECT_TRUE(Heartbeat(1).ok());
  EXPECT_TRUE(Update(Batch(3, "tok1234567"), &resp).ok());

  // Three Update calls arrived: two were refused and one was accepted with 3 samples. `calls`
  // therefore includes the refused ones, while `batches` does not.
  SinkStats st = sink_->Stats();
  EXPECT_EQ(st.batches, 1);
  EXPECT_EQ(st.samples, 3);
  EXPECT_EQ(st.calls["Update"], 3);
  EXPECT_EQ(st.refused["Update"], 2);
  EXPECT_EQ(st.refused["StringUpdate"], 1);
  EXPECT_EQ(RecordLines(record_path_).size(), 3u);
}

// Goes through three kinds of failure in turn: a count shared by both services, a count for one
// service, and failure until switched off.
TEST_F(SinkTest, FailuresFollowCountAndScopeThenRecover) {
  SinkServiceOptions opts;
  opts.settings.fail_next = 2;
  StartSink(opts);

  kestrel3::TransferResponse resp;
  // With the default scope the count is shared: the Update uses up the first failure and the
  // heartbeat the second, after which both services answer again.
  EXPECT_EQ(Update(Batch(1), &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(Heartbeat(1).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(Update(Batch(1), &resp).ok());
  EXPECT_TRUE(Heartbeat(2).ok());
  EXPECT_EQ(sink_->Settings().fail_next, 0);

  // Scoped to the transfer service: heartbeats neither fail nor use up the count.
  ControlRequest req;
  req.fail_next = 1;
  req.fail_scope = FailScope::kTransfer;
  ASSERT_TRUE(sink_->Apply(req).ok());
  // If heartbeats used up the count, the next Update would succeed.
  EXPECT_TRUE(Heartbeat(3).ok());
  EXPECT_EQ(Update(Batch(1), &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(Update(Batch(1), &resp).ok());

  ControlRequest all;
  all.fail_all = true;
  all.fail_scope = FailScope::kAll;
  ASSERT_TRUE(sink_->Apply(all).ok());
  // More than one call is made because fail_all, unlike fail_next, does not wear off.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Update(Batch(1), &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  EXPECT_EQ(Heartbeat(4).error_code(), grpc::StatusCode::UNAVAILABLE);
  // Starts from an empty request, so that only the switch itself is sent.
  all = ControlRequest{};
  all.fail_all = false;
  ASSERT_TRUE(sink_->Apply(all).ok());
  EXPECT_TRUE(Update(Batch(1), &resp).ok());

  // Accepted are the Updates after the first count, after the second count and at the end, which
  // makes 3, and heartbeats 2 and 3. Refused Updates are 1 + 1 + 3 = 5, and refused heartbeats are
  // 1 and 4.
  SinkStats st = sink_->Stats();
  EXPECT_EQ(st.batches, 3);
  EXPECT_EQ(st.heartbeats, 2);
  EXPECT_EQ(st.refused["Update"], 5);
  EXPECT_EQ(st.refused["HeartbeatAlive"], 2);
}

// The answer holds the smaller of the configured count and the batch size: 10 configured for a
// batch of 4 gives 4, and an empty batch gives 0.
TEST_F(SinkTest, InvalidCountIsCappedByBatchSize) {
  StartSink();
  struct Case {
    int64_t k;
    int n;
    int64_t want;
  } cases[] = {{0, 3, 0}, {2, 5, 2}, {10, 4, 4}, {3, 0, 0}};
  for (const auto& c : cases) {
    // The cases share one sink, so each sets its own count before sending.
    ControlRequest req;
    req.invalid = c.k;
    ASSERT_TRUE(sink_->Apply(req).ok());
    kestrel3::TransferResponse resp;
    ASSERT_TRUE(Update(Batch(c.n), &resp).ok());
    EXPECT_EQ(resp.total(), c.n) << c.k;
    EXPECT_EQ(resp.invalid(), c.want) << c.k << " of " << c.n;
  }
}

// Heartbeats and version reports have counters of their own and must not count as batches.
TEST_F(SinkTest, HeartbeatsAndVersionReportsAreCounted) {
  StartSink();
  EXPECT_TRUE(Heartbeat(7).ok());
  EXPECT_TRUE(Heartbeat(8).ok());
  kestrel3::ReportVersionRequest vreq;
  vreq.set_ip("127.0.0.9");
  vreq.set_version("2.4.3");
  vreq.set_sessionid("sid-v");
  kestrel3::ReportVersionResponse vresp;
  ASSERT_TRUE(Call(heartbeater_, &kestrel3::HeartBeater::Stub::ReportVersion, vreq, &vresp).ok());
  EXPECT_EQ(vresp.sessionid(), "sid-v");

  SinkStats st = sink_->Stats();
  EXPECT_EQ(st.heartbeats, 2);
  // This is the count carried by the latest heartbeat, not a sum: 7 and then 8 gives 8.
  EXPECT_EQ(st.last_heartbeat_count, 8);
  EXPECT_EQ(st.last_heartbeat_ip, "127.0.0.9");
  EXPECT_EQ(st.version_reports, 1);
  EXPECT_EQ(st.last_version, "2.4.3");
  EXPECT_EQ(st.calls["HeartbeatAlive"], 2);
  EXPECT_EQ(st.batches, 0);
}

// Checks both list calls against one file, then rewrites that file in place and reloads it through
// Apply.
TEST_F(SinkTest, ServesConfiguredListsAndReloadsThem) {
  // The second log entry has no ModifyTime, which must not make the file invalid.
  std::string lists = dir_.Write("lists.json", R"({
    "KlogConfs": [{"Id": 1, "Name": "oom", "Content": "Out of memory", "ModifyTime": 5,
                   "ShortName": "oom"},
                  {"Id": 2, "Name": "io", "Content": "I/O error", "ShortName": "io"}],
    "monitorProcesses": [{"ProcessName": "sshd", "ProcessType": 1}],
    "MonitorPorts": [22, 80],
    "MonitorItems": [{"Id": 9, "ScriptName": "check.sh", "Frequency": 60}]})");
  SinkServiceOptions opts;
  opts.settings.lists_path = lists;
  StartSink(opts);

  kestrel3::KernelLogConfRequest kreq;
  kreq.set_sessionid("sid-k");
  kestrel3::KernelLogConfResponse kresp;
  ASSERT_TRUE(Call(heartbeater_, &kestrel3::HeartBeater::Stub::KernelLogConf, kreq, &kresp).ok());
  ASSERT_EQ(kresp.klogconfs_size(), 2);
  EXPECT_EQ(kresp.klogconfs(0).content(), "Out of memory");
  EXPECT_EQ(kresp.klogconfs(0).modifytime(), 5);
  EXPECT_EQ(kresp.klogconfs(1).shortname(), "io");
  EXPECT_EQ(kresp.sessionid(), "sid-k");

  kestrel3::MonitorItemsRequest mreq;
  mreq.set_sessionid("sid-m");
  kestrel3::MonitorItemsResponse mresp;
  ASSERT_TRUE(Call(heartbeater_, &kestrel3::HeartBeater::Stub::MonitorItems, mreq, &mresp).ok());
  ASSERT_EQ(mresp.monitorprocesses_size(), 1);
  EXPECT_EQ(mresp.monitorprocesses(0).processname(), "sshd");
  EXPECT_EQ(mresp.monitorprocesses(0).processtype(), 1);
  // Copied into a vector so that the values and their order are compared at once.
  EXPECT_EQ(std::vector<uint32_t>(mresp.monitorports().begin(), mresp.monitorports().end()),
            (std::vector<uint32_t>{22, 80}));
  ASSERT_EQ(mresp.monitoritems_size(), 1);
  EXPECT_EQ(mresp.monitoritems(0).scriptname(), "check.sh");
  EXPECT_EQ(mresp.sessionid(), "sid-m");

  // A broken file changes nothing; a good one replaces the lists.
  dir_.Write("lists.json", R"({"MonitorPorts": "22"})");
  ControlRequest reload;
  reload.reload_lists = true;
  // The ports are a string instead of an array here. The reload must fail as a whole and leave the
  // two ports from the first file in force.
  EXPECT_FALSE(sink_->Apply(reload).ok());
  EXPECT_EQ(sink_->Lists().monitor.monitorports_size(), 2);
  dir_.Write("lists.json", R"({"MonitorPorts": [443]})");
  ASSERT_TRUE(sink_->Apply(reload).ok());
  // The message is reused, so it is emptied first and the checks below see the new answer only.
  mresp.Clear();
  ASSERT_TRUE(Call(heartbeater_, &kestrel3::HeartBeater::Stub::MonitorItems, mreq, &mresp).ok());
  ASSERT_EQ(mresp.monitorports_size(), 1);
  EXPECT_EQ(mresp.monitorports(0), 443u);
  // The new file names only ports. Lists it leaves out become empty; they are not carried over
  // from the earlier file.
  EXPECT_EQ(mresp.monitorprocesses_size(), 0);
  kresp.Clear();
  ASSERT_TRUE(Call(heartbeater_, &kestrel3::HeartBeater::Stub::KernelLogConf, kreq, &kresp).ok());
  EXPECT_EQ(kresp.klogconfs_size(), 0);
}

// In order: not an object at the top, an unknown key, an object where an array belongs, a negative
// port, and text that ends too early. An empty object is valid and simply configures nothing.
TEST(SinkListsTest, RejectsMalformedFiles) {
  for (const char* text : {"[]", R"({"Ports": [1]})", R"({"KlogConfs": {"Id": 1}})",
                           R"({"MonitorPorts": [-1]})", "{"}) {
    EXPECT_FALSE(ParseSinkLists(text).ok()) << text;
  }
  EXPECT_TRUE(ParseSinkLists("{}").ok());
}

// A delay taken on any other clock would leave slept_ms at 0. The heartbeat adds its own 250 ms,
// so the delay applies to both services and the sum is 500.
TEST_F(SinkTest, DelayWaitsOnTheInjectedClock) {
  SinkServiceOptions opts;
  opts.settings.delay_ms = 250;
  StartSink(opts);
  kestrel3::TransferResponse resp;
  ASSERT_TRUE(Update(Batch(1), &resp).ok());
  EXPECT_EQ(clock_.slept_ms.load(), 250);
  EXPECT_TRUE(Heartbeat(1).ok());
  EXPECT_EQ(clock_.slept_ms.load(), 500);
}

// Drives the sink over HTTP and checks the effect over gRPC, so both ends must act on the same
// settings and counters.
TEST_F(SinkTest, ControlEndpointReportsAndChangesBehaviour) {
  StartSink();
  ControlServer control(*sink_);
  // Port 0 asks for a free one; the result carries the port to connect to.
  auto port = control.Start(0);
  ASSERT_TRUE(port.ok()) << port.error();
  httplib::Client http("127.0.0.1", *port);

  kestrel3::TransferResponse resp;
  ASSERT_TRUE(Update(Batch(2), &resp).ok());
  auto stats = http.Get("/stats");
  // The result is false when no HTTP answer came at all; only then is it wrong to look at the
  // status.
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 200);
  EXPECT_EQ(stats->get_header_value("Content-Type"), "application/json; charset=utf-8");
  auto doc = json::Parse(stats->body);
  ASSERT_TRUE(doc.ok()) << stats->body;
  EXPECT_EQ((*doc)["batches"], 1);
  EXPECT_EQ((*doc)["samples"], 2);
  EXPECT_EQ((*doc)["calls"]["Update"], 1);

  // The key is in lower case here while the cases below write "failNext", so this also covers key
  // matching that ignores case.
  auto changed = http.Post("/control", R"({"failnext": 1, "invalid": 1, "token": "secret0123"})",
                           "application/json");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  // The answer shows the settings in force, and the token just set must appear in it only as
  // asterisks.
  EXPECT_EQ(changed->body.find("secret"), std::string::npos) << changed->body;
  EXPECT_NE(changed->body.find(R"("token":"****")"), std::string::npos) << changed->body;
  // The order matters: the first call has the right token and uses up the one failure, the second
  // is refused for its token, and the third gets through with one of its two samples reported
  // invalid.
  EXPECT_EQ(Update(Batch(2, "secret0123"), &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(Update(Batch(2, "other"), &resp).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  ASSERT_TRUE(Update(Batch(2, "secret0123"), &resp).ok());
  EXPECT_EQ(resp.invalid(), 1);

  // In order: broken JSON, a negative count, a string for a boolean, an unknown key, and a reload
  // although this sink was started without a lists file. Each must give 400 and a JSON error.
  for (const char* bad : {"{", R"({"failNext": -1})", R"({"fail": "yes"})", R"({"speed": 1})",
                          R"({"reloadLists": true})"}) {
    auto r = http.Post("/control", bad, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_NE(r->body.find("\"error\""), std::string::npos) << r->body;
  }

  // A reset clears the kept samples along with the counters.
  auto reset = http.Post("/control", R"({"resetStats": true})", "application/json");
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->status, 200);
  EXPECT_EQ(sink_->Stats().batches, 0);
  EXPECT_TRUE(sink_->Samples().empty());
  control.Stop();
}

// Mixes the accepted spellings on purpose: a value as the next argument, a value after "=", and a
// single dash as in "-ip".
TEST(SinkFlagsTest, ParsesEveryFlag) {
  auto f = ParseSinkFlags({"--port",
                           "5001",
                           "--control-port=5002",
                           "--record",
                           "/tmp/r.jsonl",
                           "--token",
                           "t",
                           "--fail",
                           "--fail-next",
                           "3",
                           "--fail-scope",
                           "heartbeat",
                           "--delay-ms",
                           "20",
                           "--invalid",
                           "4",
                           "--latency",
                           "9",
                           "--lists",
                           "/tmp/l.json",
                           "--zk",
                           "127.0.0.1:2181,127.0.0.2:2182",
                           "--register",
                           "/k/transfer",
                           "--register",
                           "/k/heartbeat",
                           "-ip",
                           "127.0.0.3",
                           "--tls-cert",
                           "/tmp/s.pem",
                           "--tls-key=/tmp/s-key.pem",
                           "--tls-client-ca",
                           "/tmp/ca.pem"});
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->service.port, 5001);
  EXPECT_EQ(f->control_port, 5002);
  EXPECT_EQ(f->service.record_path, "/tmp/r.jsonl");
  const SinkSettings& s = f->service.settings;
  EXPECT_EQ(s.token, "t");
  // "--fail" stands without a value and is followed by another flag, so it must mean true and must
  // not swallow "--fail-next".
  EXPECT_TRUE(s.fail_all);
  EXPECT_EQ(s.fail_next, 3);
  EXPECT_EQ(s.fail_scope, FailScope::kHeartbeat);
  EXPECT_EQ(s.delay_ms, 20);
  EXPECT_EQ(s.invalid, 4);
  EXPECT_EQ(s.latency, 9);
  EXPECT_EQ(s.lists_path, "/tmp/l.json");
  EXPECT_EQ(f->zk, "127.0.0.1:2181,127.0.0.2:2182");
  // A repeated "--register" adds a path, and the order of the command line is kept.
  EXPECT_EQ(f->registers, (std::vector<std::string>{"/k/transfer", "/k/heartbeat"}));
  EXPECT_EQ(f->service.ip, "127.0.0.3");
  EXPECT_EQ(f->service.tls.cert, "/tmp/s.pem");
  EXPECT_EQ(f->service.tls.key, "/tmp/s-key.pem");
  EXPECT_EQ(f->service.tls.client_ca, "/tmp/ca.pem");

  // An empty command line is valid: loopback address, and port 0 for a port chosen at start.
  auto defaults = ParseSinkFlags({});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->service.ip, "127.0.0.1");
  EXPECT_EQ(defaults->service.port, 0);
}

TEST(SinkFlagsTest, RejectsBadCommandLines) {
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus", "1"},
      {"--port"},
      {"--port", "70000"},
      {"--fail-next", "-1"},
      {"--delay-ms", "1x"},
      {"--fail=maybe"},
      {"--fail-scope", "both"},
      {"--ip", "10.0.0.1"},
      {"--ip", "localhost"},
      {"--ip", "127.0.0"},
      {"--zk", "127.0.0.1:2181"},
      {"--register", "/k/t"},
      {"--zk", "zk1:2181", "--register", "/k/t"},
      {"--zk", "127.0.0.1:2181", "--register", "k/t"},
      {"--tls-cert", "/tmp/s.pem"},
      {"--tls-key", "/tmp/s-key.pem"},
      {"--tls-client-ca", "/tmp/ca.pem"},
      {"stray"}};
  for (const auto& args : bad) {
    // Printing the arguments shows which command line was wrongly accepted.
    EXPECT_FALSE(ParseSinkFlags(args).ok()) << ::testing::PrintToString(args);
  }
}

// The expected record is spelled out as bytes instead of being built with the protobuf classes, so
// a change of field number or type fails here even if writer and reader still agree with each
// other.
TEST(ZkRegistrarTest, InstanceDataIsTheNameNodeRecord) {
  // The cast is needed where char is signed: 0x90 does not fit, and a braced list allows no
  // narrowing.
  const std::string want = {
      0x0A, 0x08, '1', '0', '.', '0', '.', '0', '.', '5', 0x50, static_cast<char>(0x90), 0x3F};
  EXPECT_EQ(EncodeInstance("10.0.0.5", 8080), want);
}

// Runs the built program as a child process, to cover what the in-process tests skip: the start-up
// line, the exit on a signal and the log output.
TEST(SinkProgramTest, ServesUntilTerminatedAndMasksTheToken) {
  TempDir dir;
  std::string record = (dir.path() / "r.jsonl").string();
  // No ports are given, so the program picks them and the test learns them from its output.
  Subprocess sink({K3_SINK_BIN, "--token", "hush012345", "--record", record, "--latency", "3"});
  // Waits for the end of the line, because a partly written line could cut a port number short.
  ASSERT_TRUE(sink.WaitForStdout("\n", std::chrono::seconds(20))) << sink.Stderr();
  int port = 0, cport = 0;
  // sscanf returns the number of values it stored, so 2 means that both ports were read.
  ASSERT_EQ(std::sscanf(sink.Stdout().c_str(),
                        "sink listening on 127.0.0.1:%d control 127.0.0.1:%d", &port, &cport),
            2)
      << sink.Stdout();

  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = kestrel3::Transfer::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  kestrel3::TransferResponse resp;
  ASSERT_TRUE(stub->Update(&ctx, Batch(2, "hush012345"), &resp).ok());
  EXPECT_EQ(resp.latency(), 3);

  httplib::Client http("127.0.0.1", cport);
  auto stats = http.Get("/stats");
  ASSERT_TRUE(stats);
  EXPECT_NE(stats->body.find(R"("samples":2)"), std::string::npos) << stats->body;
  // The file is read while the program still runs, so records must reach it without waiting for
  // shutdown.
  EXPECT_EQ(RecordLines(record).size(), 2u);

  // Exit code 0 shows that the program handles the signal and ends by itself.
  sink.Signal(SIGTERM);
  EXPECT_EQ(sink.Wait(std::chrono::seconds(20)), 0);
  // Checked after the exit, so that messages logged during shutdown are covered too. The start of
  // the token is enough to find a leak, and the masked form proves that the settings were logged
  // at all.
  EXPECT_EQ(sink.Stderr().find("hush"), std::string::npos) << sink.Stderr();
  EXPECT_NE(sink.Stderr().find("token=****"), std::string::npos) << sink.Stderr();
}

}  // namespace
}  // namespace k3::sink

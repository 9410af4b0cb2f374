/*
 * Exercises Update, the handler for numeric and text samples pushed as a JSON array, at three
 * depths. With a FakeForwarder, tests fix the answer for a body and the forwarding calls it leads
 * to; with the real transfer client and in-process sinks, they check what arrives; over an HTTP
 * server with one worker, they check that waiting pushes leave it free. The decoders are also
 * compared with each other, the tree decoder being the reference. In the served tests Serve must
 * run before Push, because Push copies the port that Serve fills in.
 */
#include "http/push_update.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "http/net_loop.h"
#include "http/numeric_update_reader.h"
#include "http/push_counters.h"
#include "http/push_routes.h"
#include "http/server.h"
#include "push_test_support.h"
#include "testutil/eventually.h"

namespace k3::http {
namespace {

using testsupport::FakeForwarder;
using testsupport::Join;

// Tests hand this request straight to Update, so no router looks at the method or path. The body
// is taken by value and moved, so literals and built strings both work.
Request Post(std::string body) {
  Request r;
  r.method = "POST";
  r.path = "/api/update";
  r.body = std::move(body);
  return r;
}

// The returned source holds the shared pointer by value, which keeps the configuration alive after
// this function returns. With gray false the name stays at its default, and the cases below then
// expect no G call.
config::ConfigSource GrayConfig(bool gray) {
  auto cfg = std::make_shared<config::AgentConfig>();
  if (gray) cfg->transfer.gray = "transfergray";
  return [cfg] { return cfg; };
}

// One body with the whole outcome expected of it. In calls, the letter names the forwarding call
// and the number after it is the count of samples handed over: "U2/0 G2" means two numeric samples
// went to the main service and then the same number to the gray one. An empty string means that
// nothing was forwarded.
struct DecisionCase {
  const char* name;
  const char* body;
  bool gray;
  int status;
  const char* answer;
  const char* calls;  // forwarding calls made, in order
};

TEST(PushUpdateTest, DecisionTable) {
  const std::string not_float = kUpdateNotFloatOrString;
  // A sample without a Value counts as numeric: the body under "only the first value is read" has
  // none and still gives U1/0. An empty array also takes the numeric path, as U0/0. The timestamp
  // 9223372036854775808 is one more than a signed 64-bit integer can hold, so it is refused like a
  // fraction.
  const DecisionCase cases[] = {
      {"numeric", R"([{"Metric":"a.b","Endpoint":"h","Value":1.5,"Timestamp":9}])", false, 200,
       "success", "U1/0"},
      {"numeric with gray", R"([{"Metric":"a","Endpoint":"h","Value":1},
                                {"Metric":"b","Endpoint":"h","Value":-2e3}])",
       true, 200, "success", "U2/0 G2"},
      {"text 12", R"([{"Metric":"m","Endpoint":"h","Value":"12"}])", true, 200, "success", "S1"},
      {"numeric then text", R"([{"Metric":"m","Endpoint":"h","Value":1},
                                {"Metric":"m","Endpoint":"h","Value":"x"}])",
       false, 400, kUpdateNotUnique, ""},
      {"text then numeric", R"([{"Metric":"m","Endpoint":"h","Value":"x"},
                                {"Metric":"m","Endpoint":"h","Value":1}])",
       false, 400, kUpdateNotUnique, ""},
      {"object", R"({"Metric":"m","Endpoint":"h","Value":1})", false, 400, kUpdateNotFloatOrString,
       ""},
      {"lower-case keys", R"([{"metric":"m","ENDPOINT":"h","value":2}])", false, 200, "success",
       "U1/0"},
      {"value true", R"([{"Metric":"m","Endpoint":"h","Value":true}])", false, 400,
       kUpdateNotFloatOrString, ""},
      {"fraction timestamp", R"([{"Metric":"m","Endpoint":"h","Value":1,"Timestamp":1.5}])", false,
       400, kUpdateNotFloatOrString, ""},
      // Which wrong type comes first in the document decides the answer.
      {"text value before fraction timestamp",
       R"([{"Metric":"m","Endpoint":"h","Value":"1","Timestamp":1.5}])", false, 400,
       kUpdateNotUnique, ""},
      {"fraction timestamp before text value",
       R"([{"Metric":"m","Endpoint":"h","Timestamp":1.5,"Value":"1"}])", false, 400,
       kUpdateNotFloatOrString, ""},
      {"text sample ignores other keys",
       R"([{"Metric":"m","Endpoint":"h","Value":"up","MetricType":7,"Frequency":"x"}])", false, 200,
       "success", "S1"},
      {"numeric metric name", R"([{"Metric":5,"Endpoint":"h","Value":1}])", false, 400,
       kUpdateNotFloatOrString, ""},
      {"element not an object", R"([1])", false, 400, kUpdateNotFloatOrString, ""},
      {"empty body", "", false, 400, kUpdateNotFloatOrString, ""},
      {"invalid JSON", R"([{"Metric":)", false, 400, kUpdateNotFloatOrString, ""},
      {"empty array", "[]", false, 200, "success", "U0/0"},
      {"empty array with gray", "[]", true, 200, "success", "U0/0 G0"},
      {"missing endpoint", R"([{"Metric":"m","Endpoint":"h","Value":1},{"Metric":"m","Value":1}])",
       true, 400, kUpdateMetricEndpointNull, ""},
      {"text missing metric", R"([{"Endpoint":"h","Value":"1"}])", false, 400,
       kUpdateMetricEndpointNull, ""},
      {"null sample", R"([null])", false, 400, kUpdateMetricEndpointNull, ""},
      {"only the first value is read", R"([{"Metric":"m","Endpoint":"h"}] trailing {)", false, 200,
       "success", "U1/0"},
      // A repeated key counts once, at the place of its first, with its last value.
      {"repeated value key", R"([{"Value":"x","Metric":"m","Endpoint":"h","Value":1}])", false,
       200, "success", "U1/0"},
      {"repeated timestamp after a fraction",
       R"([{"Metric":"m","Endpoint":"h","Timestamp":1.5,"Value":"x","Timestamp":1}])", false, 200,
       "success", "S1"},
      {"timestamp beyond 64 bits",
       R"([{"Metric":"m","Endpoint":"h","Timestamp":9223372036854775808}])", false, 400,
       kUpdateNotFloatOrString, ""},
  };
  // Each case gets its own forwarder, so recorded calls cannot carry over from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeForwarder fwd;
    Response r = Update(Post(c.body), fwd, GrayConfig(c.gray));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    // Successes and refusals alike are answered as plain text.
    EXPECT_EQ(r.content_type, kTextType);
    // Comparing the calls for refused bodies too shows that a batch is taken whole or not at all.
    // In "missing endpoint" the first sample is good and the gray service is on, yet no call is
    // made.
    EXPECT_EQ(Join(fwd.calls), c.calls);
  }
}

// Numeric bodies are read in one streaming pass, everything else from the tree: both must
// decide alike, down to every field of every sample.
TEST(PushUpdateTest, StreamingPassDecidesAsTheTree) {
  // Builds a body of about 1.84 MB: 40000 elements of 46 bytes each. Its last element is null, so
  // the refusal is only known after everything before it has been read. That null also takes the
  // place after the last comma, without which the array would not be valid JSON.
  const std::string big_values = [] {
    std::string b = "[";
    for (int i = 0; i < 40000; ++i) b += R"({"Metric":"m","Endpoint":"h","Value":1,"X":0},)";
    return b + "null]";
  }();
  // Bodies picked where two decoders could drift apart: numbers at the edges of 64 bits, such as
  // 18446744073709551615, a number too large for a double (1e999), negative zero in both
  // spellings, keys repeated or differing in case, escapes and lone surrogates, a byte order mark,
  // text after the array, and 70 nested arrays, which is beyond the bound of 64 levels.
  const std::string bodies[] = {
      R"([{"Metric":"m","Endpoint":"h","Value":18446744073709551615,"Timestamp":-9}])",
      R"([{"Metric":"m","Endpoint":"h","Frequency":18446744073709551615}])",
      R"([{"Metric":"m","Endpoint":"h","Value":1e308,"Tags":"","MetricType":null}])",
      R"([{"Metric":"m","Endpoint":"h","Value":1},{"Metric":"m","Endpoint":"h","Value":[1]}])",
      R"([{"Metric":"m","Endpoint":"h","Value":{"a":1}}])",
      R"([{"Metric":"m","Endpoint":"h","Extra":[{"Value":"x"}],"Value":2}])",
      R"([{"Metric":"m","Endpoint":"h","metric":"n","METRIC":"o","Value":3}])",
      R"([{"Metric":"m","Endpoint":"h","Value":1,"Value":"x"}])",
      R"([{"Metric":1,"Value":"x","Metric":"m","Endpoint":"h"}])",
      R"([{"Metric":"m","Endpoint":"h","Value":"x"},{"Value":1,"Value":"y","Metric":"m"}])",
      R"([{"Metric":"m","Endpoint":"h","Timestamp":true}])",
      R"([{"Metric":"m","Endpoint":"h"},[],{}])",
      R"([null,{"Metric":"m","Endpoint":"h"}])",
      R"([{"Metric":"m","Endpoint":"h","Value":"é
"}])",
      R"("text")",
      R"(null)",
      R"([{"Metric":"m","Endpoint":"h","Value":1}]])",
      R"([{"Metric":"m","Endpoint":"h","Value":-})",
      R"([{"Metric":"m","Endpoint":"h","Value":1e999}])",
      R"([{"Metric":"m","Endpoint":"h","Value":-0,"Timestamp":-0}])",
      R"([{"Metric":"m","Endpoint":"h","Value":-0.0}])",
      R"([{"Metric":"m","Endpoint":"h","Timestamp":-0.0}])",
      R"([{"Metric":"m\u00e9\ud83d\ude00\"","Endpoint":"h\n\u0000","Value":1.5e-3}])",
      R"([{"Metric":"\ud800","Endpoint":"h","Value":1}])",
      "\xEF\xBB\xBF" R"([{"Metric":"m","Endpoint":"h","Value":1}])",
      R"([{"Metric":"m","Endpoint":"h","Value":1}] [2])",
      R"( [{"Metric":"m","Endpoint":"h","Value":-9223372036854775808}] )",
      R"([{"Metric":"m","Endpoint":"h","Value":123456789012345678901234567890}])",
      std::string(70, '[') + std::string(70, ']'),
      big_values,
  };
  for (const auto& body : bodies) {
    // The trace is cut to 120 bytes so that a failure on the largest body does not print
    // megabytes.
    SCOPED_TRACE(body.substr(0, 120));
    // The tree decoder's result is described as text once and used as the reference, so a mismatch
    // shows the field that differs.
    const std::string from_tree = DescribeDecoding(DecodeUpdateBodyFromTree(body));
    EXPECT_EQ(DescribeDecoding(DecodeUpdateBody(body)), from_tree);
    // Read straight into a request on an arena, as the handler does: the same samples.
    EXPECT_EQ(DescribeDecoding(DecodePushedUpdate(body)), from_tree);
    // Bodies of usual size are parsed into a tape, the others stream: both read alike.
    EXPECT_EQ(DescribeNumericRead(body, NumericUpdateReader::Parser::kAny),
              DescribeNumericRead(body, NumericUpdateReader::Parser::kSaxOnly));
  }
}

// The gray service is on in each case, so the recorded calls show where the chain stopped. For "G"
// the main service has already taken the sample (U1/0) when the gray call fails, and the client
// still gets 400 with "G down".
TEST(PushUpdateTest, ForwardingErrorsAnswerTheirText) {
  const char* numeric = R"([{"Metric":"m","Endpoint":"h","Value":1}])";
  // The field fail names the call the fake lets fail. That call is still recorded, so it is the
  // last one in calls.
  struct Case {
    const char* fail;
    const char* body;
    const char* calls;
  } cases[] = {
      {"U", numeric, "U1/0"},  // the gray service is not tried after the first failure
      {"G", numeric, "U1/0 G1"},
      {"S", R"([{"Metric":"m","Endpoint":"h","Value":"on"}])", "S1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    FakeForwarder fwd;
    fwd.fail = c.fail;
    Response r = Update(Post(c.body), fwd, GrayConfig(true));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, std::string(c.fail) + " down");
    EXPECT_EQ(Join(fwd.calls), c.calls);
  }
}

// Decodes without a handler or forwarder, so that each field can be read back from the decoded
// samples.
TEST(PushUpdateTest, DecodesEveryFieldOfBothForms) {
  // The first key is in lower case and Extra is a nested value no field takes; neither may disturb
  // the fields around it.
  UpdateBody numeric = DecodeUpdateBody(
      R"([{"metric":"a.b","Endpoint":"h1","Tags":"k=v","Value":2.25,"Timestamp":1700000000,
           "MetricType":"counter","Frequency":60,"Extra":{"x":[1]}}])");
  // The pointer is null when the body was decoded into another form, so the assertion has to come
  // before the batch is used.
  auto* batch = std::get_if<delivery::Batch>(&numeric);
  ASSERT_NE(batch, nullptr);
  ASSERT_EQ(batch->size(), 1u);
  const auto& mv = *(*batch)[0];
  EXPECT_EQ(mv.metric(), "a.b");
  EXPECT_EQ(mv.endpoint(), "h1");
  EXPECT_EQ(mv.tags(), "k=v");
  EXPECT_DOUBLE_EQ(mv.value(), 2.25);  // pushed values are not rounded
  EXPECT_EQ(mv.timestamp(), 1700000000);
  EXPECT_EQ(mv.metrictype(), "counter");
  EXPECT_EQ(mv.frequency(), 60);

  UpdateBody text = DecodeUpdateBody(
      R"([{"Metric":"a","Endpoint":"h2","Tags":"t=1","Value":"12","Timestamp":5,"Frequency":60}])");
  // The quotes around 12 decide the form: a Value that is a JSON string makes a text sample even
  // when it reads as a number, and its text is kept unchanged.
  auto* values = std::get_if<delivery::StringValues>(&text);
  ASSERT_NE(values, nullptr);
  ASSERT_EQ(values->size(), 1);
  EXPECT_EQ(values->Get(0).metric(), "a");
  EXPECT_EQ(values->Get(0).endpoint(), "h2");
  EXPECT_EQ(values->Get(0).tags(), "t=1");
  EXPECT_EQ(values->Get(0).value(), "12");
  EXPECT_EQ(values->Get(0).timestamp(), 5);
}

TEST(PushUpdateTest, RefusalsAreLoggedWithTheBody) {
  // The log is set up before the handler runs, so that it holds the lines the two refusals write.
  testsupport::TestLog log;
  FakeForwarder fwd;
  // The second sample has neither Metric nor Endpoint, yet the mixed types decide the answer:
  // types are judged before missing names.
  const std::string mixed = R"([{"Metric":"m","Endpoint":"h","Value":"x"},{"Value":3}])";
  (void)Update(Post(mixed), fwd, GrayConfig(false));
  (void)Update(Post("{}"), fwd, GrayConfig(false));
  std::string text = log.Text();
  // A short body is logged in full. In this message it follows after a single space, while the
  // message checked next puts ", body: " before it.
  EXPECT_NE(text.find("[ERROR][http][Update] value type is not unique " + mixed), std::string::npos)
      << text;
  EXPECT_NE(text.find("[ERROR][http][Update] value type is not float64 or string, body: {}"),
            std::string::npos)
      << text;
}

TEST(PushUpdateTest, RefusedBodiesAreLoggedEscapedAndCut) {
  testsupport::TestLog log;
  FakeForwarder fwd;
  // A body that tries to start a log line of its own and to drive the terminal, and is long.
  const std::string forged = "[2026-01-01 00:00:00.0] [ERROR][forged] line";
  // The body is 4156 bytes: a start that ends in a raw line feed, the forged line, a carriage
  // return, an escape sequence, a tab, a backslash and a quote, then 4096 filler letters. The
  // control characters stand near the front so that they fall in the part that is kept when the
  // entry is cut.
  const std::string body =
      "{\"x\":\"\n" + forged + "\r\x1b[2J\t\\\"}" + std::string(4096, 'z');
  EXPECT_EQ(Update(Post(body), fwd, GrayConfig(false)).status, 400);
  // Nested past the bound: refused without being parsed, and the reason is logged.
  EXPECT_EQ(Update(Post(std::string(1 << 20, '[')), fwd, GrayConfig(false)).status, 400);

  // Read once, after both refusals, so the checks below cover the two entries together.
  const std::string text = log.Text();
  // The forged text itself may be in the log, but not directly after a real line feed, where it
  // would look like an entry of its own.
  EXPECT_EQ(text.find("\n" + forged), std::string::npos) << "a request made its own log line";
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // Control characters come out as visible sequences and a backslash is doubled, while double
  // quotes stay as they are.
  EXPECT_NE(text.find("body: {\"x\":\"\\n" + forged + "\\r\\x1b[2J\\t\\\\"), std::string::npos)
      << text;
  // The count after the dots is the size of the body as received, here 4156, not of the part that
  // was kept. The line feed after it shows that the count ends the entry.
  EXPECT_NE(text.find(fmt::format("...({} bytes)\n", body.size())), std::string::npos) << text;
  EXPECT_NE(text.find("(JSON nested deeper than 64 levels), body: [[[["), std::string::npos);
  EXPECT_NE(text.find(fmt::format("...({} bytes)\n", 1 << 20)), std::string::npos);
  // Each refusal is one line of bounded length.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    // The limit is far below the 4156 bytes of the first body, so an uncut body would fail here.
    // The loop steps from one line feed to the next and stops when there are no more.
    EXPECT_LT(end - start, 1024u);
  }
}

// The real transfer client against in-process sinks.
class PushUpdateSinkTest : public ::testing::Test {
 protected:
  // Declared before the backend, so it is built first and destroyed last, and the backend lives
  // wholly within it.
  testsupport::TestLog log_;
  testsupport::SinkBackend backend_;
};

TEST_F(PushUpdateSinkTest, NumericSamplesReachBothServices) {
  backend_.UseConfig(/*gray=*/true);
  Response r = Update(Post(R"([{"Metric":"app.x","Endpoint":"h","Value":3.5,"Timestamp":7},
                              {"Metric":"app.y","Endpoint":"h","Value":4}])"),
                      backend_.forwarder(), backend_.Source());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "success");
  // The sinks are read without waiting, so the calls to both services must be over by the time
  // Update returns.
  for (auto* sink : {&backend_.main(), &backend_.gray()}) {
    auto got = sink->Samples();
    // A fatal check, because the lines below index into the samples.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].metric, "app.x");
    EXPECT_DOUBLE_EQ(got[0].value, 3.5);
    EXPECT_EQ(got[0].timestamp, 7);
    // The pushed body carries no address; the agent's own is filled in on the way to the service.
    EXPECT_EQ(got[1].ip, testsupport::kAgentIp);
  }
}

TEST_F(PushUpdateSinkTest, EmptyArraySendsNothingButTheGrayServiceGetsAnEmptyBatch) {
  backend_.UseConfig(/*gray=*/true);
  Response r = Update(Post("[]"), backend_.forwarder(), backend_.Source());
  EXPECT_EQ(r.status, 200);
  // The fake forwarder sees this body as "U0/0 G0", but here the main sink counts no call: the
  // client drops an empty batch for the main service and still sends it to the gray one. The
  // lookup with at() throws on a missing name, so the sink has to list "Update" even when its
  // count is zero.
  EXPECT_EQ(backend_.main().Stats().calls.at("Update"), 0);
  EXPECT_EQ(backend_.gray().Stats().calls.at("Update"), 1);
  EXPECT_EQ(backend_.gray().Stats().samples, 0);
}

TEST_F(PushUpdateSinkTest, TextSamplesGoThroughStringUpdate) {
  // The gray service is switched on so that its zero count below means that text samples pass it
  // by, not that it was unavailable.
  backend_.UseConfig(/*gray=*/true);
  Response r = Update(Post(R"([{"Metric":"app.state","Endpoint":"h","Value":"12"}])"),
                      backend_.forwarder(), backend_.Source());
  EXPECT_EQ(r.status, 200);
  auto got = backend_.main().Samples();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].service, sink::kServiceString);
  EXPECT_EQ(got[0].text_value, "12");
  // Text samples have no gray route.
  EXPECT_EQ(backend_.gray().Stats().calls.at("Update"), 0);
}

TEST_F(PushUpdateSinkTest, ServiceFailureAnswersTheClientsError) {
  sink::ControlRequest down;
  down.fail_all = true;
  // The failure is set up before the push; a rejected control request ends the test here instead
  // of producing a misleading success later.
  ASSERT_TRUE(backend_.main().Apply(down).ok());
  Response r = Update(Post(R"([{"Metric":"m","Endpoint":"h","Value":1}])"), backend_.forwarder(),
                      backend_.Source());
  EXPECT_EQ(r.status, 400);
  // Only a part of the text is compared, which leaves the rest of the client's message free to
  // change.
  EXPECT_NE(r.body.find("rpc error: code = Unavailable"), std::string::npos) << r.body;
}

// Serves the push routes and "GET /fast" over the real transfer client with one worker; the
// sink answers each call after `delay_ms`.
class ServedPushTest : public PushUpdateSinkTest {
 protected:
  // The delay is in place before the server listens, so no push can meet a fast sink. A failed
  // assertion in here leaves only this function, not the test that called it.
  void Serve(int64_t delay_ms) {
    sink::ControlRequest slow;
    slow.delay_ms = delay_ms;
    ASSERT_TRUE(backend_.main().Apply(slow).ok());
    std::vector<Route> routes = PushRoutes(backend_.forwarder(), counters_, backend_.Source());
    routes.push_back(
        {"GET", "/fast", [](const Request&) { return Response::Text(200, "fast"); }});
    ServerOptions options;
    // With a single worker, one blocked handler would be enough to stop all other routes, which is
    // what the tests below look for.
    options.workers = 1;
    server_ = std::make_unique<HttpServer>(std::move(routes), loop_, SystemClock(), options);
    // Port 0 lets the system pick a free port, which is stored in port_ for the clients.
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0, &port_, ListenerKind::kLoopback).ok());
  }
  void TearDown() override {
    // The pointer is still null when Serve gave up before making the server.
    if (server_) server_->Stop();
  }
  // Pushes one sample on a connection of its own; the answer's status (0: none).
  std::future<int> Push(int i) {
    // The async policy gives each push a thread of its own; a deferred task would not start until
    // get(). The port is copied, so the thread does not touch the fixture. Destroying such a
    // future waits for its task, so a test that ends early still joins its pushes before TearDown
    // stops the server.
    return std::async(std::launch::async, [port = port_, i] {
      httplib::Client http("127.0.0.1", port);
      // Far longer than the sink's delays, so a slow answer is not mistaken for a missing one and
      // reported as 0.
      http.set_read_timeout(60, 0);
      auto r = http.Post("/api/update",
                         fmt::format(R"([{{"Metric":"m","Endpoint":"h","Value":{}}}])", i),
                         "application/json");
      return r ? r->status : 0;
    });
  }
  // A call is counted when it arrives, not when it is answered, so tests can wait on this count
  // while the sink is still holding its answers back.
  int64_t CallsAtSink() { return backend_.main().Stats().calls.at("Update"); }

  // The server is declared after the counters and the loop it works with, so it is destroyed
  // before them.
  PushCounters counters_;
  NetLoop loop_{kNetThreadName};
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

// Pushes wait for the transfer service without holding a worker: with one worker and a
// service answering after seconds, four pushes are in flight together while another route
// answers at once; then each gets its own answer and every sample arrives.
TEST_F(ServedPushTest, PushesInFlightHoldNoWorker) {
  Serve(3000);  // within the client's 5 s deadline
  std::vector<std::future<int>> pushes;
  for (int i = 0; i < 4; ++i) pushes.push_back(Push(i));
  // Every push has reached the service once the sink counts four calls.
  ASSERT_TRUE(testing::Eventually([&] { return CallsAtSink() == 4; }, std::chrono::seconds(30),
                                  std::chrono::milliseconds(5)));
  auto fast = httplib::Client("127.0.0.1", port_).Get("/fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "fast");
  for (auto& p : pushes) {
    // A zero wait only asks for the state. None of the pushes may be finished yet, which shows
    // that "/fast" was served while all four were waiting.
    EXPECT_EQ(p.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  for (auto& p : pushes) EXPECT_EQ(p.get(), 200);
  EXPECT_EQ(backend_.main().Samples().size(), 4u);
}

// Beyond the calls left in flight, a push makes its call on its worker: with one worker, two
// pushes over the bound see one more call at the sink, and the last waits for the worker.
TEST_F(ServedPushTest, PushesBeyondTheBoundWaitForTheirWorker) {
  Serve(4000);
  constexpr int kBound = TransferForwarder::kMaxCallsInFlight;
  std::vector<std::future<int>> pushes;
  // Two over the bound: kMaxCallsInFlight pushes wait without a worker, one more blocks the only
  // worker with its own call, and the last finds no worker to run on.
  for (int i = 0; i < kBound + 2; ++i) pushes.push_back(Push(i));
  ASSERT_TRUE(testing::Eventually([&] { return CallsAtSink() == kBound + 1; },
                                  std::chrono::seconds(30), std::chrono::milliseconds(5)));
  // Read once more after the wait, as a check that the last push has not slipped through behind
  // the others.
  EXPECT_EQ(CallsAtSink(), kBound + 1);
  // The last push starts only when the worker is free again, so it is answered after roughly two
  // delays of 4 s, well inside the client's read timeout.
  for (auto& p : pushes) EXPECT_EQ(p.get(), 200);
  EXPECT_EQ(backend_.main().Samples().size(), static_cast<size_t>(kBound + 2));
}

}  // namespace
}  // namespace k3::http

/*
 * Exercises Upload, the handler for batches sent with a session id and a token and answered with a
 * JSON record. With a FakeForwarder, tests fix the rules for names, tags and timestamps, the order
 * in which they apply, and that one bad sample refuses the whole batch before anything is
 * forwarded. With the real transfer client and in-process sinks, they check what arrives and which
 * refusals come from the client itself. PushCounters is followed throughout, as failures of the
 * main and the gray service are counted apart.
 */
#include "http/push_upload.h"

#include <gtest/gtest.h>

#include <string>

#include "push_test_support.h"

namespace k3::http {
namespace {

using testsupport::FakeForwarder;
using testsupport::Join;

Request Post(std::string body) {
  Request r;
  r.method = "POST";
  r.path = "/api/upload";
  r.body = std::move(body);
  return r;
}

// Leaves the gray name at its default. The one test with a fake forwarder that needs a gray
// service builds its own configuration.
config::ConfigSource NoGray() {
  auto cfg = std::make_shared<config::AgentConfig>();
  return [cfg] { return cfg; };
}

// One sample as JSON; the defaults pass every rule.
std::string Sample(const std::string& metric = "cpu.usage.total",
                   const std::string& endpoint = "h1", const std::string& tags = "host=a",
                   int64_t timestamp = 1700000000) {
  // Going through the JSON writer escapes the values, so a case can put a raw line feed in an
  // endpoint and still send valid JSON.
  return json::Write(json::Json{{"Metric", metric},
                                {"Endpoint", endpoint},
                                {"Tags", tags},
                                {"Value", 1.5},
                                {"Timestamp", timestamp}});
}

// Joins samples that are already JSON; callers put the commas between them. Session and token are
// pasted in without escaping, so they must not contain quotes, backslashes or control characters.
std::string Batch(const std::string& samples, const std::string& session = "s-1",
                  const std::string& token = "pushTok") {
  return fmt::format(R"({{"SessionId":"{}","Token":"{}","MetricValues":[{}]}})", session, token,
                     samples);
}

TEST(PushUploadTest, MetricNames) {
  // Dots and underscores both separate runs, so "disk_io_util" has the three runs needed while
  // "cpu.usage" has two. Capitals, hyphens and empty runs, as in "a..b.c" or at either end, are
  // refused.
  struct {
    const char* metric;
    bool ok;
  } cases[] = {
      {"cpu.usage", false},  // two runs only
      {"cpu.usage.total", true},  {"disk_io_util", true}, {"a1.b_2.c3.d4", true},
      {"Cpu.usage.total", false}, {"a..b.c", false},      {".a.b.c", false},
      {"a.b.c.", false},          {"a.b-c.d", false},     {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidMetricName(c.metric), c.ok) << c.metric;
    if (std::string_view(c.metric).empty()) continue;  // refused earlier, as a missing metric
    // The same verdict through the handler.
    FakeForwarder fwd;
    PushCounters counters;
    // Only the metric differs from a sample that passes every rule, so the status depends on the
    // name alone.
    Response r = Upload(Post(Batch(Sample(c.metric))), fwd, NoGray(), counters);
    EXPECT_EQ(r.status, c.ok ? 200 : 400) << c.metric << " " << r.body;
  }
}

TEST(PushUploadTest, Tags) {
  // No tags at all is fine. The first pair needs text on both sides of its equals sign, and a
  // colon is refused, but "a=b,c" passes although its second part has no equals sign.
  struct {
    const char* tags;
    bool ok;
  } cases[] = {
      {"", true},    {"host=a", true}, {"a=b,c", true}, {"a=b,c=d", true}, {"=b", false},
      {"a=", false}, {"a:b=c", false}, {"ab", false},   {"=", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidTags(c.tags), c.ok) << c.tags;
    FakeForwarder fwd;
    PushCounters counters;
    Response r =
        Upload(Post(Batch(Sample("cpu.usage.total", "h1", c.tags))), fwd, NoGray(), counters);
    EXPECT_EQ(r.status, c.ok ? 200 : 400) << c.tags << " " << r.body;
    if (!c.ok) {
      // The whole record is compared as text, which also fixes the order of its keys. Total is the
      // number of samples in the request.
      EXPECT_EQ(r.body, R"({"Message":"tags invalid, not in a=b format","RetCode":110113,)"
                        R"("SessionId":"s-1","Total":1})");
    }
  }
}

TEST(PushUploadTest, RulesApplyInOrderAndTheFirstFailingSampleAnswers) {
  // Most samples break several rules at once, so the code in the answer shows which rule is
  // applied first. The first one has a bad metric, bad tags and a zero timestamp, but its missing
  // endpoint wins with 110103.
  struct {
    const char* name;
    std::string sample;
    int code;
    const char* message;
  } cases[] = {
      {"no endpoint", Sample("Bad", "", ":", 0), 110103, "metric or endpoint is null"},
      {"no metric", Sample("", "h"), 110103, "metric or endpoint is null"},
      {"bar in endpoint", Sample("Bad", "a|b", ":", 0), 110110,
       "Endpoint contains invalid character, /n or |"},
      {"line feed in endpoint", Sample("cpu.usage.total", "a\nb"), 110110,
       "Endpoint contains invalid character, /n or |"},
      {"metric before timestamp", Sample("cpu.usage", "h", ":", 0), 110111, "metric invalid"},
      {"timestamp before tags", Sample("cpu.usage.total", "h", ":", -5), 110112,
       "timestamp invalid, less than or equal zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PushCounters counters;
    FakeForwarder fwd;
    // A good sample goes first, so the handler has to look beyond it, and the empty call list
    // below shows that it is not forwarded on its own.
    Response r = Upload(Post(Batch(Sample() + "," + c.sample)), fwd, NoGray(), counters);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.content_type, kJsonType);
    auto got = json::Parse(r.body);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ((*got)["RetCode"], c.code);
    EXPECT_EQ((*got)["Message"], c.message);
    EXPECT_EQ(Join(fwd.calls), "");
    EXPECT_EQ(counters.ThirdPartFailedNum.load(), 1);
  }
}

TEST(PushUploadTest, SecondSampleWithZeroTimestampRefusesTheWholeBatch) {
  PushCounters counters;
  FakeForwarder fwd;
  // The tags are empty, which is allowed, so the zero timestamp is the only fault in the batch.
  Response r = Upload(
      Post(Batch(Sample() + "," + Sample("cpu.usage.total", "h1", "", 0) + "," + Sample(), "s-9")),
      fwd, NoGray(), counters);
  EXPECT_EQ(r.status, 400);
  // Total is 3, the size of the batch, not the number of samples looked at before the refusal.
  EXPECT_EQ(r.body, R"({"Message":"timestamp invalid, less than or equal zero","RetCode":110112,)"
                    R"("SessionId":"s-9","Total":3})");
  EXPECT_TRUE(fwd.calls.empty());
  // The counter goes up by one for the refused request, not by one for each of its samples.
  EXPECT_EQ(counters.ThirdPartFailedNum.load(), 1);
}

TEST(PushUploadTest, UndecodableBodiesAreInvalidFormat) {
  // Text after the JSON value is refused here, unlike in Update, which reads the first value and
  // ignores the rest. A number given as a string and a fractional timestamp also make the whole
  // body undecodable.
  const char* bodies[] = {
      "",
      "not json",
      R"({"SessionId":"s","MetricValues":[]} trailing)",
      R"({"SessionId":"s","MetricValues":[]}{})",
      R"({"SessionId":"s","MetricValues":[{"Metric":"a.b.c","Timestamp":"12"}]})",
      R"({"SessionId":"s","MetricValues":[{"Metric":"a.b.c","Value":"1"}]})",
      R"({"SessionId":"s","MetricValues":[{"Metric":"a.b.c","Timestamp":1.5}]})",
      R"({"SessionId":5})",
      R"([])",
  };
  testsupport::TestLog log;
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    PushCounters counters;
    FakeForwarder fwd;
    Response r = Upload(Post(body), fwd, NoGray(), counters);
    EXPECT_EQ(r.status, 400);
    // The record has no SessionId, even for bodies in which one could be read.
    EXPECT_EQ(r.body, R"({"Message":"Invalid data Format","RetCode":110102})");
    EXPECT_EQ(counters.ThirdPartFailedNum.load(), 1);
    EXPECT_TRUE(fwd.calls.empty());
  }
  // Checked once after the loop, so it shows that the message is logged with this prefix, not that
  // each body has its own entry.
  EXPECT_NE(log.Text().find("[ERROR][http][Upload] Invalid data Format: "), std::string::npos);
}

TEST(PushUploadTest, GrayFailureAnswersTheGrayRecordAndCountsApart) {
  auto cfg = std::make_shared<config::AgentConfig>();
  cfg->transfer.gray = "transfergray";
  PushCounters counters;
  FakeForwarder fwd;
  // Only the gray call fails; the main call before it, T1, succeeds.
  fwd.fail = "TG";
  Response r = Upload(
      Post(Batch(Sample())), fwd, [cfg] { return cfg; }, counters);
  EXPECT_EQ(r.status, 400);
  // The client sees 400 and the gray record although the main service has accepted the batch.
  EXPECT_EQ(r.body, R"({"Message":"gray","Total":1})");
  EXPECT_EQ(Join(fwd.calls), "T1 TG1");
  EXPECT_EQ(counters.ThirdPartGrayFailedNum.load(), 1);
  // Stays at zero, so a gray failure cannot be mistaken for one of the main service.
  EXPECT_EQ(counters.ThirdPartFailedNum.load(), 0);
}

// The real transfer client against in-process sinks.
class PushUploadSinkTest : public ::testing::Test {
 protected:
  // Uses the fixture's counters, so a test can read them after the push.
  Response Push(const std::string& body) {
    return Upload(Post(body), backend_.forwarder(), backend_.Source(), counters_);
  }

  testsupport::TestLog log_;
  testsupport::SinkBackend backend_;
  PushCounters counters_;
};

TEST_F(PushUploadSinkTest, AcceptedBatchReachesBothServices) {
  backend_.UseConfig(/*gray=*/true);
  Response r = Push(Batch(Sample() + "," + Sample("disk_io_util", "h2"), "s-1"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, kJsonType);
  EXPECT_EQ(r.body, R"({"Message":"ok","RetCode":0,"SessionId":"s-1","Total":2})");
  for (auto* sink : {&backend_.main(), &backend_.gray()}) {
    auto got = sink->Samples();
    // Both services must hold the full batch before the second sample is looked at.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].metric, "disk_io_util");
    EXPECT_EQ(got[1].session_id, "s-1");
    EXPECT_EQ(got[1].ip, testsupport::kAgentIp);  // an empty Ip is filled in
  }
  EXPECT_EQ(counters_.ThirdPartFailedNum.load(), 0);
}

TEST_F(PushUploadSinkTest, MissingSessionIdIsAnsweredEmptyThoughOneWasSent) {
  Response r = Push(R"({"Token":"t","MetricValues":[)" + Sample() + "]}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"Message":"ok","RetCode":0,"SessionId":"","Total":1})");
  auto got = backend_.main().Samples();
  ASSERT_EQ(got.size(), 1u);
  // The client made up an id of 36 characters, the length of a UUID in text form, and sent it to
  // the service, while the answer keeps the empty one from the request.
  EXPECT_EQ(got[0].session_id.size(), 36u);
}

TEST_F(PushUploadSinkTest, EmptyBatchIsRefusedWithTheClientsRecord) {
  // With no samples there is nothing for the per-sample rules to refuse, so the batch gets as far
  // as the client.
  Response r = Push(R"({"SessionId":"s-2","Token":"t","MetricValues":[]})");
  EXPECT_EQ(r.status, 400);
  // The client's own record also carries Valid, which the handler's refusals above do not have.
  EXPECT_EQ(r.body,
            R"({"Message":"empty point","RetCode":110104,"SessionId":"s-2","Total":0,"Valid":0})");
  EXPECT_EQ(counters_.ThirdPartFailedNum.load(), 1);
  EXPECT_EQ(backend_.main().Stats().calls.at("Update"), 0);
}

TEST_F(PushUploadSinkTest, BatchWithoutTokenIsNotSent) {
  // The sample passes every rule, so the empty token is the only reason for the refusal.
  Response r = Push(Batch(Sample(), "s-3", ""));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"Message":"Third part request token is empty","RetCode":110107,)"
                    R"("SessionId":"s-3","Total":1,"Valid":0})");
  EXPECT_EQ(counters_.ThirdPartFailedNum.load(), 1);
  // The refusal happens on the agent's side: the service has not seen a call.
  EXPECT_EQ(backend_.main().Stats().calls.at("Update"), 0);
}

}  // namespace
}  // namespace k3::http

/*
 * Pins the text form of one stored sample. MarshalResendLine turns a protobuf sample into one line
 * of JSON and UnmarshalResendLine reads it back; inputs are built by a positional helper. Writing
 * is compared with exact text, the round trip by serialized bytes, and the rest covers what the
 * reader tolerates or refuses.
 */
#include "delivery/resend_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace k3::delivery {
namespace {

TransferRequest_MetricValue Sample(std::string metric, std::string endpoint, std::string tags,
                                   double value, int64_t ts, std::string type, int64_t freq) {
  TransferRequest_MetricValue s;
  s.set_metric(std::move(metric));
  s.set_endpoint(std::move(endpoint));
  s.set_tags(std::move(tags));
  s.set_value(value);
  s.set_timestamp(ts);
  s.set_metrictype(std::move(type));
  s.set_frequency(freq);
  return s;
}

TEST(ResendLineTest, WritesKeysInOrderAndOmitsEmptyFields) {
  struct Case {
    TransferRequest_MetricValue sample;
    std::string line;
  };
  const Case cases[] = {
      {Sample("sys.host.cpu.idle", "h1", "core=0,mode=x", 97.5, 1700000000, "GAUGE", 60),
       R"({"Metric":"sys.host.cpu.idle","Endpoint":"h1","Tags":"core=0,mode=x","Value":97.5,)"
       R"("Timestamp":1700000000,"MetricType":"GAUGE","Frequency":60})"},
      {Sample("", "", "", 0, 0, "", 0), "{}"},
      {Sample("m", "", "", -0.0, 0, "", 0), R"({"Metric":"m"})"},
      {Sample("", "", "", 0.1, 0, "", -5), R"({"Value":0.1,"Frequency":-5})"},
      {Sample("", "", "", 1e21, 0, "", 0), R"({"Value":1e+21})"},
      {Sample("", "", "", 1e-7, 0, "", 0), R"({"Value":1e-7})"},
      {Sample("", "", "", 123456789012, 0, "", 0), R"({"Value":123456789012})"},
      {Sample("a\"b\\c\n<&>", "é", "", 0, 0, "", 0),
       R"({"Metric":"a\"b\\c\n\u003c\u0026\u003e","Endpoint":"é"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MarshalResendLine(c.sample), c.line);
  }
}

TEST(ResendLineTest, RoundTripKeepsEveryField) {
  // Extreme values: 0.30000000000000004 needs 17 digits, 5e-324 is the smallest double, and the
  // INT64 limits would lose digits if read through a double.
  const TransferRequest_MetricValue samples[] = {
      Sample("a\"b\\c\n\t<&>\x01", "h\u2028", "k=v", 0.30000000000000004, 1, "COUNTER", 10),
      Sample("m", "", "", 5e-324, -1, "", 0),
      Sample("m", "", "", -1.7976931348623157e308, INT64_MAX, "", INT64_MIN),
  };
  for (const auto& s : samples) {
    std::string line = MarshalResendLine(s);
    Result<MetricValuePtr> back = UnmarshalResendLine(line);
    ASSERT_TRUE(back.ok()) << line << ": " << back.error();
    // Comparing serialized bytes covers all fields at once, unset ones included.
    EXPECT_EQ(back.value()->SerializeAsString(), s.SerializeAsString()) << line;
  }
}

// JSON cannot express NaN or infinity, so the empty string is the sign that a sample has no line.
TEST(ResendLineTest, ValuesWithoutJsonFormGiveEmptyLine) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(MarshalResendLine(Sample("m", "h", "", v, 1, "GAUGE", 60)), "");
  }
}

// Keys match in any letter case, an unknown key is skipped with its nested value, and null leaves
// the default.
TEST(ResendLineTest, ReadingIsLenient) {
  Result<MetricValuePtr> s = UnmarshalResendLine(
      R"({"metric":"m","ENDPOINT":"h","value":2,"timestamp":7,"Other":[1,{}],"Tags":null})");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s.value()->metric(), "m");
  EXPECT_EQ(s.value()->endpoint(), "h");
  EXPECT_EQ(s.value()->value(), 2);
  EXPECT_EQ(s.value()->timestamp(), 7);
  EXPECT_EQ(s.value()->tags(), "");
  EXPECT_EQ(s.value()->frequency(), 0);
}

// Types are strict: 1e3 is a whole number, yet is refused for an integer field.
TEST(ResendLineTest, RejectsBrokenLines) {
  for (const char* line : {"", "not json", R"({"Metric":"m","Val)", "[1,2]", "42",
                           R"({"Metric":5})", R"({"Value":"1.5"})", R"({"Timestamp":1.5})",
                           R"({"Frequency":1e3})", R"({"Metric":"m"} trailing)"}) {
    Result<MetricValuePtr> s = UnmarshalResendLine(line);
    EXPECT_FALSE(s.ok()) << line;
    if (!s.ok()) {
      EXPECT_FALSE(s.error().empty()) << line;
    }
  }
}

}  // namespace
}  // namespace k3::delivery

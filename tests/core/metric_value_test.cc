/*
 * Checks rounding to one decimal, the building of a metric message, and the metric catalogue with
 * its JSON text. The builder's stored value shows the rounding at work: 12.34 goes in and 12.3 is
 * read back. No test relies on another having run.
 */
#include "core/metric_value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/metric_catalogue.h"

namespace k3 {
namespace {

TEST(RoundOneDecimalTest, RoundsTheExactBinaryValue) {
  // The stored binary value decides: 0.05 is held slightly above and gives 0.1, 0.35 slightly
  // below and gives 0.3, while 0.25 is an exact tie and goes to the even digit, 0.2.
  struct Case {
    double in, out;
  } cases[] = {{12.34, 12.3}, {99.95, 100}, {0.05, 0.1}, {0.25, 0.2}, {0.35, 0.3},
               {-1.25, -1.2}, {1e300, 1e300}, {7, 7}, {-12.36, -12.4}};
  for (const auto& c : cases) EXPECT_EQ(RoundOneDecimal(c.in), c.out) << c.in;
  double neg_zero = RoundOneDecimal(-0.04);
  EXPECT_EQ(neg_zero, 0.0);
  // -0.0 compares equal to 0.0, so only the sign bit shows that the sign was kept.
  EXPECT_TRUE(std::signbit(neg_zero));
  EXPECT_TRUE(std::isnan(RoundOneDecimal(std::nan(""))));
  EXPECT_EQ(RoundOneDecimal(std::numeric_limits<double>::infinity()),
            std::numeric_limits<double>::infinity());
  EXPECT_EQ(RoundOneDecimal(-std::numeric_limits<double>::infinity()),
            -std::numeric_limits<double>::infinity());
}

TEST(NewMetricValueTest, SetsFieldsAndJoinsTags) {
  auto mv = NewMetricValue("sys.host.cpu.idle", 12.34, "gauge", "pid=1", "process=init,user=root");
  EXPECT_EQ(mv->metric(), "sys.host.cpu.idle");
  EXPECT_EQ(mv->value(), 12.3);
  EXPECT_EQ(mv->metrictype(), "gauge");
  EXPECT_EQ(mv->tags(), "pid=1,process=init,user=root");
  EXPECT_EQ(mv->endpoint(), "");
  EXPECT_EQ(mv->timestamp(), 0);
  EXPECT_EQ(mv->frequency(), 0);
  EXPECT_EQ(NewMetricValue("m", 1, "gauge")->tags(), "");
}

TEST(MetricCatalogueTest, JsonFormHasNullsSortedKeysAndFieldOrder) {
  const auto& cat = MetricOverview();
  EXPECT_EQ(cat.at("process")->size(), 10u);
  EXPECT_EQ(cat.at("cpu")->size(), 14u);
  EXPECT_EQ(cat.at("disk")->size(), 9u);
  EXPECT_EQ(cat.at("io")->size(), 8u);
  EXPECT_EQ(cat.at("load")->size(), 3u);
  std::string j = MetricOverviewJson();
  // Searching backwards from position 0 can match only at the very start of the text.
  EXPECT_EQ(j.rfind("{\"cpu\":[{\"Name\":\"sys.host.cpu.usage\",\"NameCHN\":\"cpu使用率\","
                    "\"Annotation\":\"cpu usage percent\"}",
                    0),
            0u)
      << j.substr(0, 200);
  EXPECT_NE(j.find("\"net\":null"), std::string::npos);
  EXPECT_NE(j.find("\"kernel_log\":null,\"load\":["), std::string::npos);
  EXPECT_NE(j.find("\"self_monitor\":null,\"socket\":null}"), std::string::npos);
  EXPECT_NE(j.find("soft_irq \\u003e 50"), std::string::npos);
  // The closing quote ends the name, so a longer name with this beginning would not match.
  EXPECT_EQ(j.find("sys.host.process.count\""), std::string::npos);
}

}  // namespace
}  // namespace k3

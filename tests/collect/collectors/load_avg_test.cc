/*
 * Tests reading the load averages at three levels: parsing text, turning a loadavg file under a
 * chosen root into samples and gauges, and comparing with the live host. The parsing tests pass
 * strings directly, the metric tests use a temporary directory as the root, and the live test
 * reads the real /proc. A failure shows up as an error result from the parser and as an absent
 * list, with a log line, from the collector.
 */
#include "collect/collectors/load_avg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "collect/host_gauges.h"
#include "log/logger.h"
#include "testutil/temp_dir.h"

namespace k3::collect {
namespace {

TEST(LoadAvgTest, ParsesTheFirstThreeFields) {
  // Leading blanks are skipped, and the process counts and last pid after the averages are not
  // needed.
  Result<Loadavg> l = ParseLoadAvg("  0.93 1.25 1.55 1/122 29425\n");
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_EQ(l->Avg1min, 0.93);
  EXPECT_EQ(l->Avg5min, 1.25);
  EXPECT_EQ(l->Avg15min, 1.55);
  EXPECT_TRUE(ParseLoadAvg("0.5 0.6 0.7").ok());  // only the three averages is enough
}

TEST(LoadAvgTest, MalformedTextIsAnError) {
  EXPECT_FALSE(ParseLoadAvg("0.93 1.25\n").ok());
  EXPECT_FALSE(ParseLoadAvg("").ok());
  // Three fields are present but the second is no number; the error must quote the offending
  // field.
  Result<Loadavg> bad = ParseLoadAvg("0.93 x 1.55 1/122 29425");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("\"x\""), std::string::npos) << bad.error();
}

TEST(LoadAvgMetricsTest, SamplesAndGauges) {
  testing::TempDir root;
  root.Write("proc/loadavg", "3.14 2.71 0.05 2/300 4242\n");
  HostGaugeSet g;
  CollectResult r = LoadAvgMetrics(host::HostFs(root.path().string()), g);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0]->metric(), "sys.host.loadavg1min");
  EXPECT_EQ((*r)[1]->metric(), "sys.host.loadavg5min");
  EXPECT_EQ((*r)[2]->metric(), "sys.host.loadavg15min");
  // Rounded to one decimal: 3.14 gives 3.1, 2.71 gives 2.7 and 0.05 goes up to 0.1.
  EXPECT_EQ((*r)[0]->value(), 3.1);  // samples carry one decimal
  EXPECT_EQ((*r)[1]->value(), 2.7);
  EXPECT_EQ((*r)[2]->value(), 0.1);
  // The gauges keep the values as read.
  EXPECT_EQ(g.loadavg1min.registry()->Collect().at(0).metric.at(0).gauge.value, 3.14);
  EXPECT_EQ(g.loadavg15min.registry()->Collect().at(0).metric.at(0).gauge.value, 0.05);
}

TEST(LoadAvgMetricsTest, UnreadableFileLogsAndGivesNoList) {
  testing::TempDir logdir;
  // The logger writes to its own directory, apart from the root, so that everything found there is
  // log text.
  ASSERT_TRUE(log::TryInitLogger(logdir.path().string(), "t_", ".log", 1, "DEBUG").ok());
  testing::TempDir root;
  HostGaugeSet gauges;
  EXPECT_FALSE(LoadAvgMetrics(host::HostFs(root.path().string()), gauges).has_value());
  // The log files are read back next, so pending lines must be written out first.
  log::Flush();
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(logdir.path())) {
    all += testing::ReadFile(e.path());
  }
  // The message names /proc/loadavg without the temporary root in front.
  EXPECT_NE(all.find("[ERROR][funcs][LoadAvgMetrics] get loadavg failed:open /proc/loadavg: "
                     "no such file or directory"),
            std::string::npos)
      << all;
}

TEST(LoadAvgLiveHostTest, AgreesWithProcLoadavg) {
  // Read the file independently before and after: the kernel refreshes it every 5 s, so the
  // collector's reading must equal one of the two.
  auto read = [] {
    std::ifstream in("/proc/loadavg");
    // If the file can't be opened the values don't stay a valid reading: -1 remains and the test
    // is skipped.
    double a = -1, b = -1, c = -1;
    in >> a >> b >> c;
    return std::array<double, 3>{a, b, c};
  };
  const auto before = read();
  if (before[0] < 0) GTEST_SKIP() << "no /proc/loadavg";
  Result<Loadavg> l = LoadAvg(host::HostFs("/"));
  const auto after = read();
  ASSERT_TRUE(l.ok()) << l.error();
  const std::array<double, 3> got{l->Avg1min, l->Avg5min, l->Avg15min};
  // All three values must come from the same reading; a mix of old and new averages does not pass.
  EXPECT_TRUE(got == before || got == after) << got[0] << " " << got[1] << " " << got[2] << " vs "
                                             << before[0] << " " << before[1] << " " << before[2];
}

}  // namespace
}  // namespace k3::collect

/*
 * Drives one CollectOnce pass over five scripted collectors in two groups, then checks the
 * recorded result and the three texts made from it: the table, the JSON lines and the report. Log
 * lines travel through the process-wide logger into lines_, which CollectOnce also receives, so
 * they end up with the baseline or with the collector that logged them. The fixture therefore
 * installs its sink before Run is called. The sampling routines and the clock's sleep hook append
 * to calls_, which records the order of the steps.
 */
#include "agent/once_collect.h"

#include <gtest/gtest.h>

#include "agent/once_output.h"
#include "core/json.h"
#include "log/logger.h"
#include "testutil/manual_clock.h"

namespace k3::agent {
namespace {

using collect::CollectResult;
using collect::Samples;

// The values exercise the number text: 12.34 is expected as 12.3 and 1e6 as 1000000, without an
// exponent. The second sample has no tags, which the table shows as a dash.
Samples Two() {
  Samples s;
  s.push_back(NewMetricValue("sys.host.cpu.usage", 12.34, "gauge", "cpu=cpu0"));
  s.push_back(NewMetricValue("m", 1e6, "counter"));
  return s;
}

// A run whose collectors each show one outcome.
class CollectOnceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With WARN as the threshold, the INFO line logged by the Empty collector must not reach
    // lines_.
    log::InitSinkLogger([this](int level, std::string_view t) { lines_.Add(level, t); }, "WARN");
  }
  // The process-wide logger must not outlive lines_.
  void TearDown() override { log::InitSinkLogger([](int, std::string_view) {}, "WARN"); }

  OnceResult Run() {
    collect::SamplingRoutines r;
    r.update_cpu = [this] { calls_.push_back("cpu"); };
    r.update_disk = [this] {
      calls_.push_back("disk");
      log::WARNF("[test] disk layout unknown");
    };
    r.update_ifstats = [this] { calls_.push_back("if"); };
    // This one must stay uncalled: the test compares calls_ in full and expects no klog entry.
    r.kernel_log = [this](const std::string&) { calls_.push_back("klog"); };
    clock_.during_sleep = [this] { calls_.push_back("sleep"); };
    std::vector<collect::CollectorGroup> groups = {
        {{{"Good", [] { return CollectResult(Two()); }},
          {"Broken",
           [] {
             log::ERRORF("[funcs][Broken] read failed: {}", "EIO");
             return CollectResult();
           }}},
         30},
        {{{"Nothing", [] { return CollectResult(); }},
          {"Empty",
           [] {
             log::INFOF("[funcs][Empty] below the level, not kept");
             // An empty list differs from the default CollectResult, which has no list; the report
             // still names both under "no samples".
             return CollectResult(Samples{});
           }},
          {"Noisy",
           [] {
             log::WARNF("[funcs][Noisy] one value skipped");
             Samples s;
             s.push_back(NewMetricValue("n", 0.5, "gauge"));
             return CollectResult(std::move(s));
           }}},
         60},
    };
    return CollectOnce(groups, r, clock_, lines_);
  }

  LogLineCollector lines_;
  testing::StepClock clock_;
  std::vector<std::string> calls_;
};

TEST_F(CollectOnceTest, BaselinesTwiceAroundOneWaitThenEveryCollector) {
  const auto start = clock_.Now();
  OnceResult r = Run();
  EXPECT_EQ(calls_, (std::vector<std::string>{"cpu", "disk", "if", "sleep", "cpu", "disk", "if"}));
  EXPECT_EQ(clock_.Now() - start, kBaselineWait);
  // The disk routine runs once on each side of the wait and warns both times, hence two lines.
  ASSERT_EQ(r.baseline_lines.size(), 2u);
  EXPECT_EQ(r.baseline_lines[0], (LoggedLine{log::kWarn, "[test] disk layout unknown"}));

  ASSERT_EQ(r.runs.size(), 5u);
  // Runs keep the order of the groups, so index 0 is Good with step 30 and index 4 is Noisy with
  // step 60.
  EXPECT_EQ(r.runs[0].step, 30);
  EXPECT_EQ(r.runs[4].step, 60);
  // Only a collector without a list that logged an error failed.
  std::vector<bool> failed;
  for (const CollectorRun& run : r.runs) failed.push_back(run.Failed());
  EXPECT_EQ(failed, (std::vector<bool>{false, true, false, false, false}));
  EXPECT_EQ(r.runs[1].lines,
            (std::vector<LoggedLine>{{log::kError, "[funcs][Broken] read failed: EIO"}}));
  EXPECT_TRUE(r.runs[3].lines.empty());
  EXPECT_TRUE(AnyFailed(r));

  const std::string report = RunReport(r);
  for (const char* part :
       {"failed: Broken: [funcs][Broken] read failed: EIO\n", "no samples: Nothing\n",
        "no samples: Empty\n", "warning: Noisy: [funcs][Noisy] one value skipped\n",
        "warning: baseline: [test] disk layout unknown\n", "5 collectors, 3 samples, 1 failed\n"}) {
    EXPECT_NE(report.find(part), std::string::npos) << part << " in\n" << report;
  }
  // A collector that gave samples and logged nothing has no line in the report.
  EXPECT_EQ(report.find("Good"), std::string::npos) << report;
}

TEST_F(CollectOnceTest, TableIsAlignedAndJsonLinesCarryEveryField) {
  OnceResult r = Run();
  EXPECT_EQ(SampleTable(r),
            "METRIC              TAGS        VALUE  TYPE     STEP\n"
            "sys.host.cpu.usage  cpu=cpu0     12.3  gauge    30\n"
            "m                   -         1000000  counter  30\n"
            "n                   -             0.5  gauge    60\n");
  const std::string lines = SampleJsonLines(r);
  EXPECT_EQ(lines.substr(0, lines.find('\n')),
            R"({"collector":"Good","metric":"sys.host.cpu.usage","step":30,"tags":"cpu=cpu0",)"
            R"("type":"gauge","value":12.3})");
  size_t n = 0;
  // The ++p moves past the newline just found, or the search would find it again. The three lines
  // are two samples from Good and one from Noisy.
  for (size_t p = 0; (p = lines.find('\n', p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 3u);
}

TEST(OnceOutputTest, NoSamplesStillPrintsTheHeader) {
  OnceResult empty;
  EXPECT_EQ(SampleTable(empty), "METRIC  TAGS  VALUE  TYPE  STEP\n");
  EXPECT_EQ(SampleJsonLines(empty), "");
  EXPECT_EQ(RunReport(empty), "0 collectors, 0 samples, 0 failed\n");
  EXPECT_FALSE(AnyFailed(empty));
}

}  // namespace
}  // namespace k3::agent

/*
 * Checks the table that BuildMappers makes from an agent configuration and a set of host
 * collectors: how many groups there are, which named collectors each holds, and how often each
 * runs. The collectors are wired up but never called, so only names and periods matter. The
 * configuration is filled first and the table built from it; after a later change the table is
 * built again and compared at a few positions.
 */
#include "collect/collectors/group_table.h"

#include <gtest/gtest.h>

namespace k3::collect {
namespace {

// Keeps the order of Fs, so the comparisons below also fix the order of collectors inside a group.
std::vector<std::string> Names(const CollectorGroup& g) {
  std::vector<std::string> names;
  for (const auto& c : g.Fs) names.push_back(c.name);
  return names;
}

TEST(MappersTest, FifteenGroupsInTableOrderWithTheirPeriods) {
  config::AgentConfig cfg;
  cfg.SetTransferInterval(0);  // T falls back to 60
  cfg.interval.cpu = 0;
  cfg.interval.mem = 15;
  cfg.interval.load = 5;
  cfg.interval.diskio = 20;
  cfg.SetIntervalNet(30);
  // A negative agent interval is not used as it stands: group 9 (m[8]) is expected at 60, as is
  // the CPU group m[5], whose interval is 0.
  cfg.SetIntervalAgent(-1);
  MonitorLists lists;
  ProcessCpuTable cpu_table;
  host::ProcessScanner scanner(host::HostFs("/"), SystemClock(), std::chrono::seconds(20));
  HostGaugeSet gauges;
  SpareThreads helpers("k3-spare", 2);
  host::PatternCache patterns;
  HostCollectors collectors(HostWiring{host::HostFs("/"), SystemClock(), config::Config,
                                       host::RunShell, lists, cpu_table, scanner, {}, {}, gauges,
                                       helpers, patterns, {}});
  auto m = BuildMappers(cfg, collectors);
  // An assertion rather than an expectation, because the lines below index m and periods up to 14.
  ASSERT_EQ(m.size(), 15u);
  // By position: diskio 20 at m[1], load 5 at m[3], mem 15 at m[4], net 30 at m[6]; the rest get
  // 60.
  const std::vector<int64_t> periods = {60, 20, 60, 5, 15, 60, 30, 60, 60, 60, 60, 60, 60, 60, 60};
  for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i].Interval, periods[i]) << "group " << i + 1;
  EXPECT_EQ(Names(m[0]),
            (std::vector<std::string>{"PortMetrics", "ProcessMetricsSafe", "ProcessStatus"}));
  EXPECT_EQ(Names(m[1]), std::vector<std::string>{"IOStatsMetrics"});
  EXPECT_EQ(Names(m[2]), (std::vector<std::string>{"Top", "SocketStatSummaryMetrics"}));
  EXPECT_EQ(Names(m[8]), std::vector<std::string>{"AgentMetrics"});
  EXPECT_EQ(Names(m[10]), std::vector<std::string>{"AgentAddrResolution"});
  EXPECT_EQ(Names(m[11]), std::vector<std::string>{"AgentRetry"});
  EXPECT_EQ(Names(m[12]), std::vector<std::string>{"FilledDataMetrics"});
  EXPECT_EQ(Names(m[13]), std::vector<std::string>{"KernelLog"});
  EXPECT_EQ(Names(m[3]), std::vector<std::string>{"LoadAvgMetrics"});
  EXPECT_EQ(Names(m[4]), std::vector<std::string>{"MemMetrics"});
  EXPECT_EQ(Names(m[5]), std::vector<std::string>{"CpuMetrics"});
  EXPECT_EQ(Names(m[6]), std::vector<std::string>{"NetMetrics"});
  EXPECT_EQ(Names(m[7]), std::vector<std::string>{"DfMetrics"});
  EXPECT_EQ(Names(m[9]), std::vector<std::string>{"ProcessPercent"});
  EXPECT_EQ(Names(m[14]), std::vector<std::string>{"OpenFileNum"});

  // With valid values the fallback no longer applies: the transfer interval 10 reaches m[0] and
  // m[14], while the agent group takes its own 7.
  cfg.SetTransferInterval(10);
  cfg.SetIntervalAgent(7);
  m = BuildMappers(cfg, collectors);
  EXPECT_EQ(m[0].Interval, 10);
  EXPECT_EQ(m[8].Interval, 7);
  EXPECT_EQ(m[14].Interval, 10);
}

}  // namespace
}  // namespace k3::collect

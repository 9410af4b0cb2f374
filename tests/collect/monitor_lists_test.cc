/*
 * Checks how the monitored processes, ports and keyword rules from the local configuration are
 * merged with those from the heartbeat service. Each test fills a fresh MonitorLists through its
 * setters, configuration first, and then reads the merged lists back. Expected values depend on
 * order, because configuration entries precede service entries and each source keeps its own
 * sequence. Two tests also compare the captured log text, so rewording those messages breaks them.
 */
#include "collect/monitor_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/log_capture.h"

namespace k3::collect {
namespace {

// Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; ++p) ++n;
  return n;
}

kestrel3::MonitorProcess Proc(const std::string& name, int type = 1) {
  kestrel3::MonitorProcess p;
  p.set_processname(name);
  p.set_processtype(type);
  return p;
}

TEST(MonitorListsTest, MergeKeepsConfigurationFirstAndDropsRepeats) {
  MonitorLists lists;
  // Name and type together identify a process: nginx of type 1 and of type 2 both stay, and only
  // the third entry is a repeat.
  lists.SetConfigLists({Proc("nginx"), Proc("nginx", 2), Proc("nginx")}, {22, 80, 22},
                       {{1, "EXT4", "", "a"}, {2, "OOM", "", "b"}});
  lists.SetServiceItems({Proc("sshd"), Proc("nginx")}, {443, 80});
  // The service's OOM rule has another id and short_name but still counts as a repeat, leaving 2 +
  // 1 rules.
  lists.SetServiceKlogRules({{3, "OOM", "", "service"}, {4, "lockup", "", "c"}});
  ASSERT_EQ(lists.Processes()->size(), 3u);
  EXPECT_EQ((*lists.Processes())[1].processtype(), 2);
  EXPECT_EQ((*lists.Processes())[2].processname(), "sshd");
  EXPECT_EQ(*lists.Ports(), (PortList{22, 80, 443}));
  ASSERT_EQ(lists.KlogRules()->size(), 3u);
  EXPECT_EQ((*lists.KlogRules())[1].short_name, "b");  // the local rule wins
  EXPECT_EQ((*lists.KlogRules())[2].name, "lockup");
  EXPECT_TRUE(lists.KlogConfInited());
}

TEST(MonitorListsTest, PortsOutsideTheRangeAreRefused) {
  testing::LogCapture log;
  MonitorLists lists;
  // 0, 65536 and 4294967295 are refused; the other three keep their given order, unsorted.
  lists.SetConfigLists({}, {0, 22, 65536, 65535, 4294967295u, 1}, {});
  lists.SetServiceItems({}, {70000, 8080});
  EXPECT_EQ(*lists.Ports(), (PortList{22, 65535, 1, 8080}));
  const std::string text = log.Text();
  EXPECT_NE(text.find("[WARN][cron][MonitorLists] configuration ports: 3 outside 1-65535 refused "
                      "(the first: 0)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[WARN][cron][MonitorLists] heartbeat service ports: 1 outside 1-65535 "
                      "refused (the first: 70000)"),
            std::string::npos)
      << text;
}

TEST(MonitorListsTest, EveryListIsBoundedWithOneLogLine) {
  testing::LogCapture log;
  MonitorLists lists;
  // A million ports from the service, most of them repeats.
  PortList many;
  // The + 1 keeps values within 1-65535, so no port is refused and only the length limit applies.
  for (uint32_t i = 0; i < 1'000'000; ++i) many.push_back(i % 65535 + 1);
  std::vector<kestrel3::MonitorProcess> procs;
  for (int i = 0; i < 12'000; ++i) procs.push_back(Proc("p" + std::to_string(i)));
  KlogConfList rules;
  for (int i = 0; i < 10'001; ++i) rules.push_back({i, "r" + std::to_string(i), "", "s"});

  lists.SetConfigLists({Proc("local")}, {22}, {{0, "local", "", "l"}});
  lists.SetServiceItems(procs, many);
  lists.SetServiceKlogRules(rules);

  // Each source keeps its first 10,000; the merge keeps the configuration's entries first and
  // stops at 10,000 as well.
  ASSERT_EQ(lists.Ports()->size(), kMaxListEntries);
  EXPECT_EQ(lists.Ports()->front(), 22u);
  EXPECT_EQ(lists.Ports()->back(), 10'000u);  // 1..10000 from the service, 22 already taken
  ASSERT_EQ(lists.Processes()->size(), kMaxListEntries);
  EXPECT_EQ(lists.Processes()->front().processname(), "local");
  // local plus p0 to p9999 makes 10,001 entries, so the merge drops p9999.
  EXPECT_EQ(lists.Processes()->back().processname(), "p9998");
  ASSERT_EQ(lists.KlogRules()->size(), kMaxListEntries);
  EXPECT_EQ(lists.KlogRules()->front().name, "local");

  const std::string text = log.Text();
  EXPECT_EQ(Count(text, "heartbeat service ports: 1000000 entries, only the first 10000 kept"), 1u)
      << text;
  EXPECT_EQ(Count(text, "heartbeat service processes: 12000 entries, only the first 10000 kept"),
            1u);
  EXPECT_EQ(Count(text, "heartbeat service keyword rules: 10001 entries, only the first 10000 kept"),
            1u);
  EXPECT_NE(text.find("[WARN][cron][MonitorLists] merged processes: 10000 kept, 1 more dropped"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace k3::collect

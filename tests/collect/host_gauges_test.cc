#include "collect/host_gauges.h"

#include <gtest/gtest.h>

#include "core/exposition.h"

namespace k3::collect {
namespace {

TEST(HostGaugesTest, ExposedInOrderMemoryOnlyAfterItsFirstSet) {
  HostGaugeSet g;
  g.cpu_usage.Set({{"cpu", "cpu0"}}, 12.5);
  g.disk_io_write_bytes.Set({{"device", "sda"}}, 512);
  ExpositionList exposition;
  ExposeHostGauges(g, exposition);
  std::string text = exposition.RenderText();
  // Load families have no labels: they show 0 before their first set.
  EXPECT_NE(text.find("sys_host_loadavg1min 0"), std::string::npos) << text;
  EXPECT_NE(text.find("sys_host_cpu_usage{cpu=\"cpu0\"} 12.5"), std::string::npos);
  EXPECT_NE(text.find("sys_host_disk_io_Write_bytes{device=\"sda\"} 512"), std::string::npos);
  // A labelled family without series shows nothing yet.
  EXPECT_EQ(text.find("sys_host_net_in_bytes"), std::string::npos);
  EXPECT_LT(text.find("sys_host_cpu_usage"), text.find("sys_host_cpu_iowait"));
  EXPECT_EQ(text.find("sys_host_memory_used"), std::string::npos);

  g.memory_used.Set({}, 1024);
  ExposeMemoryGauges(g);
  ExposeMemoryGauges(g);  // a second call adds nothing
  text = exposition.RenderText();
  EXPECT_NE(text.find("sys_host_memory_used 1024"), std::string::npos);
  EXPECT_EQ(text.find("sys_host_memory_used 1024"), text.rfind("sys_host_memory_used 1024"));
}

}  // namespace
}  // namespace k3::collect

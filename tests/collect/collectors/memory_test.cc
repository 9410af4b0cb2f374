#include "collect/collectors/memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "collect/host_gauges.h"
#include "core/exposition.h"

namespace k3::collect {
namespace {

host::HostFs Fixture(const std::string& name) {
  return host::HostFs(std::string(K3_SOURCE_DIR) + "/tests/collect/collectors/fixtures/mem/" +
                      name);
}

double PlainGauge(const GaugeFamily& f) {
  return f.registry()->Collect().at(0).metric.at(0).gauge.value;
}

struct MemCase {
  const char* fixture;
  double used, free, swap_used, swap_free, free_pct, used_pct, swap_free_pct, swap_used_pct;
};

TEST(MemMetricsTest, EightSamplesInOrder) {
  const MemCase cases[] = {
      // MemAvailable present: it alone is the free memory (Buffers and Cached not added).
      {"host", 2405180, 22278360, 0, 0, 90.3, 9.7, 0, 0},
      // An older kernel: free = MemFree + Buffers + Cached; swap 524287 of 2097148 KiB used.
      {"old_kernel", 2201792, 22481748, 524287, 1572861, 91.1, 8.9, 75.0, 25.0},
  };
  const char* names[] = {"sys.host.memory.used",
                         "sys.host.memory.free",
                         "sys.host.memory.swap.used",
                         "sys.host.memory.swap.free",
                         "sys.host.memory.free.percent",
                         "sys.host.memory.used.percent",
                         "sys.host.memory.swap.free.percent",
                         "sys.host.memory.swap.used.percent"};
  HostGaugeSet g;
  ExpositionList exposition;
  ExposeHostGauges(g, exposition);
  for (const MemCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    CollectResult r = MemMetrics(Fixture(c.fixture), g);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 8u);
    const double want[] = {c.used,     c.free,     c.swap_used,     c.swap_free,
                           c.free_pct, c.used_pct, c.swap_free_pct, c.swap_used_pct};
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_EQ((*r)[i]->metric(), names[i]);
      EXPECT_DOUBLE_EQ((*r)[i]->value(), want[i]) << names[i];
      EXPECT_EQ((*r)[i]->metrictype(), "gauge");
      EXPECT_EQ((*r)[i]->tags(), "");
    }
    // The gauges carry the same one-decimal percentages as the samples.
    EXPECT_DOUBLE_EQ(PlainGauge(g.memory_used), c.used);
    EXPECT_DOUBLE_EQ(PlainGauge(g.memory_free), c.free);
    EXPECT_DOUBLE_EQ(PlainGauge(g.memory_used_percent), c.used_pct);
    EXPECT_DOUBLE_EQ(PlainGauge(g.memory_free_percent), c.free_pct);
  }
  EXPECT_TRUE(g.memory_exposed.load());
  EXPECT_NE(exposition.RenderText().find("sys_host_memory_used_percent 8.9"), std::string::npos);
}

TEST(MemInfoTest, MemTotalWithoutUnitIsIgnored) {
  Result<host::Mem> mem = host::MemInfo(Fixture("two_field"));
  ASSERT_TRUE(mem.ok()) << mem.error();
  EXPECT_EQ(mem->MemTotal, 0u);
  EXPECT_EQ(mem->MemAvailable, 22277436u);
  HostGaugeSet gauges;
  CollectResult r = MemMetrics(Fixture("two_field"), gauges);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[4]->value(), 0);  // free.percent
  EXPECT_EQ((*r)[5]->value(), 0);  // used.percent
}

TEST(MemInfoTest, ParsesOnlyThreeFieldWantedLines) {
  host::Mem mem = host::ParseMemInfo(
      "MemTotal: 100 kB\n"
      "MemFree: x kB\n"       // does not parse: ignored
      "Cached: 7 kB extra\n"  // four fields: ignored
      "SwapCached: 99 kB\n"   // not wanted
      "\n"
      "SwapTotal: 50 kB\n"
      "SwapFree: 20 kB");  // last line without a line end
  EXPECT_EQ(mem.MemTotal, 100u);
  EXPECT_EQ(mem.MemFree, 0u);
  EXPECT_EQ(mem.Cached, 0u);
  EXPECT_EQ(mem.SwapUsed, 30u);
}

TEST(MemMetricsTest, UnreadableMeminfoGivesNoList) {
  HostGaugeSet gauges;
  EXPECT_FALSE(MemMetrics(host::HostFs("/nonexistent-root"), gauges).has_value());
}

// Runs a command and returns its standard output ("" when it could not run).
std::string RunCommand(const char* cmd) {
  std::string out;
  if (FILE* p = popen(cmd, "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

TEST(MemMetricsLiveHostTest, AgreesWithFree) {
  // free -k: "Mem: total used free shared buff/cache available" in kibibytes.
  std::string out = RunCommand("free -k 2>/dev/null");
  unsigned long long total = 0, available = 0, swap_total = 0, swap_free = 0;
  const size_t mem = out.find("Mem:");
  const size_t swap = out.find("Swap:");
  if (mem == std::string::npos ||
      std::sscanf(out.c_str() + mem, "Mem: %llu %*u %*u %*u %*u %llu", &total, &available) != 2) {
    GTEST_SKIP() << "no usable output from free: " << out;
  }
  if (swap != std::string::npos) {
    std::sscanf(out.c_str() + swap, "Swap: %llu %*u %llu", &swap_total, &swap_free);
  }
  Result<host::Mem> m = host::MemInfo(host::HostFs("/"));
  ASSERT_TRUE(m.ok()) << m.error();
  if (m->MemAvailable == 0) GTEST_SKIP() << "kernel without MemAvailable";
  HostGaugeSet gauges;
  CollectResult r = MemMetrics(host::HostFs("/"), gauges);
  ASSERT_TRUE(r.has_value());
  // Memory moves between the two readings: allow 1% of the total (a wrong unit or column is
  // off by far more).
  const double slack = static_cast<double>(total) / 100;
  EXPECT_NEAR((*r)[1]->value(), static_cast<double>(available), slack);          // free
  EXPECT_NEAR((*r)[0]->value(), static_cast<double>(total - available), slack);  // used
  EXPECT_NEAR((*r)[3]->value(), static_cast<double>(swap_free), slack);          // swap free
  EXPECT_NEAR((*r)[4]->value(), 100.0 * available / total, 1.0);                 // free %
  EXPECT_EQ(m->MemTotal, total);
}

}  // namespace
}  // namespace k3::collect

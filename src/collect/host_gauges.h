#pragma once

// The host gauges: collectors copy their latest values into these gauge families so that the
// local HTTP API can show the host's current state in the text exposition format.
//
// Every family lives in a registry of its own, so it can exist (and be set) before it is
// exposed: exposing a family adds its registry to the process-wide exposition list
// (core/exposition.h). All families are created together, in a fixed order, by HostGauges().

#include <memory>
#include <string>

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

namespace k3::collect {

// Thread-safe (prometheus-cpp families and gauges are).
class GaugeFamily {
 public:
  enum Kind { kLabelled, kPlain };
  // Exposed as "sys_host_" + name. A plain family has one series without labels, present
  // (valued 0) from creation on.
  GaugeFamily(const std::string& name, const std::string& help, Kind kind = kLabelled);
  GaugeFamily(const GaugeFamily&) = delete;
  GaugeFamily& operator=(const GaugeFamily&) = delete;

  // Sets the series named by the labels (created on first use, never removed).
  void Set(const prometheus::Labels& labels, double value);
  // Adds this family to the exposition list (once; later calls do nothing).
  void Expose();
  // The family's registry, for tests that read the series.
  const std::shared_ptr<prometheus::Registry>& registry() const { return registry_; }

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Gauge>* family_;
};

struct HostGaugeSet {
  // Exposed from start, in this order.
  GaugeFamily cpu_usage{"cpu_usage", "node cpu usage"};
  GaugeFamily cpu_iowait{"cpu_iowait", "node cpu iowait"};
  GaugeFamily cpu_irq{"cpu_irq", "node cpu irq"};
  GaugeFamily cpu_softirq{"cpu_softirq", "node cpu softirq"};
  GaugeFamily cpu_idle{"cpu_idle", "node cpu idle"};
  GaugeFamily cpu_user{"cpu_user", "node cpu user"};
  GaugeFamily cpu_nice{"cpu_nice", "node cpu nice"};
  GaugeFamily cpu_system{"cpu_system", "node cpu system"};
  GaugeFamily cpu_steal{"cpu_steal", "node cpu steal"};
  GaugeFamily cpu_guest{"cpu_guest", "node cpu guest"};
  GaugeFamily disk_io_read_requests{"disk_io_read_requests", "node disk read iops"};
  GaugeFamily disk_io_write_requests{"disk_io_write_requests", "node disk write iops"};
  GaugeFamily disk_io_util{"disk_io_util", "node disk io util"};
  GaugeFamily disk_df_free{"disk_df_free", "node disk df free"};
  GaugeFamily disk_df_used{"disk_df_used", "node disk df used"};
  GaugeFamily disk_df_free_percent{"disk_df_free_percent", "node disk df free percent"};
  GaugeFamily disk_df_used_percent{"disk_df_used_percent", "node disk df used percent"};
  GaugeFamily disk_inodes_free{"disk_inodes_free", "node disk inodes free"};
  GaugeFamily disk_inodes_used{"disk_inodes_used", "node disk inodes used"};
  GaugeFamily disk_inodes_free_percent{"disk_inodes_free_percent", "node disk inodes free percent"};
  GaugeFamily disk_inodes_used_percent{"disk_inodes_used_percent", "node disk inodes used percent"};
  GaugeFamily disk_io_read_bytes{"disk_io_read_bytes", "node disk io read bytes"};
  GaugeFamily disk_io_write_bytes{"disk_io_Write_bytes", "node disk io write bytes"};
  GaugeFamily net_in_bytes{"net_in_bytes", "node net in bytes"};
  GaugeFamily net_out_bytes{"net_out_bytes", "node net out bytes"};
  GaugeFamily net_in_percent{"net_in_percent", "node net in percent"};
  GaugeFamily net_out_percent{"net_out_percent", "node net out percent"};
  GaugeFamily loadavg1min{"loadavg1min", "node load avg 1 min", GaugeFamily::kPlain};
  GaugeFamily loadavg5min{"loadavg5min", "node load avg 5 min", GaugeFamily::kPlain};
  GaugeFamily loadavg15min{"loadavg15min", "node load avg 15 min", GaugeFamily::kPlain};
  GaugeFamily plugin_current_latency{"plugin_current_latency", "node plugin current latency"};
  GaugeFamily plugin_max_latency{"plugin_max_latency", "node plugin max latency"};
  GaugeFamily plugin_fail_num{"plugin_fail_num", "node plugin fail number"};
  GaugeFamily process_alive{"process_alive", ""};
  // Exposed by the memory collector after its first call.
  GaugeFamily memory_used{"memory_used", "node memory used", GaugeFamily::kPlain};
  GaugeFamily memory_free{"memory_free", "node memory free", GaugeFamily::kPlain};
  GaugeFamily memory_used_percent{"memory_used_percent", "node memory used percent", GaugeFamily::kPlain};
  GaugeFamily memory_free_percent{"memory_free_percent", "node memory free percent", GaugeFamily::kPlain};
  // Kept current by their collectors and exposed after the families above.
  GaugeFamily cpu_softirq_higher50{"cpu_softirq_higher50", "node cpu softirq higher 50"};
  GaugeFamily cpu_softirq_higher70{"cpu_softirq_higher70", "node cpu softirq higher 70"};
  GaugeFamily cpu_softirq_higher85{"cpu_softirq_higher85", "node cpu softirq higher 85"};
  GaugeFamily cpu_softirq_higher90{"cpu_softirq_higher90", "node cpu softirq higher 90"};
  GaugeFamily process_cpu_usage{"process_cpu_usage", ""};
  GaugeFamily process_memory_usage{"process_memory_usage", ""};
  GaugeFamily process_open_file{"process_open_file", ""};
  GaugeFamily process_etime{"process_etime", ""};
  GaugeFamily process_rss{"process_rss", ""};
  GaugeFamily top_process_cpu{"top_process_cpu", ""};
  GaugeFamily top_process_memory{"top_process_memory", ""};
  GaugeFamily top_process_open_file_num{"top_process_open_file_num", ""};
  GaugeFamily port_alive{"port_alive", ""};
  GaugeFamily tcp_connection_count{"tcp_connection_count", ""};
  GaugeFamily fill_data_volume{"fill_data_volume", "", GaugeFamily::kPlain};
  GaugeFamily agent_status{"agent_status", ""};
  GaugeFamily agent_update_status{"agent_update_status", ""};
  GaugeFamily agent_address_resolution{"agent_address_resolution", "", GaugeFamily::kPlain};
  GaugeFamily agent_retry{"agent_retry", "", GaugeFamily::kPlain};
  GaugeFamily agent_retry_gray{"agent_retry_gray", "", GaugeFamily::kPlain};
  GaugeFamily kernel_log{"kernel_log", ""};
  GaugeFamily open_file_num_used{"open_file_num_used", "open file number now", GaugeFamily::kPlain};
  GaugeFamily open_file_used_percent{"open_file_used_percent", "open file number used percent", GaugeFamily::kPlain};
  GaugeFamily open_file_num_max{"open_file_num_max", "open file number max", GaugeFamily::kPlain};
};

// The process-wide set, created (all families, in declaration order) on first use. The start
// sequence calls it before the HTTP server starts.
HostGaugeSet& HostGauges();

// Exposes every family except the four memory families, in declaration order.
void ExposeHostGauges();
// Exposes the four memory families (the memory collector calls it once, after it first set
// them).
void ExposeMemoryGauges();

}  // namespace k3::collect

#pragma once

// The host gauges: collectors copy their latest values into these gauge families so that the
// local HTTP API can show the host's current state in the text exposition format.
//
// Every family lives in a registry of its own, so it can exist (and be set) before it is
// exposed: exposing a family adds its registry to an exposition list (core/exposition.h). A
// HostGaugeSet creates all families together, in a fixed order; the start sequence builds the
// agent's one set, exposes it in the agent's list and hands it to every collector that sets a
// gauge.

#include <atomic>
#include <memory>
#include <string>

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "core/exposition.h"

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

  // Sets the series named by the labels (created on first use).
  void Set(const prometheus::Labels& labels, double value);
  // Drops the series named by the labels, if there is one.
  void Remove(const prometheus::Labels& labels);
  // Adds this family to `list` (once; later calls do nothing).
  void Expose(ExpositionList& list);
  // The family's registry, for tests that read the series.
  const std::shared_ptr<prometheus::Registry>& registry() const { return registry_; }

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Gauge>* family_;
};

// Every host gauge family, one row each, in the order the exposition shows them: the member of
// HostGaugeSet, the name after "sys_host_", the kind, when it is exposed (from start, or by the
// memory collector once it has set the family) and the help text.
// clang-format off
#define K3_HOST_GAUGE_FAMILIES(X) \
  X(cpu_usage, "cpu_usage", kLabelled, kAtStart, "node cpu usage") \
  X(cpu_iowait, "cpu_iowait", kLabelled, kAtStart, "node cpu iowait") \
  X(cpu_irq, "cpu_irq", kLabelled, kAtStart, "node cpu irq") \
  X(cpu_softirq, "cpu_softirq", kLabelled, kAtStart, "node cpu softirq") \
  X(cpu_idle, "cpu_idle", kLabelled, kAtStart, "node cpu idle") \
  X(cpu_user, "cpu_user", kLabelled, kAtStart, "node cpu user") \
  X(cpu_nice, "cpu_nice", kLabelled, kAtStart, "node cpu nice") \
  X(cpu_system, "cpu_system", kLabelled, kAtStart, "node cpu system") \
  X(cpu_steal, "cpu_steal", kLabelled, kAtStart, "node cpu steal") \
  X(cpu_guest, "cpu_guest", kLabelled, kAtStart, "node cpu guest") \
  X(disk_io_read_requests, "disk_io_read_requests", kLabelled, kAtStart, "node disk read iops") \
  X(disk_io_write_requests, "disk_io_write_requests", kLabelled, kAtStart, "node disk write iops") \
  X(disk_io_util, "disk_io_util", kLabelled, kAtStart, "node disk io util") \
  X(disk_df_free, "disk_df_free", kLabelled, kAtStart, "node disk df free") \
  X(disk_df_used, "disk_df_used", kLabelled, kAtStart, "node disk df used") \
  X(disk_df_free_percent, "disk_df_free_percent", kLabelled, kAtStart, \
    "node disk df free percent") \
  X(disk_df_used_percent, "disk_df_used_percent", kLabelled, kAtStart, \
    "node disk df used percent") \
  X(disk_inodes_free, "disk_inodes_free", kLabelled, kAtStart, "node disk inodes free") \
  X(disk_inodes_used, "disk_inodes_used", kLabelled, kAtStart, "node disk inodes used") \
  X(disk_inodes_free_percent, "disk_inodes_free_percent", kLabelled, kAtStart, \
    "node disk inodes free percent") \
  X(disk_inodes_used_percent, "disk_inodes_used_percent", kLabelled, kAtStart, \
    "node disk inodes used percent") \
  X(disk_io_read_bytes, "disk_io_read_bytes", kLabelled, kAtStart, "node disk io read bytes") \
  X(disk_io_write_bytes, "disk_io_Write_bytes", kLabelled, kAtStart, "node disk io write bytes") \
  X(net_in_bytes, "net_in_bytes", kLabelled, kAtStart, "node net in bytes") \
  X(net_out_bytes, "net_out_bytes", kLabelled, kAtStart, "node net out bytes") \
  X(net_in_percent, "net_in_percent", kLabelled, kAtStart, "node net in percent") \
  X(net_out_percent, "net_out_percent", kLabelled, kAtStart, "node net out percent") \
  X(loadavg1min, "loadavg1min", kPlain, kAtStart, "node load avg 1 min") \
  X(loadavg5min, "loadavg5min", kPlain, kAtStart, "node load avg 5 min") \
  X(loadavg15min, "loadavg15min", kPlain, kAtStart, "node load avg 15 min") \
  X(plugin_current_latency, "plugin_current_latency", kLabelled, kAtStart, \
    "node plugin current latency") \
  X(plugin_max_latency, "plugin_max_latency", kLabelled, kAtStart, "node plugin max latency") \
  X(plugin_fail_num, "plugin_fail_num", kLabelled, kAtStart, "node plugin fail number") \
  X(process_alive, "process_alive", kLabelled, kAtStart, "") \
  X(cpu_softirq_higher50, "cpu_softirq_higher50", kLabelled, kAtStart, \
    "node cpu softirq higher 50") \
  X(cpu_softirq_higher70, "cpu_softirq_higher70", kLabelled, kAtStart, \
    "node cpu softirq higher 70") \
  X(cpu_softirq_higher85, "cpu_softirq_higher85", kLabelled, kAtStart, \
    "node cpu softirq higher 85") \
  X(cpu_softirq_higher90, "cpu_softirq_higher90", kLabelled, kAtStart, \
    "node cpu softirq higher 90") \
  X(process_cpu_usage, "process_cpu_usage", kLabelled, kAtStart, "") \
  X(process_memory_usage, "process_memory_usage", kLabelled, kAtStart, "") \
  X(process_open_file, "process_open_file", kLabelled, kAtStart, "") \
  X(process_etime, "process_etime", kLabelled, kAtStart, "") \
  X(process_rss, "process_rss", kLabelled, kAtStart, "") \
  X(top_process_cpu, "top_process_cpu", kLabelled, kAtStart, "") \
  X(top_process_memory, "top_process_memory", kLabelled, kAtStart, "") \
  X(top_process_open_file_num, "top_process_open_file_num", kLabelled, kAtStart, "") \
  X(port_alive, "port_alive", kLabelled, kAtStart, "") \
  X(tcp_connection_count, "tcp_connection_count", kLabelled, kAtStart, "") \
  X(fill_data_volume, "fill_data_volume", kPlain, kAtStart, "") \
  X(agent_status, "agent_status", kLabelled, kAtStart, "") \
  X(agent_update_status, "agent_update_status", kLabelled, kAtStart, "") \
  X(agent_address_resolution, "agent_address_resolution", kPlain, kAtStart, "") \
  X(agent_retry, "agent_retry", kPlain, kAtStart, "") \
  X(agent_retry_gray, "agent_retry_gray", kPlain, kAtStart, "") \
  X(kernel_log, "kernel_log", kLabelled, kAtStart, "") \
  X(open_file_num_used, "open_file_num_used", kPlain, kAtStart, "open file number now") \
  X(open_file_used_percent, "open_file_used_percent", kPlain, kAtStart, \
    "open file number used percent") \
  X(open_file_num_max, "open_file_num_max", kPlain, kAtStart, "open file number max") \
  X(memory_used, "memory_used", kPlain, kWithMemory, "node memory used") \
  X(memory_free, "memory_free", kPlain, kWithMemory, "node memory free") \
  X(memory_used_percent, "memory_used_percent", kPlain, kWithMemory, "node memory used percent") \
  X(memory_free_percent, "memory_free_percent", kPlain, kWithMemory, "node memory free percent")
// clang-format on

enum class GaugeExposure { kAtStart, kWithMemory };

// The families of K3_HOST_GAUGE_FAMILIES, one member each, created in the table's order.
// Thread-safe: the families are, and the memory mark is atomic.
struct HostGaugeSet {
  HostGaugeSet() = default;
  HostGaugeSet(const HostGaugeSet&) = delete;
  HostGaugeSet& operator=(const HostGaugeSet&) = delete;

#define K3_HOST_GAUGE_MEMBER(field, name, kind, exposure, help) \
  GaugeFamily field{name, help, GaugeFamily::kind};
  K3_HOST_GAUGE_FAMILIES(K3_HOST_GAUGE_MEMBER)
#undef K3_HOST_GAUGE_MEMBER

  // Set once the four memory families have been exposed; they appear only after their first set.
  std::atomic<bool> memory_exposed{false};
  // The list the set was exposed in (ExposeHostGauges); null before, and in a set never exposed.
  std::atomic<ExpositionList*> exposition{nullptr};
};

// Exposes the families of `gauges` exposed from start in `list`, in the table's order, and
// remembers `list` for the memory families. `list` must outlive `gauges`.
void ExposeHostGauges(HostGaugeSet& gauges, ExpositionList& list);
// Exposes the four memory families of `gauges` in the list it was exposed in, in the table's
// order (the memory collector calls it once, after it first set them); nothing when the set was
// never exposed.
void ExposeMemoryGauges(HostGaugeSet& gauges);

}  // namespace k3::collect

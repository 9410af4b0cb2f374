#include "collect/host_gauges.h"

#include "core/exposition.h"

namespace k3::collect {

GaugeFamily::GaugeFamily(const std::string& name, const std::string& help, Kind kind)
    : registry_(std::make_shared<prometheus::Registry>()),
      family_(&prometheus::BuildGauge().Name("sys_host_" + name).Help(help).Register(*registry_)) {
  if (kind == kPlain) family_->Add({});
}

void GaugeFamily::Set(const prometheus::Labels& labels, double value) {
  family_->Add(labels).Set(value);
}

void GaugeFamily::Expose() { Exposition().Add(registry_); }

HostGaugeSet& HostGauges() {
  static HostGaugeSet* gauges = new HostGaugeSet();  // never destroyed: set from any task
  return *gauges;
}

void ExposeHostGauges() {
  HostGaugeSet& g = HostGauges();
  for (GaugeFamily* f :
       {&g.cpu_usage, &g.cpu_iowait, &g.cpu_irq, &g.cpu_softirq, &g.cpu_idle, &g.cpu_user,
        &g.cpu_nice, &g.cpu_system, &g.cpu_steal, &g.cpu_guest, &g.disk_io_read_requests,
        &g.disk_io_write_requests, &g.disk_io_util, &g.disk_df_free, &g.disk_df_used,
        &g.disk_df_free_percent, &g.disk_df_used_percent, &g.disk_inodes_free,
        &g.disk_inodes_used, &g.disk_inodes_free_percent, &g.disk_inodes_used_percent,
        &g.disk_io_read_bytes, &g.disk_io_write_bytes, &g.net_in_bytes, &g.net_out_bytes,
        &g.net_in_percent, &g.net_out_percent, &g.loadavg1min, &g.loadavg5min, &g.loadavg15min,
        &g.plugin_current_latency, &g.plugin_max_latency, &g.plugin_fail_num, &g.process_alive,
        &g.cpu_softirq_higher50, &g.cpu_softirq_higher70, &g.cpu_softirq_higher85,
        &g.cpu_softirq_higher90, &g.process_cpu_usage, &g.process_memory_usage,
        &g.process_open_file, &g.process_etime, &g.process_rss, &g.top_process_cpu,
        &g.top_process_memory, &g.top_process_open_file_num, &g.port_alive,
        &g.tcp_connection_count, &g.fill_data_volume, &g.agent_status, &g.agent_update_status,
        &g.agent_address_resolution, &g.agent_retry, &g.agent_retry_gray, &g.kernel_log,
        &g.open_file_num_used, &g.open_file_used_percent, &g.open_file_num_max}) {
    f->Expose();
  }
}

void ExposeMemoryGauges() {
  HostGaugeSet& g = HostGauges();
  for (GaugeFamily* f : {&g.memory_used, &g.memory_free, &g.memory_used_percent,
                         &g.memory_free_percent}) {
    f->Expose();
  }
}

}  // namespace k3::collect

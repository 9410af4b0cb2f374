#pragma once

// Fills the monitored lists (processes, ports, kernel-log keyword rules) from their two
// sources:
//   - the configuration file's `collector.processes`, `collector.ports` and
//     `collector.klogrules`, applied at start (ApplyConfigLists);
//   - the heartbeat service's monitor-items and kernel-log answers for this host's `ip`,
//     fetched at start and then every `heartbeat.lists_interval` seconds (300 when not
//     positive), only when `heartbeat.enabled` is set.
// A successful answer replaces that answer's lists as a whole; a failed call keeps the last
// lists (the client has logged the failure). Keyword rules count as loaded (the kernel-log
// watch starts) once the service answered, or at start when the configuration carries rules.

#include <atomic>
#include <chrono>

#include "collect/monitor_lists.h"
#include "control/hbs_client.h"
#include "core/clock.h"
#include "core/config.h"

namespace k3::control {

inline constexpr std::chrono::seconds kDefaultListsPeriod{300};

// Thread-safe: Run keeps its state on its own stack; the stop flag is atomic.
class MonitorListLoader {
 public:
  // The client, lists and clock must outlive the loader.
  MonitorListLoader(HbsClient& client, collect::MonitorLists& lists, Clock& clock,
                    config::ConfigSource config = config::Config);
  MonitorListLoader(const MonitorListLoader&) = delete;
  MonitorListLoader& operator=(const MonitorListLoader&) = delete;

  // Publishes the configuration's lists.
  void ApplyConfigLists();
  // One fetch of both service answers; true when both succeeded.
  bool RefreshOnce();
  // Refreshes at once and then after every period, on the calling task, until Stop (returns
  // at once when the heartbeat service is not enabled).
  void Run();
  void Stop() { stopping_.store(true); }

 private:
  std::chrono::seconds period() const;

  HbsClient& client_;
  collect::MonitorLists& lists_;
  Clock& clock_;
  const config::ConfigSource config_;
  std::atomic<bool> stopping_{false};
};

}  // namespace k3::control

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
//
// The refreshes are a job on the timer thread (core/timer_thread.h), which runs its jobs one at
// a time: the period counts from the end of a refresh, so a job that holds the timer up (the
// name refresh against a dead ZooKeeper takes about 10 s) delays the next refresh by as much.
// A refresh holds the others up in turn by its two calls, each bounded by heartbeat.timeout.

#include <chrono>

#include "collect/monitor_lists.h"
#include "control/hbs_client.h"
#include "core/config.h"
#include "core/timer_job_slot.h"
#include "core/timer_thread.h"

namespace k3::control {

inline constexpr std::chrono::seconds kDefaultListsPeriod{300};

// Thread-safe: a refresh keeps no state; the job's slot is thread-safe.
class MonitorListLoader {
 public:
  // The client and lists must outlive the loader.
  MonitorListLoader(HbsClient& client, collect::MonitorLists& lists,
                    config::ConfigSource config);
  ~MonitorListLoader();  // Stop()
  MonitorListLoader(const MonitorListLoader&) = delete;
  MonitorListLoader& operator=(const MonitorListLoader&) = delete;

  // Publishes the configuration's lists.
  void ApplyConfigLists();
  // One fetch of both service answers; true when both succeeded.
  bool RefreshOnce();
  // Adds the refreshes to `timer` (which must outlive the loader): one at once, then one every
  // period (read at the end of each refresh) after the last one ended. Does nothing when the
  // heartbeat service is not enabled; only the first call does anything.
  void Start(TimerThread& timer);
  // Takes the refreshes off their timer; returns once a refresh under way has ended.
  // Idempotent.
  void Stop();

 private:
  std::chrono::seconds period() const;

  HbsClient& client_;
  collect::MonitorLists& lists_;
  const config::ConfigSource config_;
  TimerJobSlot job_;
};

}  // namespace k3::control

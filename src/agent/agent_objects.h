#pragma once

// The process-wide objects of the running agent that are not reached through a named accessor.

#include "collect/collectors/group_table.h"
#include "collect/sampling_loops.h"
#include "collect/scheduler.h"
#include "control/hbs_client.h"
#include "control/heartbeat_loops.h"
#include "control/monitor_list_loader.h"
#include "core/timer_thread.h"
#include "delivery/resend_store.h"
#include "delivery/transfer_client.h"
#include "housekeeping/log_cleanup.h"
#include "http/push_forwarder.h"
#include "status/status_sources.h"

namespace k3::agent {

// The start sequence (start.cc) builds each member once, in start order (the step that builds
// it is noted), each with everything it needs, and hands out references to the tasks that use
// it. Nothing is destroyed: detached tasks use the objects until the process ends. Every member
// is thread-safe on its own; the pointers are written only by the start sequence, before any
// task that reads them starts.
struct AgentObjects {
  // Step 7: the one thread of the rare periodic jobs (name refresh, address refresh, pool
  // expiry, version reports, monitored-list refresh, log cleanup).
  TimerThread* timer = nullptr;
  // Step 9: the heartbeat-service client over the heartbeat pool.
  control::HbsClient* hbs = nullptr;
  // Steps 10, 11: the transfer client over the name cache and the transfer pool; the resend
  // store the receive queue's consumer puts failed batches in (its readers start in step 14).
  delivery::TransferClient* transfer = nullptr;
  delivery::ResendStore* resend = nullptr;
  // Step 12: the host collectors with a state, and the monitored-list loader (which applies
  // the configuration's lists before the table is built).
  collect::HostCollectors* collectors = nullptr;
  control::MonitorListLoader* list_loader = nullptr;
  // Step 13.
  collect::SamplingLoops* sampling = nullptr;
  // Step 15.
  control::HeartbeatLoops* heartbeat = nullptr;
  housekeeping::LogCleaner* log_cleaner = nullptr;
  http::TransferForwarder* forwarder = nullptr;
  // Built in step 15, before the HTTP API that reads its groups, started in step 17.
  collect::Scheduler* scheduler = nullptr;
  // Step 15: what the status record and page read.
  status::StatusSources* status = nullptr;
};

}  // namespace k3::agent

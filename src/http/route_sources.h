#pragma once

// What the route tables read and call besides the configuration record.

#include "collect/collectors/cpu_stat.h"
#include "collect/collectors/disk_stats.h"
#include "control/hbs_client.h"
#include "delivery/transfer_client.h"
#include "http/metrics_route.h"
#include "http/pprof_routes.h"
#include "http/push_counters.h"
#include "http/push_forwarder.h"
#include "http/self_stats.h"
#include "status/status_sources.h"

namespace k3::http {

// The objects the routes use; the start sequence builds them before the servers, and they
// outlive every server that serves the routes. Each is thread-safe on its own.
struct RouteSources {
  const collect::CpuStats& cpu;           // /api/cache?type=proc
  const collect::DiskStatsHistory& disk;  // /api/cache?type=disk
  PushForwarder& forwarder;               // /api/update, /api/upload
  delivery::TransferClient& transfer;     // the relay's third-party uploads
  control::HbsClient& hbs;                // the relay's heartbeat-service calls
  PushCounters& push;                     // outcomes of /api/upload and the relay's /upload
  StatsSources stats;                     // /api/stats
  const ExpositionList& exposition;       // /api/metrics: the agent's gauges
  MetricsRequestStats& metrics_requests;  // /api/metrics' own request metrics
  PprofOptions pprof;                     // the profiling routes of both tables
  // GET /api/status and GET /; without it those routes are not served.
  const status::StatusSources* status = nullptr;
};

}  // namespace k3::http

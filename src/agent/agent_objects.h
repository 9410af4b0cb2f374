#pragma once

// The process-wide objects of the running agent that are not reached through a named accessor.

#include "base/spare_threads.h"
#include "collect/collect_stats.h"
#include "collect/collectors/group_table.h"
#include "collect/host_gauges.h"
#include "collect/monitor_lists.h"
#include "collect/process_cpu_table.h"
#include "collect/sampling_loops.h"
#include "collect/scheduler.h"
#include "control/hbs_client.h"
#include "control/heartbeat_loops.h"
#include "control/monitor_list_loader.h"
#include "core/exposition.h"
#include "core/self_stats.h"
#include "core/timer_thread.h"
#include "delivery/delivery_stats.h"
#include "delivery/resend_store.h"
#include "delivery/transfer_client.h"
#include "discovery/grpc_cache.h"
#include "discovery/name_container.h"
#include "discovery/name_service.h"
#include "discovery/zk_conn_pool.h"
#include "host/process_scan.h"
#include "host/regexp_list.h"
#include "housekeeping/log_cleanup.h"
#include "http/metrics_route.h"
#include "http/net_loop.h"
#include "http/push_counters.h"
#include "http/push_forwarder.h"
#include "http/self_stats.h"
#include "status/status_sources.h"

namespace k3::agent {

// The start sequence (start.cc) builds each member once, in start order (the stage that builds
// it is noted), each with everything it needs, and hands out references to the tasks that use
// it. Nothing is destroyed: detached tasks use the objects until the process ends. Every member
// is thread-safe on its own; the pointers are written only by the start sequence, before any
// task that reads them starts.
struct AgentObjects {
  // ConnectDiscovery: the one thread of the rare periodic jobs (name refresh, address refresh,
  // pool expiry, version reports, monitored-list refresh, log cleanup).
  TimerThread* timer = nullptr;
  // ConnectDiscovery: the name cache, the ZooKeeper sessions and the name service that keeps
  // the cache current.
  discovery::NameContainer* names = nullptr;
  discovery::ZkConnPool* zk_pool = nullptr;
  discovery::NameService* name_service = nullptr;
  // OpenConnectionPools: the self-statistics counters the pools bump; the exposition list that
  // /api/metrics shows, whose registry holds the pools' creation gauges (the delivery statistics'
  // loss gauge and the host gauges join it in their stages); the transfer and heartbeat pools
  // with their credentials; the heartbeat-service client over the heartbeat pool.
  SelfStatCounters* self_stats = nullptr;
  ExpositionList* exposition = nullptr;
  discovery::GrpcCache* transfer_pool = nullptr;
  discovery::GrpcCache* hbs_pool = nullptr;
  control::HbsClient* hbs = nullptr;
  // StartDelivery: the delivery statistics (retries, sends, resend-store losses); the transfer
  // client over the name cache and the transfer pool; the resend
  // store the receive queue's consumer puts failed batches in (its readers start in
  // StartResendReaders).
  delivery::DeliveryStats* delivery_stats = nullptr;
  delivery::TransferClient* transfer = nullptr;
  delivery::ResendStore* resend = nullptr;
  // BuildCollectors: the host gauges every collector sets (exposed at once), the monitored
  // lists, the per-process CPU table, the shared process pass, the spare threads ("k3-spare",
  // up to two kept) that the filesystem collector's statfs calls and the address check run on
  // and the compiled patterns of the device and mount lists; the host collectors with a state
  // over them, and the monitored-list loader (which applies the configuration's lists before
  // the table is built).
  collect::HostGaugeSet* gauges = nullptr;
  collect::MonitorLists* lists = nullptr;
  collect::ProcessCpuTable* cpu_table = nullptr;
  host::ProcessScanner* process_pass = nullptr;
  SpareThreads* spare_threads = nullptr;
  host::PatternCache* patterns = nullptr;
  collect::HostCollectors* collectors = nullptr;
  control::MonitorListLoader* list_loader = nullptr;
  // StartSamplingLoops.
  collect::SamplingLoops* sampling = nullptr;
  // BuildServices.
  control::HeartbeatLoops* heartbeat = nullptr;
  housekeeping::LogCleaner* log_cleaner = nullptr;
  http::TransferForwarder* forwarder = nullptr;
  // Built by BuildServices, before the HTTP API that reads its groups, over the collection
  // counters; started by StartCollection.
  collect::CollectStats* collect_stats = nullptr;
  collect::Scheduler* scheduler = nullptr;
  // BuildServices: what the status record and page read; the push routes' counters and the
  // plugin statistics (read by /api/stats).
  status::StatusSources* status = nullptr;
  http::PushCounters* push_counters = nullptr;
  http::PluginStats* plugin_stats = nullptr;
  // BuildServices: the request metrics of /api/metrics.
  http::MetricsRequestStats* metrics_requests = nullptr;
  // StartHttpServer: the one network thread of every listener.
  http::NetLoop* net_loop = nullptr;
};

}  // namespace k3::agent

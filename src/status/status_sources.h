#pragma once

// Everything the status record reads: the objects that own the state, built by the start
// sequence and handed here by reference. Each keeps its own small state record and says which
// lock guards it; reading them takes each lock briefly, one at a time.

#include <string>

#include "collect/collectors/busy_history.h"
#include "collect/klog/kernel_log.h"
#include "collect/scheduler.h"
#include "control/hbs_client.h"
#include "core/clock.h"
#include "core/config.h"
#include "delivery/receive_data.h"
#include "delivery/resend_store.h"
#include "delivery/transfer_client.h"
#include "discovery/name_container.h"
#include "discovery/name_service.h"
#include "discovery/zk_conn_pool.h"
#include "host/host_fs.h"

namespace k3::status {

// Thread-compatible: callers must synchronize (a copy per user is fine: it holds references
// and constants only). Every referenced object is thread-safe and outlives the routes.
struct StatusSources {
  Clock& clock;
  config::ConfigSource config;
  std::string config_file;
  Clock::time_point started;  // when the process started
  const discovery::NameContainer& names;
  const discovery::NameService& name_service;
  const discovery::ZkConnPool& zk_pool;
  const delivery::TransferClient& transfer;
  const control::HbsClient& hbs;
  const delivery::ReceiveData& receive;
  const delivery::ResendStore& resend;
  const collect::Scheduler& scheduler;
  const collect::KernelLogWatch& klog;
  const collect::BusyHistory& busy;
  host::HostFs fs;  // the root of /proc/self
};

}  // namespace k3::status

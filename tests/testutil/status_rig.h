#pragma once

// The objects the status record reads, built for one test the way the start sequence builds them
// for the agent, on a manual clock, a temporary resend directory and a configuration of the
// test's own. Nothing is started: a test drives what it needs (sends, ZooKeeper sessions, scans).

#include <atomic>
#include <memory>
#include <string>

#include "collect/collectors/busy_history.h"
#include "collect/klog/kernel_log.h"
#include "collect/monitor_lists.h"
#include "collect/scheduler.h"
#include "control/hbs_client.h"
#include "core/config.h"
#include "core/event_window.h"
#include "core/timer_thread.h"
#include "delivery/receive_data.h"
#include "delivery/resend_store.h"
#include "delivery/transfer_client.h"
#include "discovery/grpc_cache.h"
#include "discovery/name_container.h"
#include "discovery/name_service.h"
#include "discovery/zk_conn_pool.h"
#include "status/status_sources.h"
#include "testutil/manual_clock.h"
#include "testutil/temp_dir.h"

namespace k3::testing {

// Thread-compatible: one test uses it. Declaration order is construction order.
struct StatusRig {
  static constexpr int64_t kQueueLen = 100;

  StatusRig() {
    cfg->SetIp("127.0.0.2");
    cfg->package.size = 1;            // every sample is a batch of its own
    cfg->package.frequency = 3600;    // no flush tick during a test
    cfg->package.queuelen = kQueueLen;
    cfg->transfer.timeout = 5;
    cfg->resend.enabled = true;
    cfg->resend.splittime = 60;
    cfg->resend.retentiontime = 86400;
    cfg->resend.datadir = (dir.path() / "resend").string();
    cfg->heartbeat.ns = "";
  }
  ~StatusRig() {
    clock.Release();
    receive.Stop();
    resend.Stop();
    name_service.Stop();
  }

  status::StatusSources Sources() {
    return status::StatusSources{clock,   config,   "/etc/k3/cfg.json",
                                 started, names,    name_service,
                                 zk_pool, transfer, hbs,
                                 receive, resend,   scheduler,
                                 klog,    busy,     host::HostFs("/")};
  }

  TempDir dir;
  // Starts at the real time, as the ZooKeeper session's opening time is real.
  ManualClock clock{EpochSeconds(SystemClock().Now())};
  FakeRandom random;
  const Clock::time_point started = clock.Now();
  std::shared_ptr<config::AgentConfig> cfg = std::make_shared<config::AgentConfig>();
  config::ConfigSource config = [c = cfg] { return c; };
  delivery::DeliveryStats stats;
  discovery::NameContainer names{random};
  discovery::ZkConnPool zk_pool{SystemClock(),
                                SystemRandom()};  // paces a real connection's opening
  TimerThread timer{SystemClock(), "k3-rig-timer"};
  discovery::NameService name_service{names, zk_pool, timer, random,
                                      [c = cfg] { return c->Zk(); }, clock};
  std::atomic<int64_t> created{0};
  discovery::GrpcCache transfer_pool{names, discovery::CreationMeter{&created, nullptr}, clock,
                                     SystemRandom(), [c = cfg] { return c->Ip(); }};
  discovery::GrpcCache hbs_pool{names, discovery::CreationMeter{&created, nullptr}, clock,
                                SystemRandom(), [c = cfg] { return c->Ip(); }};
  delivery::TransferClient transfer{names, transfer_pool, config, stats, clock};
  control::HbsClient hbs{hbs_pool, config, discovery::CreationMeter{&created, nullptr}, clock};
  delivery::ResendStore resend{transfer, clock, random,
                               [c = cfg] {
                                 return delivery::ResendSettings{c->resend.splittime,
                                                                 c->resend.retentiontime,
                                                                 c->resend.datadir, 0};
                               },
                               stats};
  delivery::ReceiveData receive{kQueueLen,
                                transfer,
                                resend,
                                stats,
                                clock,
                                random,
                                config,
                                [](std::string_view) {}};
  collect::CollectStats collect_stats;
  collect::Scheduler scheduler{[](MetricValuePtr) { return true; }, collect_stats, clock, random,
                               config};
  collect::MonitorLists lists;
  collect::HostGaugeSet gauges;
  collect::KernelLogWatch klog{lists, gauges, clock, (dir.path() / "messages").string(), config};
  collect::BusyHistory busy;
};

}  // namespace k3::testing

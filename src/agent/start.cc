#include "agent/start.h"

#include <malloc.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/agent_objects.h"
#include "agent/command_line.h"
#include "agent/config_check.h"
#include "agent/fatal_log.h"
#include "agent/once_mode.h"
#include "agent/orderly_stop.h"
#include "agent/service_notify.h"
#include "agent/signal_wait.h"
#include "agent/status_client.h"
#include "agent/upload_client.h"
#include "base/thread_name.h"
#include "collect/collectors/process_pass.h"
#include "collect/host_gauges.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/console_log.h"
#include "core/exposition.h"
#include "core/local_ip.h"
#include "core/self_stats.h"
#include "core/timer_thread.h"
#include "core/version.h"
#include "delivery/delivery_stats.h"
#include "delivery/receive_data.h"
#include "delivery/resend_store.h"
#include "discovery/channel_credentials.h"
#include "discovery/grpc_cache.h"
#include "discovery/rpc_event_engine.h"
#include "discovery/hash_ring.h"
#include "discovery/name_container.h"
#include "discovery/name_service.h"
#include "host/host_fs.h"
#include "housekeeping/cgroup.h"
#include "housekeeping/config_reload.h"
#include "http/start_http.h"
#include "log/logger.h"

namespace k3::agent {
namespace {

using config::Config;
using config::InitLocalIp;
using config::LoadConfig;

std::string WorkingDirectory() {
  std::vector<char> buf(4096);
  if (getcwd(buf.data(), buf.size()) == nullptr) return "";
  return buf.data();
}

// The local HTTP API keeps many idle keep-alive connections open cheaply; let it use the
// descriptors the system allows rather than the usual soft limit of 1024.
void RaiseOpenFileLimit() {
  struct rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Large blocks (request bodies, batches, JSON texts of a few MiB) are mapped on their own and
// given back to the system when freed. The allocator would otherwise raise this threshold after
// the first such block is freed and serve the next ones from its heap, which keeps the memory
// of one oversized request resident for the life of the process.
void ReturnLargeBlocksWhenFreed() { (void)mallopt(M_MMAP_THRESHOLD, 1 << 20); }

// More points than this only cost memory and time on every heartbeat call (the ring is built
// anew for each).
constexpr int64_t kMaxRingPoints = 1000;

const RE2& DottedQuad() {
  static const RE2 re("[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}");
  return re;
}

// Tells a service manager that waits for it (Type=notify) how the start or stop goes.
void NotifyManager(std::string_view state) {
  if (Status st = NotifyServiceManager(state); !st.ok()) {
    log::WARNF("[main] service manager not told {}: {}", state, st.error());
  }
}

// Resolves the local address when the configuration names none, and once more 600 s later, on
// the timer thread.
void ResolveLocalAddressIfNeeded(TimerThread& timer) {
  std::string ip = Config()->Ip();
  if (!ip.empty() && RE2::PartialMatch(ip, DottedQuad())) return;
  console::Print("[INFO][main][main] ip is not configured,resolve it");
  InitLocalIp(SystemClock(), /*startup=*/true);
  timer.Add(std::chrono::seconds(600), []() -> TimerThread::Pause {
    InitLocalIp(SystemClock(), /*startup=*/false);
    return std::nullopt;
  });
}

// Thread-compatible: callers must synchronize.
// The credentials of the channels to the two back-end services.
struct BackendCredentials {
  std::shared_ptr<grpc::ChannelCredentials> transfer;
  std::shared_ptr<grpc::ChannelCredentials> heartbeat;
};

// Reads the PEM files of transfer.tls and heartbeat.tls, once; a file that cannot be used is
// a configuration failure (exit status 1).
BackendCredentials LoadBackendCredentials(const config::AgentConfig& cfg) {
  auto one = [](std::string_view section, const config::TlsConfig& tls) {
    auto creds = discovery::ChannelCredentials(section, tls);
    if (!creds.ok()) console::Fatal(fmt::format("[ERROR][config][LoadTls] {}", creds.error()));
    if (tls.Enabled()) {
      console::Print(fmt::format("[INFO][config][LoadTls] {}: TLS, server verified against {}{}",
                                 section, tls.ca,
                                 tls.cert.empty() ? "" : ", client certificate " + tls.cert));
    }
    return std::move(*creds);
  };
  return {one("transfer.tls", cfg.transfer.tls), one("heartbeat.tls", cfg.heartbeat.tls)};
}

// The delivery pipeline's retry totals (transfer, gray transfer), for the self metrics.
std::function<std::pair<int64_t, int64_t>()> DeliveryRetryCounts(
    const delivery::DeliveryStats& stats) {
  return [&stats] {
    return std::pair<int64_t, int64_t>{stats.TransferRetryNum.load(),
                                       stats.TransferGrayRetryNum.load()};
  };
}

// ---- The stages of the start, in the order AgentMain runs them ----

// The modes that answer and end without starting the agent: version, upload client,
// configuration check, one collection, status of the running agent. Their exit status, or
// nothing when the agent is to start.
std::optional<int> RunModeWithoutStart(const CommandLine& cl) {
  if (cl.version) {
    fmt::print("{}\n", kVersion);
    return 0;
  }
  if (cl.upload) {
    LoadConfig(cl.config, /*announce=*/false);
    UploadOutcome out = RunUploadClient(cl.data, Config()->http.listen_port);
    fmt::print("{}", out.output);
    fflush(stdout);
    return out.exit_status;
  }
  if (cl.check) return RunConfigCheck(cl.config, stdout, stderr);
  if (cl.once) return RunOnceMode(cl.config, cl.json, stdout, stderr);
  if (cl.status) {
    LoadConfig(cl.config, /*announce=*/false);
    StatusOutcome out = RunStatusClient(Config()->http.listen_port, isatty(STDOUT_FILENO) == 1);
    fmt::print("{}", out.output);
    fflush(stdout);
    return out.exit_status;
  }
  return std::nullopt;
}

// The configuration record, the open-file limit and the back-end TLS credentials.
std::pair<std::shared_ptr<config::AgentConfig>, BackendCredentials> LoadConfiguration(
    const std::string& path) {
  LoadConfig(path, /*announce=*/true);
  RaiseOpenFileLimit();
  ReturnLargeBlocksWhenFreed();
  auto cfg = Config();
  if (Status root = host::CheckHostRoot(cfg->host.Root()); !root.ok()) {
    console::Fatal(fmt::format("[ERROR][config][HostRoot] {}", root.error()));
  }
  BackendCredentials credentials = LoadBackendCredentials(*cfg);
  return {std::move(cfg), std::move(credentials)};
}

void StartLogging(const config::AgentConfig& cfg) {
  log::InitLogger(cfg.log.logdir, cfg.log.logprefix, cfg.log.logsuffix, cfg.log.logsize,
                  cfg.log.loglevel);
}

// The timer thread of the rare periodic jobs; the name cache, the ZooKeeper sessions and the
// name service over them, whose first lookups run before it returns and whose refresh is the
// timer's first job.
void ConnectDiscovery(AgentObjects& agent, const config::AgentConfig& cfg) {
  agent.timer = new TimerThread(SystemClock());
  agent.names = new discovery::NameContainer(SystemRandom());
  const config::DiscoveryConfig& d = cfg.discovery;
  agent.zk_pool = new discovery::ZkConnPool(SystemClock(), SystemRandom(),
                                            std::chrono::milliseconds(d.SessionTimeoutMs()),
                                            std::chrono::milliseconds(d.WatchJitterMs()));
  agent.name_service = new discovery::NameService(
      *agent.names, *agent.zk_pool, *agent.timer, SystemRandom(),
      [] { return config::Config()->Zk(); }, SystemClock(), discovery::ConfiguredSpread(d));
  agent.name_service->InitNameService(discovery::BuildNameTable(cfg));
}

// The self-statistics counters and the exposition list, whose registry gets the pools'
// connection-creation gauges; the connection pools with their credentials and expiry jobs; the
// heartbeat-service client.
void OpenConnectionPools(AgentObjects& agent, const config::AgentConfig& cfg,
                         BackendCredentials credentials) {
  agent.self_stats = new SelfStatCounters();
  agent.exposition = new ExpositionList();
  prometheus::Registry& registry = agent.exposition->Registry();
  agent.transfer_pool = new discovery::GrpcCache(
      *agent.names, discovery::TransferCreationMeter(*agent.self_stats, registry), SystemClock(),
      SystemRandom(), discovery::ConfiguredIp, discovery::ConfiguredConnMaxAge);
  // The heartbeat pool and the heartbeat-service client count creations in the same cells.
  const discovery::CreationMeter hbs_meter =
      discovery::HbsCreationMeter(*agent.self_stats, registry);
  agent.hbs_pool = new discovery::GrpcCache(*agent.names, hbs_meter, SystemClock(),
                                            SystemRandom(), discovery::ConfiguredIp);
  agent.transfer_pool->SetCredentials(std::move(credentials.transfer));
  agent.hbs_pool->SetCredentials(std::move(credentials.heartbeat));
  agent.hbs_pool->SetRing(
      static_cast<int>(std::clamp<int64_t>(cfg.heartbeat.ring_points, 0, kMaxRingPoints)),
      discovery::ParseRingHash(cfg.heartbeat.ring_hash).value_or(discovery::RingHash::kCrc32));
  agent.transfer_pool->ClearExpireConns(*agent.timer, discovery::kTransferNs);
  agent.hbs_pool->ClearExpireConns(*agent.timer, discovery::kHeartbeatNs);
  agent.hbs = new control::HbsClient(*agent.hbs_pool, config::Config, hbs_meter, SystemClock());
}

// The receive queue and the resend store it spills to.
struct DeliveryPipeline {
  std::shared_ptr<delivery::ReceiveData> receive;
  delivery::ResendStore& resend;
};

// The delivery statistics (their loss gauge exposed at once), the transfer client, the resend
// store, the receive queue with its consumer and flush ticks.
DeliveryPipeline StartDelivery(AgentObjects& agent, const config::AgentConfig& cfg) {
  agent.delivery_stats = new delivery::DeliveryStats();
  agent.exposition->Add(agent.delivery_stats->registry);
  agent.transfer = new delivery::TransferClient(*agent.names, *agent.transfer_pool, config::Config,
                                                *agent.delivery_stats, SystemClock());
  delivery::TransferSender& sender = *agent.transfer;
  agent.resend = new delivery::ResendStore(sender, SystemClock(), SystemRandom(),
                                           delivery::ConfigResendSettings, *agent.delivery_stats);
  agent.resend->WatchDirectories(delivery::InotifyDirWatch);
  delivery::ResendStore& resend = *agent.resend;
  auto receive = std::make_shared<delivery::ReceiveData>(
      cfg.package.queuelen, sender, resend, *agent.delivery_stats, SystemClock(), SystemRandom(),
      config::Config);
  // A chunk a reader replayed shows the service is up: the live batches stop going to the
  // store at once instead of when their back-off window runs out.
  resend.ReportDeliveries([weak = std::weak_ptr<delivery::ReceiveData>(receive)](
                              delivery::Service service) {
    if (std::shared_ptr<delivery::ReceiveData> r = weak.lock()) r->ServiceAnswered(service);
  });
  receive->StartConsumer(cfg.package.queuelen);
  receive->StartFlushTicks(cfg.package.frequency);
  return {std::move(receive), resend};
}

// The host gauges exist before anything sets them; the spare threads of the statfs calls and the
// address check; the compiled list patterns; the kernel release, which the disk readings of the
// sampling loops check the diskstats layout against; the host collectors; the monitored lists
// from the configuration; the collector-group table, which is returned.
std::vector<collect::CollectorGroup> BuildCollectors(AgentObjects& agent,
                                                     const config::AgentConfig& cfg) {
  agent.gauges = new collect::HostGaugeSet();
  collect::ExposeHostGauges(*agent.gauges, *agent.exposition);
  agent.lists = new collect::MonitorLists();
  agent.cpu_table = new collect::ProcessCpuTable();
  const host::HostFs host_root = host::HostFs::ForHostRoot(cfg.host.Root());
  agent.process_pass =
      new host::ProcessScanner(host_root, SystemClock(), collect::kProcessPassReuse);
  agent.spare_threads = new SpareThreads("k3-spare", 2);
  agent.patterns = new host::PatternCache();
  agent.collectors = new collect::HostCollectors(
      {host_root, SystemClock(), config::Config, host::RunShell, *agent.lists,
       *agent.cpu_table, *agent.process_pass,
       DeliveryRetryCounts(*agent.delivery_stats), cfg.collector.klogfile, *agent.gauges,
       *agent.spare_threads, *agent.patterns, housekeeping::ReadKernelRelease()});
  agent.list_loader = new control::MonitorListLoader(*agent.hbs, *agent.lists, config::Config);
  agent.list_loader->ApplyConfigLists();
  return collect::BuildMappers(cfg, *agent.collectors);
}

// The history sampling loops (they live as long as the process).
void StartSamplingLoops(AgentObjects& agent) {
  agent.sampling =
      new collect::SamplingLoops(collect::HostSamplingRoutines(*agent.collectors), SystemClock(),
                                 config::Config);
  agent.sampling->Start();
}

void StartResendReaders(delivery::ResendStore& resend, const config::AgentConfig& cfg) {
  resend.StartReader(delivery::Service::kTransfer, delivery::ResendDataDir(cfg));
  if (!cfg.transfer.gray.empty()) {
    resend.StartReader(delivery::Service::kGray, delivery::ResendDataDirGray(cfg));
  }
}

// The objects of the background services and of the HTTP API: heartbeat loops, log cleaner,
// push forwarder, the collection counters and the scheduler (whose groups the status route reads
// before collection starts), the status sources, the push counters and plugin statistics;
// returns what the routes read.
http::RouteSources BuildServices(AgentObjects& agent, const DeliveryPipeline& pipeline,
                                 Clock::time_point process_start) {
  agent.heartbeat = new control::HeartbeatLoops(*agent.hbs, SystemClock(), config::Config);
  agent.log_cleaner = new housekeeping::LogCleaner(SystemClock(), config::Config);
  agent.forwarder = new http::TransferForwarder(*agent.transfer);
  agent.collect_stats = new collect::CollectStats();
  agent.scheduler = new collect::Scheduler(
      [receive = pipeline.receive](MetricValuePtr sample) {
        return receive->Put(std::move(sample));
      },
      *agent.collect_stats, SystemClock(), SystemRandom(), config::Config);
  agent.status = new status::StatusSources{SystemClock(),
                                           config::Config,
                                           config::ConfigFile(),
                                           process_start,
                                           *agent.names,
                                           *agent.name_service,
                                           *agent.zk_pool,
                                           *agent.transfer,
                                           *agent.hbs,
                                           *pipeline.receive,
                                           pipeline.resend,
                                           *agent.scheduler,
                                           agent.collectors->klog,
                                           agent.collectors->busy,
                                           host::HostFs("/")};
  agent.push_counters = new http::PushCounters();
  agent.plugin_stats = new http::PluginStats();
  agent.metrics_requests = new http::MetricsRequestStats();
  const http::StatsSources stats{*agent.collect_stats, *agent.delivery_stats, *agent.plugin_stats,
                                 *agent.push_counters, *agent.transfer_pool,  *agent.hbs_pool,
                                 *agent.self_stats,    SystemClock()};
  return http::RouteSources{agent.collectors->cpu, agent.collectors->disk, *agent.forwarder,
                            *agent.transfer,       *agent.hbs,            *agent.push_counters,
                            stats,                 *agent.exposition,
                            *agent.metrics_requests, {.clock = SystemClock()},
                            agent.status};
}

// Version reports, liveness signals, the monitored lists from the heartbeat service and log
// cleanup.
void StartControlLoops(AgentObjects& agent) {
  agent.heartbeat->ReportVersion(*agent.timer);
  std::thread([loops = agent.heartbeat] {
    NameThisThread("k3-hb");
    loops->UpdateHeartbeatAlive();
  }).detach();
  agent.list_loader->Start(*agent.timer);
  agent.log_cleaner->StartCleaning(*agent.timer);
}

// The network loop of every listener; the HTTP API, started on a task of its own.
void StartHttpServer(AgentObjects& agent, const http::RouteSources& routes) {
  agent.net_loop = new http::NetLoop(http::kNetThreadName);
  std::thread([routes, &loop = *agent.net_loop] {
    NameThisThread("k3-http-start");
    http::StartHttp(routes, loop, SystemClock(), {.config = config::Config});
  }).detach();
}

// The CPU cgroup limit (which begins with a 2 s wait); the kernel release was read by
// BuildCollectors.
void JoinCpuCgroup() {
  housekeeping::StartCGroup(host::HostFs("/"), SystemClock(), static_cast<int>(getpid()),
                            delivery::WriteStdout);
}

// Collection: one task per collector group, for the life of the process.
void StartCollection(AgentObjects& agent, const std::vector<collect::CollectorGroup>& mappers) {
  agent.scheduler->Collect(mappers);
}

void AnnounceStarted() {
  fmt::print("[main] start agent success\n");
  fflush(stdout);
  log::INFOF("[main] start agent success");
  NotifyManager("READY=1");
}

// A hangup (systemctl reload, kill -HUP) reloads the configuration as GET /api/reload does;
// the agent runs on whatever the outcome.
void ReloadOnHangup() {
  log::INFOF("[main] hangup signal: reloading the configuration file {}", config::ConfigFile());
  (void)housekeeping::ReloadConfiguration("[main][hangup]");
}

[[noreturn]] void WaitForStopThenStop(delivery::ReceiveData& receive,
                                      delivery::ResendStore* resend,
                                      collect::KernelLogWatch& klog) {
  WaitForStopSignal(ReloadOnHangup);
  NotifyManager("STOPPING=1");
  // Before the queue is closed: kernel-log matches not yet collected stay in its record, and a
  // collection that took some has put them on the queue.
  klog.StopForExit();
  StopAgent(receive, resend, std::chrono::steady_clock::now());
}

}  // namespace

int AgentMain(int argc, char** argv) {
  const Clock::time_point process_start = SystemClock().Now();
  // The console log prefix is built into console::Print; compile the pattern once.
  (void)DottedQuad();
  if (argc < 1 || argv[0] == nullptr) {
    console::Print("cannot determine the program path");
    return 2;
  }

  std::string default_config = DefaultConfigPath(argv[0], WorkingDirectory());
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cl = ParseCommandLine(args, default_config);
  if (!cl) {
    fmt::print(stderr, "{}\n{}", cl.error(), Usage(argv[0], default_config));
    return 2;
  }
  if (cl->help) {
    fmt::print(stderr, "{}", Usage(argv[0], default_config));
    return 0;
  }
  // Before the RPC library starts: its timers and deferred work run on the agent's engine.
  discovery::RpcEventEngine::Install();
  if (std::optional<int> status = RunModeWithoutStart(*cl)) return *status;

  // The process-wide objects, built stage by stage and never destroyed.
  AgentObjects& agent = *new AgentObjects;
  auto [cfg, credentials] = LoadConfiguration(cl->config);
  StartLogging(*cfg);
  // A hangup during the rest of the start is answered once the agent runs.
  CatchHangups();
  ConnectDiscovery(agent, *cfg);
  ResolveLocalAddressIfNeeded(*agent.timer);
  OpenConnectionPools(agent, *cfg, std::move(credentials));
  const DeliveryPipeline pipeline = StartDelivery(agent, *cfg);
  const std::vector<collect::CollectorGroup> mappers = BuildCollectors(agent, *cfg);
  StartSamplingLoops(agent);
  StartResendReaders(*agent.resend, *cfg);
  const http::RouteSources routes = BuildServices(agent, pipeline, process_start);
  StartControlLoops(agent);
  StartHttpServer(agent, routes);
  JoinCpuCgroup();
  StartCollection(agent, mappers);
  AnnounceStarted();
  CatchFatalInfo(cfg->log.logdir);
  WaitForStopThenStop(*pipeline.receive, agent.resend, agent.collectors->klog);
}

}  // namespace k3::agent

#include "agent/start.h"

#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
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
#include "collect/host_gauges.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/console_log.h"
#include "core/local_ip.h"
#include "core/timer_thread.h"
#include "core/version.h"
#include "delivery/delivery_stats.h"
#include "delivery/receive_data.h"
#include "delivery/resend_store.h"
#include "discovery/channel_credentials.h"
#include "discovery/grpc_cache.h"
#include "discovery/name_container.h"
#include "discovery/name_service.h"
#include "housekeeping/cgroup.h"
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

// Step 8: resolve the local address when the configuration names none, and once more 600 s
// later, on the timer thread.
void ResolveLocalAddressIfNeeded(TimerThread& timer) {
  std::string ip = Config()->Ip();
  if (!ip.empty() && RE2::PartialMatch(ip, DottedQuad())) return;
  console::Print("[INFO][main][main] ip is not configured,resolve it");
  InitLocalIp(/*startup=*/true);
  timer.Add(std::chrono::seconds(600), []() -> TimerThread::Pause {
    InitLocalIp(/*startup=*/false);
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
std::pair<int64_t, int64_t> DeliveryRetryCounts() {
  auto& s = delivery::GlobalDeliveryStats();
  return {s.TransferRetryNum.load(), s.TransferGrayRetryNum.load()};
}

}  // namespace

int AgentMain(int argc, char** argv) {
  const Clock::time_point process_start = SystemClock().Now();
  // Step 1: the console log prefix is built into console::Print; compile the pattern once.
  (void)DottedQuad();
  if (argc < 1 || argv[0] == nullptr) {
    console::Print("cannot determine the program path");
    return 2;
  }

  // Step 2: command line.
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

  // Step 3: version.
  if (cl->version) {
    fmt::print("{}\n", kVersion);
    return 0;
  }

  // Step 4: upload client.
  if (cl->upload) {
    LoadConfig(cl->config, /*announce=*/false);
    UploadOutcome out = RunUploadClient(cl->data, Config()->http.listen_port);
    fmt::print("{}", out.output);
    fflush(stdout);
    return out.exit_status;
  }

  // Operator modes: check the configuration, or collect once; neither starts the agent.
  if (cl->check) return RunConfigCheck(cl->config, stdout, stderr);
  if (cl->once) return RunOnceMode(cl->config, cl->json, stdout, stderr);

  // Status mode: ask the running agent, print its summary.
  if (cl->status) {
    LoadConfig(cl->config, /*announce=*/false);
    StatusOutcome out = RunStatusClient(Config()->http.listen_port, isatty(STDOUT_FILENO) == 1);
    fmt::print("{}", out.output);
    fflush(stdout);
    return out.exit_status;
  }

  // The process-wide objects below, built step by step.
  AgentObjects& agent = *new AgentObjects;

  // Step 5: configuration.
  LoadConfig(cl->config, /*announce=*/true);
  RaiseOpenFileLimit();
  auto cfg = Config();
  BackendCredentials credentials = LoadBackendCredentials(*cfg);

  // Step 6: leveled logger.
  log::InitLogger(cfg->log.logdir, cfg->log.logprefix, cfg->log.logsuffix, cfg->log.logsize,
                  cfg->log.loglevel);

  // Step 7: the timer thread of the rare periodic jobs; the name service, whose first lookups
  // run before it returns and whose refresh is the timer's first job.
  agent.timer = new TimerThread(SystemClock());
  discovery::NameService& name_service = discovery::InitNameService(*agent.timer);

  // Step 8: local address.
  ResolveLocalAddressIfNeeded(*agent.timer);

  // Step 9: connection pools and their expiry jobs; the heartbeat-service client.
  discovery::GGrpcCache().SetCredentials(std::move(credentials.transfer));
  discovery::HbsGrpcCache().SetCredentials(std::move(credentials.heartbeat));
  discovery::GGrpcCache().ClearExpireConns(*agent.timer, discovery::kTransferNs);
  discovery::HbsGrpcCache().ClearExpireConns(*agent.timer, discovery::kHeartbeatNs);
  agent.hbs = new control::HbsClient();

  // Steps 10 and 11: receive queue, its consumer and its flush task.
  agent.transfer = new delivery::TransferClient();
  delivery::TransferSender& sender = *agent.transfer;
  agent.resend = new delivery::ResendStore(sender, SystemClock(), SystemRandom(),
                                           delivery::ConfigResendSettings);
  agent.resend->WatchDirectories(delivery::InotifyDirWatch);
  delivery::ResendStore& resend = *agent.resend;
  auto receive = delivery::InitReceiveData(cfg->package.queuelen, sender, resend);
  receive->StoreMetricValue(cfg->package.queuelen);
  receive->PackageDataTimer(cfg->package.frequency);

  // Step 12: the host gauges exist before anything sets them; the host collectors; the
  // monitored lists from the configuration; the collector-group table.
  collect::HostGauges();
  collect::ExposeHostGauges();
  agent.collectors =
      new collect::HostCollectors({DeliveryRetryCounts, cfg->collector.klogfile});
  agent.list_loader =
      new control::MonitorListLoader(*agent.hbs, collect::GlobalMonitorLists());
  agent.list_loader->ApplyConfigLists();
  const std::vector<collect::FuncsAndInterval> mappers =
      collect::BuildMappers(*cfg, *agent.collectors);

  // The kernel release, which the disk readings of the sampling loops check the diskstats layout
  // against, is recorded before their first pass.
  housekeeping::SetCGroupSwitch();

  // Step 13: the history sampling loops (they live as long as the process).
  agent.sampling =
      new collect::SamplingLoops(collect::HostSamplingRoutines(*agent.collectors), SystemClock());
  agent.sampling->Start();

  // Step 14: resend readers.
  resend.StartReader(delivery::Service::kTransfer, delivery::ResendDataDir(*cfg));
  if (!cfg->transfer.gray.empty()) {
    resend.StartReader(delivery::Service::kGray, delivery::ResendDataDirGray(*cfg));
  }

  // Step 15: version reports, liveness signals, the monitored lists from the heartbeat
  // service, log cleanup and the HTTP API.
  agent.heartbeat = new control::HeartbeatLoops(*agent.hbs);
  agent.log_cleaner = new housekeeping::LogCleaner();
  agent.forwarder = new http::TransferForwarder(*agent.transfer);
  agent.scheduler = new collect::Scheduler(
      [receive](MetricValuePtr sample) { return receive->Put(std::move(sample)); },
      collect::GlobalCollectStats(), SystemClock(), SystemRandom());
  agent.status = new status::StatusSources{SystemClock(),
                                           config::Config,
                                           config::ConfigFile(),
                                           process_start,
                                           discovery::GlobalNameContainer(),
                                           name_service,
                                           discovery::GlobalZkConnPool(),
                                           *agent.transfer,
                                           *agent.hbs,
                                           *receive,
                                           resend,
                                           *agent.scheduler,
                                           agent.collectors->klog,
                                           agent.collectors->busy,
                                           collect::HostFs("/")};
  const http::RouteSources routes{agent.collectors->cpu, agent.collectors->disk, *agent.forwarder,
                                  *agent.transfer,       *agent.hbs,            agent.status};
  agent.heartbeat->ReportVersion(*agent.timer);
  std::thread([loops = agent.heartbeat] {
    NameThisThread("k3-hb");
    loops->UpdateHeartbeatAlive();
  }).detach();
  agent.list_loader->Start(*agent.timer);
  agent.log_cleaner->CleanLog(*agent.timer);
  std::thread([routes] {
    NameThisThread("k3-http-start");
    http::StartHttp(routes);
  }).detach();

  // Step 16: the CPU cgroup limit (which begins with a 2 s wait); the kernel release was
  // recorded before the sampling loops.
  housekeeping::StartCGroup(collect::HostFs("/"), SystemClock(), static_cast<int>(getpid()),
                            delivery::WriteStdout);

  // Step 17: collection; one task per collector group, for the life of the process.
  agent.scheduler->Collect(mappers);

  // Step 18.
  fmt::print("[main] start agent success\n");
  fflush(stdout);
  log::INFOF("[main] start agent success");
  NotifyManager("READY=1");

  // Step 19.
  CatchFatalInfo(cfg->log.logdir);

  // Step 20.
  WaitForStopSignal();
  NotifyManager("STOPPING=1");
  StopAgent(*receive, agent.resend, std::chrono::steady_clock::now());
}

}  // namespace k3::agent

/*
 * Builds the route tables of the main API and the bare-metal relay and starts one HttpServer for
 * each on the shared network loop. The handlers come from RouteSources, and both tables pass
 * through GuardAdminRoutes() as their last step. StartHttp() checks both tables before it opens a
 * socket, then opens the main network listener, the relay's listener and the main loopback
 * listener, in that order. A failure of the main server goes to console::Fatal, while a relay
 * failure is logged and the start goes on.
 */
#include "http/start_http.h"

#include <fmt/format.h>

#include "control/hbs_client.h"
#include "core/console_log.h"
#include "delivery/transfer_client.h"
#include "http/admin_guard.h"
#include "http/api_routes.h"
#include "http/bare_metal.h"
#include "http/pprof_routes.h"
#include "http/push_forwarder.h"
#include "http/push_routes.h"
#include "http/route_check.h"
#include "http/self_stats.h"
#include "http/status_routes.h"
#include "log/logger.h"

namespace k3::http {
namespace {

// Connections to the bare-metal relay idle for ten minutes are closed.
constexpr int kBareMetalIdleSeconds = 600;
// Handler threads at most: the main API's handlers may wait on a forwarding call or a profile;
// the relay serves one companion system. Workers start when a request finds all busy and end
// after a minute without one; the main API keeps one, the relay, rarely called, none.
constexpr int kMainWorkers = 8;
constexpr int kBareMetalWorkers = 4;
constexpr int kBareMetalKeptWorkers = 0;
// Request bodies held at once per server when `http.max_inflight_body_bytes` is not set.
constexpr int64_t kDefaultInflightBodyBytes = int64_t{64} * 1024 * 1024;

// `more` is taken by value so that its routes can be moved out one by one.
void Append(std::vector<Route>& to, std::vector<Route> more) {
  for (Route& r : more) to.push_back(std::move(r));
}

}  // namespace

std::vector<Route> MainRoutes(const RouteSources& sources, config::ConfigSource config) {
  std::vector<Route> routes = ApiRoutes(sources);
  routes.push_back({"GET", "/api/stats", MakeStatsHandler(sources.stats)});
  if (sources.status != nullptr) Append(routes, StatusRoutes(*sources.status));
  Append(routes, PprofRoutes(sources.pprof));
  Append(routes, PushRoutes(sources.forwarder, sources.push, config));
  // The guard wraps the finished table, so a route appended after this call would not pass through
  // it. `config` is moved only here because PushRoutes() above still needs its own copy.
  return GuardAdminRoutes(std::move(routes), std::move(config));
}

std::vector<Route> BareMetalListenerRoutes(const RouteSources& sources,
                                           config::ConfigSource config) {
  BareMetalDeps deps{.config = config, .counters = sources.push};
  // The callbacks capture references to the transfer and hbs objects themselves, not to `sources`.
  // Those objects must outlive the server, whose handlers call them from worker threads.
  deps.third_part_upload = [&transfer = sources.transfer](kestrel3::TransferRequest& req,
                                                          int attempt) {
    return transfer.ThirdPartUpload(req, attempt);
  };
  deps.heartbeat_alive = [&hbs = sources.hbs](int64_t count, const std::string& ip) {
    return hbs.MineHeartbeatAlive(count, ip);
  };
  deps.mine_plugins = [&hbs = sources.hbs](const std::string& ip) { return hbs.MinePlugins(ip); };
  deps.kernel_log_keywords = [&hbs = sources.hbs](const std::string& ip) {
    return hbs.MineKernelLogKeywords(ip);
  };
  std::vector<Route> routes = BareMetalRoutes(std::move(deps));
  Append(routes, PprofRoutes(sources.pprof));
  return GuardAdminRoutes(std::move(routes), std::move(config));
}

// Zero or a negative setting selects the default of 64 MiB (67108864 bytes). Testing the sign
// before the cast matters: -1 cast to size_t would become a huge limit.
size_t InflightBodyBytes(const config::AgentConfig& cfg) {
  const int64_t set = cfg.http.max_inflight_body_bytes;
  return static_cast<size_t>(set > 0 ? set : kDefaultInflightBodyBytes);
}

void StartHttp(const RouteSources& sources, NetLoop& loop, Clock& clock,
               const StartHttpOptions& options) {
  // Read once, so that the address, port and body limits below agree with each other. The route
  // builders get the source itself instead of this result.
  auto cfg = options.config();
  if (!cfg->http.enabled) return;
  const int port = static_cast<int>(cfg->http.listen_port);
  const std::string ip = cfg->Ip();
  const std::string a = fmt::format("{}:{}", ip, port);
  const std::string b = fmt::format("127.0.0.1:{}", port);
  console::Print(fmt::format("[INFO][http][StartHttp] http listening {} {}", a, b));

  // Both servers live for the rest of the process.
  if (!cfg->http.admin_loopback_only) {
    log::WARN("[http][StartHttp] http.admin_loopback_only is false: reload, config, debug and "
              "profiling routes answer on", a, "too");
  }
  ServerOptions main_options;
  main_options.workers = kMainWorkers;
  main_options.max_inflight_body_bytes = InflightBodyBytes(*cfg);
  std::vector<Route> main_routes = MainRoutes(sources, options.config);
  std::vector<Route> bare_routes = BareMetalListenerRoutes(sources, options.config);
  // Both tables are checked here because they are moved into their servers below, and a bad table
  // is reported before any port is opened.
  for (const std::vector<Route>* routes : {&main_routes, &bare_routes}) {
    if (Status s = CheckRoutes(*routes); !s.ok()) {
      console::Fatal(fmt::format("[ERROR][http][StartHttp]  {}", s.error()));
    }
  }
  // Held by a plain pointer and not deleted, since ~HttpServer() calls Stop() and would close the
  // listeners.
  auto* main_server = new HttpServer(std::move(main_routes), loop, clock, main_options);
  if (Status s = main_server->Listen(ip, port, nullptr, ListenerKind::kNetwork); !s.ok()) {
    console::Fatal(fmt::format("[ERROR][http][StartHttp]  {}", s.error()));
  }

  ServerOptions bare_options;
  bare_options.idle_timeout_seconds = kBareMetalIdleSeconds;
  bare_options.workers = kBareMetalWorkers;
  // With none kept, the relay holds no handler thread while idle; a request then starts one, up to
  // kBareMetalWorkers.
  bare_options.keep_workers = kBareMetalKeptWorkers;
  bare_options.worker_name = "k3-http-bm";
  // Each server counts its bodies separately: with the 64 MiB default, the two together may hold
  // 128 MiB.
  bare_options.max_inflight_body_bytes = InflightBodyBytes(*cfg);
  auto* bare_server = new HttpServer(std::move(bare_routes), loop, clock, bare_options);
  const std::string bare = fmt::format("{}:{}", options.bare_metal_ip, port);
  // The relay uses the same port number as the main listener, so it can bind only on a different
  // address.
  if (Status s = bare_server->Listen(options.bare_metal_ip, port, nullptr, ListenerKind::kNetwork);
      !s.ok()) {
    log::ERRORF("[http][startHttp4BareMetal] http server listen {} failed, err: {}", bare,
                s.error());
    log::ERRORF("[http][StartHttp] listen address: {} for BareMetal failed, err: {}", a,
                s.error());
    // The main server is already listening and is not affected by this.
    bare_server->Stop();  // nothing to serve
  }

  if (Status s = main_server->Listen("127.0.0.1", port, nullptr, ListenerKind::kLoopback);
      !s.ok()) {
    console::Fatal(fmt::format("[ERROR][http][StartHttp]  {}", s.error()));
  }
}

}  // namespace k3::http

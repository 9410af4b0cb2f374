#include "http/start_http.h"

#include <fmt/format.h>

#include "control/hbs_client.h"
#include "core/console_log.h"
#include "delivery/transfer_client.h"
#include "http/api_routes.h"
#include "http/bare_metal.h"
#include "http/pprof_routes.h"
#include "http/push_forwarder.h"
#include "http/push_routes.h"
#include "http/self_stats.h"
#include "log/logger.h"

namespace k3::http {
namespace {

// Connections to the bare-metal relay idle for ten minutes are closed.
constexpr int kBareMetalIdleSeconds = 600;
// Handler threads: the main API's handlers may wait on a forwarding call or a profile; the
// relay serves one companion system.
constexpr int kMainWorkers = 8;
constexpr int kBareMetalWorkers = 4;

delivery::TransferClient& Client() { return delivery::GlobalTransferClient(); }

PushForwarder& Forwarder() {
  static TransferForwarder* forwarder = new TransferForwarder(Client());
  return *forwarder;
}

void Append(std::vector<Route>& to, std::vector<Route> more) {
  for (Route& r : more) to.push_back(std::move(r));
}

}  // namespace

std::vector<Route> MainRoutes() {
  std::vector<Route> routes = ApiRoutes();
  routes.push_back({"GET", "/api/stats", StatsHandler});
  Append(routes, PprofRoutes());
  Append(routes, PushRoutes(Forwarder()));
  return routes;
}

std::vector<Route> BareMetalListenerRoutes() {
  BareMetalDeps deps;
  deps.third_part_upload = [](kestrel3::TransferRequest& req, int attempt) {
    return Client().ThirdPartUpload(req, attempt);
  };
  deps.heartbeat_alive = [](int64_t count, const std::string& ip) {
    return control::GlobalHbsClient().MineHeartbeatAlive(count, ip);
  };
  deps.mine_plugins = [](const std::string& ip) {
    return control::GlobalHbsClient().MinePlugins(ip);
  };
  deps.kernel_log_keywords = [](const std::string& ip) {
    return control::GlobalHbsClient().MineKernelLogKeywords(ip);
  };
  std::vector<Route> routes = BareMetalRoutes(std::move(deps));
  Append(routes, PprofRoutes());
  return routes;
}

void StartHttp(const StartHttpOptions& options) {
  auto cfg = options.config();
  if (!cfg->http.enabled) return;
  const int port = static_cast<int>(cfg->http.listen_port);
  const std::string ip = cfg->Ip();
  const std::string a = fmt::format("{}:{}", ip, port);
  const std::string b = fmt::format("127.0.0.1:{}", port);
  console::Print(fmt::format("[INFO][http][StartHttp] http listening {} {}", a, b));

  // Both servers live for the rest of the process.
  ServerOptions main_options;
  main_options.workers = kMainWorkers;
  static HttpServer* main_server = new HttpServer(MainRoutes(), main_options);
  if (Status s = main_server->Listen(ip, port); !s.ok()) {
    console::Fatal(fmt::format("[ERROR][http][StartHttp]  {}", s.error()));
  }

  ServerOptions bare_options;
  bare_options.idle_timeout_seconds = kBareMetalIdleSeconds;
  bare_options.workers = kBareMetalWorkers;
  static HttpServer* bare_server = new HttpServer(BareMetalListenerRoutes(), bare_options);
  const std::string bare = fmt::format("{}:{}", options.bare_metal_ip, port);
  if (Status s = bare_server->Listen(options.bare_metal_ip, port); !s.ok()) {
    log::ERRORF("[http][startHttp4BareMetal] http server listen {} failed, err: {}", bare,
                s.error());
    log::ERRORF("[http][StartHttp] listen address: {} for BareMetal failed, err: {}", a,
                s.error());
  }

  if (Status s = main_server->Listen("127.0.0.1", port); !s.ok()) {
    console::Fatal(fmt::format("[ERROR][http][StartHttp]  {}", s.error()));
  }
}

}  // namespace k3::http

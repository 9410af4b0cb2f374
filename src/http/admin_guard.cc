#include "http/admin_guard.h"

#include <utility>

#include "log/logger.h"

namespace k3::http {

bool IsAdminPath(std::string_view path) {
  return path == "/api/reload" || path == "/api/config" || path == "/api/status" || path == "/" ||
         path == "/debug/zk" ||
         path == "/debug/transfer" || path == "/debug/pprof" || path.starts_with("/debug/pprof/");
}

std::vector<Route> GuardAdminRoutes(std::vector<Route> routes, config::ConfigSource config) {
  for (Route& route : routes) {
    if (!IsAdminPath(route.path)) continue;
    route.handler = [inner = std::move(route.handler), config,
                     path = route.path](const Request& req) -> Response {
      if (!req.loopback_listener) {
        auto cfg = config ? config() : nullptr;
        // Without a configuration the safe answer is the default one.
        if (cfg == nullptr || cfg->http.admin_loopback_only) {
          log::WARNF("[http][admin] refused {} {} from {}: admin routes answer only on 127.0.0.1",
                     req.method, path, req.remote);
          return Response::Text(403, kAdminRefusedBody);
        }
      }
      return inner(req);
    };
  }
  return routes;
}

}  // namespace k3::http

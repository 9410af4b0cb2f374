/*
 * Wraps the handlers of selected routes with a check made on every request. Paths are matched
 * once, when the table is built; the listener and the live configuration are looked at per
 * request. A request that the check turns down never reaches the wrapped handler.
 */
#include "http/admin_guard.h"

#include <optional>
#include <utility>

#include "log/logger.h"

namespace k3::http {

// The trailing slash in the prefix keeps the match to whole path segments: /debug/pprof/heap
// matches, /debug/pprofx does not.
bool IsAdminPath(std::string_view path) {
  return path == "/api/reload" || path == "/api/config" || path == "/api/status" || path == "/" ||
         path == "/debug/zk" ||
         path == "/debug/transfer" || path == "/debug/pprof" || path.starts_with("/debug/pprof/");
}

std::vector<Route> GuardAdminRoutes(std::vector<Route> routes, config::ConfigSource config) {
  for (Route& route : routes) {
    if (!IsAdminPath(route.path)) continue;
    // The refusal, or nothing when the request may go on.
    auto refusal = [config, path = route.path](const Request& req) -> std::optional<Response> {
      if (req.loopback_listener) return std::nullopt;
      auto cfg = config ? config() : nullptr;
      // Without a configuration the safe answer is the default one.
      if (cfg != nullptr && !cfg->http.admin_loopback_only) return std::nullopt;
      log::WARNF("[http][admin] refused {} {} from {}: admin routes answer only on 127.0.0.1",
                 req.method, path, req.remote);
      return Response::Text(403, kAdminRefusedBody);
    };
    route.handler = [inner = std::move(route.handler), refusal](const Request& req) {
      if (auto refused = refusal(req)) return *refused;
      return inner(req);
    };
    // The server runs `deferred` in place of `handler` when it is set, so the check has to sit in
    // both.
    if (route.deferred) {
      route.deferred = [inner = std::move(route.deferred), refusal](const Request& req,
                                                                     Responder respond) {
        if (auto refused = refusal(req)) return respond(std::move(*refused));
        inner(req, std::move(respond));
      };
    }
  }
  return routes;
}

}  // namespace k3::http

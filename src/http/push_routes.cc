/*
 * Binds the two push endpoints to their handlers; the lambdas keep the forwarder and counters by
 * reference and the config source by copy.
 */
#include "http/push_routes.h"

#include <utility>

#include "http/push_update.h"
#include "http/push_upload.h"

namespace k3::http {

std::vector<Route> PushRoutes(PushForwarder& forwarder, PushCounters& counters,
                              config::ConfigSource config) {
  std::vector<Route> routes;
  // Two handlers for one path: the first returns its response, the second answers through the
  // responder, possibly after it has returned.
  routes.push_back({"POST", "/api/update",
                    [&forwarder, config](const Request& req) {
                      return Update(req, forwarder, config);
                    },
                    [&forwarder, config](const Request& req, Responder respond) {
                      UpdateDeferred(req, forwarder, config, std::move(respond));
                    }});
  routes.push_back({"POST", "/api/upload", [&forwarder, config, &counters](const Request& req) {
                      return Upload(req, forwarder, config, counters);
                    }});
  return routes;
}

}  // namespace k3::http

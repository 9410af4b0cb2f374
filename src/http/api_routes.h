#pragma once

// The read and control routes of the local HTTP API (everything except the push endpoints, the
// statistics route and the profiling routes, which live in their own files).

#include <string>
#include <vector>

#include "http/http_types.h"
#include "http/route_sources.h"

namespace k3::http {

// The twelve route descriptions answered on GET /api.
std::string RouteDescriptionsJson();

// GET /api, /api/config, /api/collect, /api/metrics, /api/version, /api/reload, /api/cache,
// /debug/transfer, /debug/zk. The cache route reads the histories of `sources`.
std::vector<Route> ApiRoutes(const RouteSources& sources);

}  // namespace k3::http

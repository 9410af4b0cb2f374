#pragma once

// The two push routes of the main API.

#include <vector>

#include "core/config.h"
#include "http/http_types.h"
#include "http/push_counters.h"
#include "http/push_forwarder.h"

namespace k3::http {

// POST /api/update and POST /api/upload over `forwarder`, counting refusals and failures in
// `counters`; both must outlive the routes.
std::vector<Route> PushRoutes(PushForwarder& forwarder, PushCounters& counters,
                              config::ConfigSource config);

}  // namespace k3::http

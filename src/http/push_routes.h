#pragma once

// The two push routes of the main API.

#include <vector>

#include "core/config.h"
#include "http/http_types.h"
#include "http/push_counters.h"
#include "http/push_forwarder.h"

namespace k3::http {

// POST /api/update and POST /api/upload over `forwarder`, which must outlive the routes.
std::vector<Route> PushRoutes(PushForwarder& forwarder,
                              config::ConfigSource config = config::Config,
                              PushCounters& counters = GlobalPushCounters());

}  // namespace k3::http

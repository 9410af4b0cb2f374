#pragma once

// GET /api/status (the status record, status/status_record.h) and GET / (the status page,
// status/status_page.h). Both answer only on the loopback listener (admin_guard.h).

#include <vector>

#include "http/http_types.h"
#include "status/status_sources.h"

namespace k3::http {

inline constexpr char kHtmlType[] = "text/html; charset=utf-8";

// The two routes over `sources`, which must outlive them.
std::vector<Route> StatusRoutes(const status::StatusSources& sources);

}  // namespace k3::http

#pragma once

// The status page answered on GET /: the health line, each service's state, the resend backlog,
// the last ten minutes of CPU and disk busy and the samples produced, delivered and stored per
// minute. Plain HTML with inline SVG, no script; it reloads itself every kRefreshSeconds. Every
// text taken from the record is escaped.

#include <string>
#include <vector>

#include "collect/collectors/busy_history.h"
#include "core/json.h"

namespace k3::status {

inline constexpr int kRefreshSeconds = 10;

// The page for `record` (status_record.h) and the busy points (oldest first).
std::string StatusPage(const json::Json& record, const std::vector<collect::BusyPoint>& busy);

}  // namespace k3::status

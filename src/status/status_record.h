#pragma once

// The record answered on GET /api/status: one JSON object about the running agent, built from
// the small state records of the objects that own the state (status_sources.h). Times are Unix
// seconds ("now" is the time of the record), spans are seconds ("..._s") or milliseconds
// ("..._ms"); a time that never happened is null. No secret (token) is part of it.
//
// Building it reads counters and copies short tables under their owners' locks, /proc/self/stat
// and the names in /proc/self/fd; it scans no directory of the resend store and no other process.

#include "core/json.h"
#include "status/status_sources.h"

namespace k3::status {

// The whole record, with "health" judged from the rest (health.h).
json::Json BuildStatus(const StatusSources& sources);

}  // namespace k3::status

#pragma once

// The readable summary `agent -status` prints: the status record (status_record.h) in aligned
// sections, with the health word coloured when `colour` (a terminal) is asked for.

#include <string>

#include "core/json.h"

namespace k3::status {

std::string StatusSummary(const json::Json& record, bool colour);

// The exit status for the record's health: 0 ok, 1 degraded or down.
int HealthExitStatus(const json::Json& record);

}  // namespace k3::status

#pragma once

// The process pass shared by the busiest-process list, the per-process CPU table and the
// updater lookup: a pass younger than 20 s is handed out again.

#include "host/process_scan.h"

namespace k3::collect {

host::ProcessScanner& GlobalProcessScanner();

}  // namespace k3::collect

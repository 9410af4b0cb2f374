#pragma once

// Reloading the configuration file the agent started with, and re-creating the leveled logger
// from its log settings. GET /api/reload and SIGHUP both come here.

#include <string_view>

#include "base/result.h"

namespace k3::housekeeping {

// Thread-safe: reloads are serialized, so at most one runs at a time; a caller that arrives
// while one runs waits for it and then reloads again (the file may have changed meanwhile).
//
// Loads the file again with the success line; on success the record is replaced whole, then
// "<where> reload config,set the loglevel to <level>" is logged at info level (still through the
// previous logger) and the logger is re-created. A file that cannot be loaded leaves the running
// configuration and logger as they are: a broken file pushed to many hosts must not end the
// monitoring of every one of them. The failure is logged at error level with `where` (a location
// tag such as "[http][router]") and returned as the text to show the operator. Log settings that
// fail keep the running logger writing where it did (the new record stays published).
Status ReloadConfiguration(std::string_view where);

}  // namespace k3::housekeeping

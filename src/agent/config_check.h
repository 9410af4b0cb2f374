#pragma once

// `agent -check`: loads a configuration file with the agent's own loader, shows the record the
// agent would run with (defaults filled in, secrets masked) and warns about settings that load
// but are probably not meant: unknown keys (the loader ignores them), relative directories, admin
// routes open to the network, an empty `zk`, periods below one second.

#include <cstdio>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/config.h"
#include "core/json.h"

namespace k3::agent {

// The record as /api/config would show it once the agent runs: every default that a reader
// applies at its point of use written in, and the transfer token shown as "****".
json::Json EffectiveConfigJson(const config::AgentConfig& config);

// The keys of `file` (the parsed configuration text) that the loader does not know, with their
// paths ("transfer.tokn", "collector.processes[1].Nme"), in file order. Keys match without regard
// to letter case, as when loading.
std::vector<std::string> UnknownKeys(const json::Json& file);

// One line per setting that loads but is probably a mistake; `file` is the parsed text, so that
// a period written as 0 is told apart from one left out. Unknown keys are not included.
std::vector<std::string> ConfigWarnings(const config::AgentConfig& config,
                                        const json::Json& file);

// What a check of one file found.
struct ConfigCheckReport {
  json::Json effective;               // EffectiveConfigJson
  std::vector<std::string> warnings;  // unknown keys first, then ConfigWarnings
};

// Loads `path` with the agent's loader (which publishes the record as the current one) and
// checks it, the TLS files of both services included. The error is the loader's full message.
Result<ConfigCheckReport> CheckConfigFile(const std::string& path);

// Runs the check of `path`: the effective record (indented JSON) on `out`, then each warning as
// "warning: ..." and a closing line on `err`; on failure only "error: ..." on `err`. Returns the
// exit status: 0 when the file loads (with or without warnings), 1 when it does not.
int RunConfigCheck(const std::string& path, FILE* out, FILE* err);

}  // namespace k3::agent

#pragma once

// `agent -once [-json] [-c file]`: collects once on this host and prints the samples. It loads
// the configuration, takes the rate baselines (about one second) and runs every collector group
// once; it sends nothing, opens no ZooKeeper session, starts no HTTP server and writes no file:
// the log lines of the collectors go to the report on standard error instead of a log file.

#include <cstdio>
#include <string>

namespace k3::agent {

// Returns the exit status: 0, or 1 when the configuration does not load or a collector failed
// (the samples of the others are printed all the same).
int RunOnceMode(const std::string& config_path, bool json_lines, FILE* out, FILE* err);

}  // namespace k3::agent

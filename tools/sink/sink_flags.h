#pragma once

// Command line of the sink program.

#include <string>
#include <vector>

#include "base/result.h"
#include "sink/sink_service.h"

namespace k3::sink {

// Thread-compatible: callers must synchronize.
struct SinkFlags {
  SinkServiceOptions service;
  int control_port = 0;
  std::string zk;                      // ZooKeeper connection string; empty: no registration
  std::vector<std::string> registers;  // service node paths to register under
  bool help = false;
};

// Parses the arguments after the program name. Flags take "--name value" or "--name=value"
// (one leading dash also works); --fail takes no value (or =true/=false).
Result<SinkFlags> ParseSinkFlags(const std::vector<std::string>& args);

// The usage text printed for -h and after a command-line error.
std::string SinkUsage();

// A dotted quad whose first byte is 127.
bool IsLoopbackIp(const std::string& ip);

}  // namespace k3::sink

#pragma once

// The lists the sink serves to HeartBeater lookups: kernel-log keyword rules, and the
// monitored items, processes and ports.
//
// File form, a JSON object (keys matched without regard to letter case, all optional):
//   {"KlogConfs": [{"Id": 1, "Name": "oom", "Content": "Out of memory", "ShortName": "oom"}],
//    "MonitorProcesses": [{"ProcessName": "sshd", "ProcessType": 1}],
//    "MonitorPorts": [22, 80],
//    "MonitorItems": [{"Id": 7, "ScriptName": "check.sh", ...}]}

#include <string>
#include <string_view>

#include "base/result.h"
#include "kestrel3.pb.h"

namespace k3::sink {

// Thread-compatible: callers must synchronize.
struct SinkLists {
  kestrel3::KernelLogConfResponse klog;    // KlogConfs only
  kestrel3::MonitorItemsResponse monitor;  // MonitorItems, MonitorProcesses, MonitorPorts only
};

// Parses the file form above; unknown top-level keys are errors.
Result<SinkLists> ParseSinkLists(std::string_view text);
// Reads and parses a lists file.
Result<SinkLists> LoadSinkLists(const std::string& path);

}  // namespace k3::sink

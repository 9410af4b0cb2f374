#include "collect/collectors/process_status.h"

#include <unordered_map>

#include "log/logger.h"

namespace k3::collect {

const std::map<std::string, std::string>& ProcessStatusMetricMap() {
  static const auto* m = new std::map<std::string, std::string>{
      {"R", "sys.host.process.count.status.r"},
      {"D", "sys.host.process.count.status.d"},
      {"S", "sys.host.process.count.status.s"},
      {"Z", "sys.host.process.count.status.z"},
  };
  return *m;
}

CollectResult ProcessStatus(const host::ProcInfo& procs) {
  Result<std::vector<int32_t>> pids = procs.Pids();
  if (!pids.ok()) {
    log::ERRORF("[ProcessStatus] get all process info failed, err: {}", pids.error());
    return std::nullopt;
  }
  std::unordered_map<std::string, int64_t> counts;
  int64_t ended = 0;  // processes that ended after the listing
  for (int32_t pid : *pids) {
    // A parent that cannot be read (the process may be gone) does not make a kernel thread;
    // the state read below then decides.
    Result<int32_t> ppid = procs.Ppid(pid);
    if (ppid.ok() && *ppid == 2) {
      log::DEBUGF("[processStatus] kernel process {{\"pid\":{}}}", pid);
      continue;
    }
    Result<std::string> state = procs.State(pid);
    if (!state.ok()) {
      // Gone since the listing: on a busy host that is the normal case, not a failure.
      if (state.kind() == ErrorKind::kNotFound) {
        ++ended;
      } else {
        log::ERRORF("[processStatus] get process status failed, err: {}", state.error());
      }
      continue;
    }
    if (state->empty()) continue;
    ++counts[*state];
  }
  if (ended > 0) log::DEBUGF("[processStatus] {} processes ended during the pass", ended);
  Samples out;
  for (const auto& [letter, metric] : ProcessStatusMetricMap()) {
    auto it = counts.find(letter);
    out.push_back(
        NewMetricValue(metric, it == counts.end() ? 0 : static_cast<double>(it->second), "gauge"));
  }
  return out;
}

}  // namespace k3::collect

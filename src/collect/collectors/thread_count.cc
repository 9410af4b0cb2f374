#include "collect/collectors/thread_count.h"

#include <fmt/format.h>

#include <string>
#include <unordered_set>

#include "log/logger.h"

namespace k3::collect {
namespace {

bool StartsWithDigit(const std::string& name) {
  return !name.empty() && name[0] >= '0' && name[0] <= '9';
}

// Whether a listing failed because the process is gone (it exited after /proc was listed).
bool ProcessGone(const std::string& error) {
  return error.find("no such file or directory") != std::string::npos ||
         error.find("no such process") != std::string::npos;
}

}  // namespace

Result<Process> ProcessPercentThread(const HostFs& fs) {
  Result<std::string> pid_max_text = fs.ReadFile("/proc/sys/kernel/pid_max");
  if (!pid_max_text.ok()) return Error{pid_max_text.error()};
  Result<double> pid_max = ParseDouble(TrimSpace(*pid_max_text));
  if (!pid_max.ok()) return Error{pid_max.error()};

  Result<std::vector<std::string>> procs = fs.ListDir("/proc");
  if (!procs.ok()) {
    log::ERRORF("[sys][ProcessPercentThread] read file /proc/ error");
    return Error{procs.error()};
  }
  std::unordered_set<std::string> threads;
  for (const std::string& proc : *procs) {
    if (proc.empty()) {
      log::ERRORF("[sys][ProcessPercentThread] Read Process List error in /proc/");
      return Error{"empty entry name in /proc/"};
    }
    if (!StartsWithDigit(proc)) continue;
    const std::string task_path = "/proc/" + proc + "/task";
    Result<std::vector<std::string>> tasks = fs.ListDir(task_path);
    // Its threads are gone with it: nothing to count, and no reason to fail the reading.
    if (!tasks.ok() && ProcessGone(tasks.error())) continue;
    if (!tasks.ok()) {
      log::ERRORF("[sys][ProcessPercentThread] read file {} error", task_path);
      return Error{tasks.error()};
    }
    for (const std::string& tid : *tasks) {
      if (tid.empty()) {
        log::ERRORF("[sys][ProcessPercentThread] fileList error in {}", task_path);
        return Error{fmt::format("empty entry name in {}", task_path)};
      }
      if (StartsWithDigit(tid)) threads.insert(tid);
    }
  }
  Process p;
  p.Count = static_cast<double>(threads.size());
  p.UsedPercent = p.Count * 100 / *pid_max;
  return p;
}

CollectResult ProcessPercent(const HostFs& fs) {
  Result<Process> p = ProcessPercentThread(fs);
  if (!p.ok()) {
    log::ERRORF("[funcs][ProcessPercent] get process percent failed:{}", p.error());
    return std::nullopt;
  }
  Samples out;
  out.push_back(NewMetricValue("sys.host.process.count.percent", p->UsedPercent, "gauge"));
  out.push_back(NewMetricValue("sys.host.process.count", p->Count, "gauge"));
  return out;
}

}  // namespace k3::collect

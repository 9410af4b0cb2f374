#include "collect/collectors/thread_count.h"

#include <fmt/format.h>

#include <string>
#include <unordered_set>

#include "log/logger.h"

namespace k3::collect {
namespace {

// /proc also holds entries such as "self" and "meminfo"; a leading digit is what marks a process
// or thread directory here.
bool StartsWithDigit(const std::string& name) {
  return !name.empty() && name[0] >= '0' && name[0] <= '9';
}

// Counts the thread entries of every /proc/<pid>/task.
Result<double> WalkThreads(const host::HostFs& fs) {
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
    if (!tasks.ok() && tasks.kind() == ErrorKind::kNotFound) continue;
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
  return static_cast<double>(threads.size());
}

}  // namespace

Result<uint64_t> ParseLoadAvgThreadCount(std::string_view text) {
  std::vector<std::string_view> fields = host::SplitFields(text);
  if (fields.size() < 4) return Error{"/proc/loadavg has fewer than four fields"};
  std::string_view entities = fields[3];
  // For "2/140" the slash is at index 1, so the text from index 2 on, "140", is parsed.
  size_t slash = entities.find('/');
  if (slash == std::string_view::npos) {
    return Error{fmt::format("no thread total in \"{}\"", entities)};
  }
  return host::ParseUint64(entities.substr(slash + 1));
}

Result<Process> ProcessPercentThread(const host::HostFs& fs) {
  Result<std::string> pid_max_text = fs.ReadFile("/proc/sys/kernel/pid_max");
  if (!pid_max_text.ok()) return Error{pid_max_text.error()};
  // The kernel ends the file with a newline, which is trimmed before parsing.
  Result<double> pid_max = host::ParseDouble(host::TrimSpace(*pid_max_text));
  if (!pid_max.ok()) return Error{pid_max.error()};

  // The initial error is only a placeholder; both branches below replace it or return.
  Result<double> count = Error{""};
  if (Result<std::string> loadavg = fs.ReadFile("/proc/loadavg"); loadavg.ok()) {
    Result<uint64_t> total = ParseLoadAvgThreadCount(*loadavg);
    // A file that was read but does not parse fails the reading; the walk is no fallback for that
    // case.
    if (!total.ok()) return Error{fmt::format("/proc/loadavg: {}", total.error())};
    count = static_cast<double>(*total);
  } else {
    count = WalkThreads(fs);
    if (!count.ok()) return Error{count.error()};
  }
  Process p;
  p.Count = *count;
  // With 140 threads and a limit of 32768 this is 14000 / 32768, about 0.43 percent.
  p.UsedPercent = p.Count * 100 / *pid_max;
  return p;
}

CollectResult ProcessPercent(const host::HostFs& fs) {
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

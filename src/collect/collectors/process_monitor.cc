#include "collect/collectors/process_monitor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <limits>

#include "collect/collectors/process_status.h"
#include "collect/collectors/self_metrics.h"
#include "core/rpc_json.h"
#include "host/command_runner.h"
#include "log/logger.h"

namespace k3::collect {
namespace {

using namespace std::chrono_literals;

constexpr auto kDataTtl = 8h;  // a name's history outlives a quiet night
constexpr auto kDataPurge = 24h;
constexpr auto kThreadsTtl = 1h;  // an ID counts as known for an hour after it was last seen
constexpr auto kThreadsPurge = 2h;
constexpr int64_t kNewThreadThreshold = 5;  // more new IDs than this put a name to sleep
constexpr int64_t kSleepTagSeconds = 180;   // pid=-1 is kept this long after entering sleep

// A list in its plain text form: elements in square brackets, separated by blanks.
std::string ListText(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

std::string ProcessListText(const MonitorProcessList& list) {
  std::vector<std::string> items;
  items.reserve(list.size());
  for (const auto& p : list) items.push_back("{" + rpcjson::ShortText(p) + "}");
  return ListText(items);
}

// Splits on every single blank (two blanks in a row give an empty part).
std::vector<std::string> SplitOnBlank(std::string_view s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t blank = s.find(' ', start);
    // For the last part blank is npos, and substr cuts the oversized count at the end of the text.
    // An empty input gives one empty part.
    parts.emplace_back(s.substr(start, blank - start));
    if (blank == std::string_view::npos) return parts;
    start = blank + 1;
  }
}

}  // namespace

// Other types give an empty text, and matchProcName matches no process for them.
std::string_view ProcessTypeText(int32_t type) {
  switch (type) {
    case kProcessTypeCmd:
      return "cmd";
    case kProcessTypeArg:
      return "arg";
    default:
      return "";
  }
}

// Trailing slashes are dropped first: "/usr/sbin/nginx" gives "nginx", "/opt/app/" gives "app",
// and a path of slashes alone gives "/".
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The name may occur anywhere in the line, so for ps output a hit in the user column counts as
// well. An empty name selects every line.
std::vector<std::string> getProcessBytes(std::string_view text, std::string_view name) {
  // The text is already in memory, so reading a line cannot fail here.
  std::vector<std::string> lines;
  for (std::string_view line : host::SplitLines(text)) {
    if (line.find(name) != std::string_view::npos) lines.emplace_back(line);
  }
  return lines;
}

ProcHistoryWithName::ProcHistoryWithName(Clock& clock)
    : ThreadsMap(clock, kThreadsTtl, kThreadsPurge), clock_(clock) {}

// Records one matched process and leaves in Tag the tag for its samples, so it has to run before
// they are built. Depending on status it counts either new IDs (awake) or already known ones
// (asleep, through `stable`), never both.
void ProcHistoryWithName::setProcRecord(int64_t& stable, int32_t pid) {
  const std::string_view type = ProcessTypeText(Type);
  if (status) Tag = fmt::format("process={},pid={},type={}", Name, pid, type);
  // The creating collection sees every ID for the first time; counting them would put a name
  // with many workers to sleep at once.
  if (!newCreate) {
    // This must be asked before the Set below, which would make every ID look known.
    const bool seen = ThreadsMap.Contains(pid);
    if (status && !seen) ++newThreadNum;
    if (!status && seen) ++stable;
  }
  ThreadsMap.Set(pid, true);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  // This overrides the tag set above even when the name is awake again. With sleepTime 1000, a
  // pass at 1179 still reports pid=-1 and one at 1180 no longer does so on this account.
  if (now - sleepTime < kSleepTagSeconds) {
    Tag = fmt::format("process={},pid={},type={}", Name, -1, type);
  }
}

ProcessMonitor::ProcessMonitor(ProcessMonitorShared shared, ProcessMonitorDeps deps)
    : procs_(std::move(deps.fs)),
      clock_(deps.clock),
      processes_(std::move(shared.processes)),
      cpu_table_(shared.cpu_table),
      gauges_(shared.gauges),
      self_pid_(deps.self_pid != 0 ? deps.self_pid : static_cast<int32_t>(::getpid())),
      run_command_(std::move(deps.run_command)),
      updater_pid_(deps.updater_pid ? std::move(deps.updater_pid)
                                    : PidLookup([&scanner = shared.scanner, config = deps.config] {
                                        // The lookup runs on each call instead of once at
                                        // construction, so an updater that restarts under another
                                        // ID can be followed.
                                        return GetUpdaterPid(scanner, config);
                                      })),
      pid_series_({&gauges_.process_alive, &gauges_.process_open_file, &gauges_.process_etime,
                   &gauges_.process_cpu_usage, &gauges_.process_memory_usage,
                   &gauges_.process_rss}),
      scanner_(shared.scanner),
      config_(deps.config),
      ProcessDataMap(clock_, kDataTtl, kDataPurge) {}

CommandOutput ProcessMonitor::runner() { return run_command_; }

// Without a configuration the native way is taken.
bool ProcessMonitor::native() const {
  std::shared_ptr<config::AgentConfig> cfg = config_();
  return cfg == nullptr || !config::GatherByCommand(cfg->collector);
}

PidLookup ProcessMonitor::updaterPid() { return updater_pid_; }

int64_t ProcessMonitor::nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

ProcessMonitor::CmdlineRead ProcessMonitor::readCmdlines(const std::vector<int32_t>& pids) {
  CmdlineRead read;
  read.cmdlines.reserve(pids.size());
  for (int32_t pid : pids) {
    Result<std::vector<std::string>> cmdline = procs_.Cmdline(pid);
    if (!cmdline.ok()) {
      if (cmdline.kind() == ErrorKind::kNotFound) {
        // Ended since /proc was listed: on a busy host that is every pass's news.
        log::DEBUGF("[funcs][getInfoByProcName] process {} ended: {}", pid, cmdline.error());
        ++read.ended;
      } else {
        log::ERRORF("[funcs][getInfoByProcName] failed: {}", cmdline.error());
        read.complete = false;
      }
      continue;
    }
    std::vector<std::string>& args = *cmdline;
    if (args.empty()) continue;  // kernel thread
    // Processes that rewrite their command line into one string ("nginx: worker process").
    if (args.size() == 1) {
      std::vector<std::string> parts = SplitOnBlank(args[0]);
      if (parts.size() > 1) args = std::move(parts);
    }
    read.cmdlines.push_back({pid, std::move(args)});
  }
  return read;
}

// The command type needs the base name of the first argument to equal the watched name:
// "/usr/bin/java" matches "java" but not "jav". The argument type accepts the name as a substring
// of the remaining arguments joined by blanks, so it can span several of them.
std::vector<int32_t> ProcessMonitor::matchProcName(const kestrel3::MonitorProcess& entry,
                                                   const std::vector<PidArgs>& cmdlines) {
  std::vector<int32_t> matches;
  for (const auto& [pid, args] : cmdlines) {
    // Taking begin() + 1 relies on readCmdlines having left out processes with no arguments.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    log::DEBUGF("getInfoByProcName pid:{}, cmdline:{}, cmd:{}, arg:{}", pid, ListText(args),
                args[0], ListText(rest));
    if (entry.processtype() == kProcessTypeCmd) {
      const std::string target = BaseName(args[0]);
      log::DEBUG("getInfoByProcName cmd target", target);
      if (target == entry.processname()) matches.push_back(pid);
    } else if (entry.processtype() == kProcessTypeArg && args.size() > 1) {
      const std::string target = fmt::format("{}", fmt::join(rest, " "));
      log::DEBUG("getInfoByProcName arg target", target);
      if (target.find(entry.processname()) != std::string::npos) matches.push_back(pid);
    }
  }
  return matches;
}

std::vector<int32_t> ProcessMonitor::getInfoByProcName(const kestrel3::MonitorProcess& entry,
                                                       const std::vector<int32_t>& pids) {
  return matchProcName(entry, readCmdlines(pids).cmdlines);
}

// Fetches the history of a name or makes a fresh one, and decides here whether the name goes to
// sleep. A fresh record is not stored yet; ProcessMetricsSafe does that once the name has matched
// a process.
std::shared_ptr<ProcHistoryWithName> ProcessMonitor::getProcRecordByName(
    const kestrel3::MonitorProcess& entry) {
  const std::string_view type = ProcessTypeText(entry.processtype());
  if (std::optional<std::shared_ptr<ProcHistoryWithName>> stored =
          ProcessDataMap.Get(entry.processname())) {
    ProcHistoryWithName& r = **stored;
    // A stored record has been through a pass that registered its IDs, so from now on unknown IDs
    // really are new.
    r.newCreate = false;
    // newThreadNum is reset only by a recovery, so every lookup while asleep renews sleepTime.
    if (r.newThreadNum > kNewThreadThreshold) {
      r.Tag = fmt::format("pid={},process={},type={}", -1, entry.processname(), type);
      r.status = false;
      r.sleepTime = nowSeconds();
      log::INFOF(
          "[funcs][getProcRecordByName] thread num more than threshold: {}, process tag be set "
          "as -1, name: {}",
          kNewThreadThreshold, entry.processname());
    }
    return *stored;
  }
  auto r = std::make_shared<ProcHistoryWithName>(clock_);
  r->Name = entry.processname();
  r->Type = entry.processtype();
  r->Tag = fmt::format("process={},type={}", entry.processname(), type);
  return r;
}

namespace {

// The readings of one matched process; a reading that failed holds its error.
struct ProcessReadings {
  Result<int64_t> fds = Error{""};
  Result<int64_t> created_ms = Error{""};
  Result<double> memory = Error{""};
  Result<uint64_t> rss = Error{""};

  // The first reading that found the process gone, if any.
  const Error* ended() const {
    for (const Error* e :
         {fds.ok() ? nullptr : &fds.failure(), created_ms.ok() ? nullptr : &created_ms.failure(),
          memory.ok() ? nullptr : &memory.failure(), rss.ok() ? nullptr : &rss.failure()}) {
      if (e != nullptr && e->kind == ErrorKind::kNotFound) return e;
    }
    return nullptr;
  }
};

}  // namespace

CollectResult ProcessMonitor::ProcessMetricsSafe() {
  std::lock_guard lock(metrics_mu_);
  log::INFOF("[ProcessMetricsSafe] start");
  Samples out;
  Result<std::vector<int32_t>> pids = procs_.Pids();
  if (!pids.ok()) {
    log::ERRORF("[ProcessMetricsSafe] get all process info failed, err: {}", pids.error());
    return out;
  }
  const std::shared_ptr<const MonitorProcessList> list = processes_();
  log::INFO("MonitorProcesses", ProcessListText(*list));
  // Every command line is read once per pass, however many names are watched.
  const CmdlineRead read = list->empty() ? CmdlineRead{} : readCmdlines(*pids);
  int64_t ended = read.ended;

  for (const kestrel3::MonitorProcess& entry : *list) {
    log::INFO("monitorProcess", rpcjson::ShortText(entry));
    std::shared_ptr<ProcHistoryWithName> record = getProcRecordByName(entry);
    const std::vector<int32_t> matches = matchProcName(entry, read.cmdlines);
    const std::string& name = entry.processname();
    if (matches.empty()) {
      out.push_back(NewMetricValue("sys.host.process.alive", 0, "gauge", record->Tag));
      gauges_.process_alive.Set({{"process", name}, {"pid", ""}}, 0);
      pid_series_.Keep({{"process", name}, {"pid", ""}});
      log::INFOF("[funcs][ProcessMetricsSafe] get process bytes empty: {}", name);
      continue;
    }

    out.push_back(NewMetricValue("sys.host.process.alive", 1, "gauge", record->Tag));
    int64_t stable = 0;
    int64_t total = 0;
    for (int32_t pid : matches) {
      ProcessReadings r{.fds = procs_.NumFds(pid),
                        .created_ms = procs_.CreateTimeMs(pid),
                        .memory = procs_.MemoryPercent(pid),
                        .rss = procs_.Rss(pid)};
      // A process that ended while it was being read is gone, not a failed reading: it is
      // left out whole rather than reported with holes.
      if (const Error* gone = r.ended()) {
        log::DEBUGF("[funcs][ProcessMetricsSafe] process {} ended: {}", pid, gone->message);
        ++ended;
        continue;
      }
      record->setProcRecord(stable, pid);
      const std::string pid_text = std::to_string(pid);
      const prometheus::Labels labels{{"process", name}, {"pid", pid_text}};
      const std::string& tag = record->Tag;
      auto emit = [&](std::string_view metric, double value, GaugeFamily* gauge) {
        out.push_back(NewMetricValue(metric, value, "gauge", tag));
        if (gauge) gauge->Set(labels, value);
      };
      auto failed = [](std::string_view metric, const std::string& err) {
        log::ERRORF("[funcs][ProcessMetricsSafe] collect {} failed, err: {}", metric, err);
      };

      if (r.fds.ok()) {
        emit("sys.host.process.open.file", static_cast<double>(*r.fds), &gauges_.process_open_file);
      } else {
        failed("sys.host.process.open.file", r.fds.error());
      }
      if (r.created_ms.ok()) {
        emit("sys.host.process.etime", static_cast<double>(nowSeconds() - *r.created_ms / 1000),
             &gauges_.process_etime);
      } else {
        failed("sys.host.process.etime", r.created_ms.error());
      }
      if (Result<double> cpu = cpu_table_.Get(pid); cpu.ok()) {
        emit("sys.host.process.cpu.usage", *cpu, &gauges_.process_cpu_usage);
      } else {
        failed("sys.host.process.cpu.usage", cpu.error());
      }
      if (r.memory.ok()) {
        emit("sys.host.process.memory.usage", *r.memory, &gauges_.process_memory_usage);
      } else {
        failed("sys.host.process.memory.usage", r.memory.error());
      }
      if (r.rss.ok()) {
        emit("sys.host.process.rss", static_cast<double>(*r.rss), &gauges_.process_rss);
      } else {
        failed("sys.host.process.rss", r.rss.error());
      }
      emit("sys.host.process.alive", 1, nullptr);
      gauges_.process_alive.Set(labels, 1);
      pid_series_.Keep(labels);
      ++total;
    }
    // Only a sleeping name counts stable IDs, so this is a recovery: every matched ID had been
    // seen within the last hour. (A pass whose matches all ended while read proves nothing.)
    if (total > 0 && stable == total) {
      record->status = true;
      record->newThreadNum = 0;
      log::INFOF(
          "[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: {}, stable proc "
          "num {}, sleep {}",
          name, stable, record->sleepTime);
    }
    ProcessDataMap.Set(name, record);
  }
  if (ended > 0) {
    ended_processes_.fetch_add(ended, std::memory_order_relaxed);
    log::DEBUGF("[funcs][ProcessMetricsSafe] {} processes ended during the pass", ended);
  }
  // Series of processes that ended, or of names no longer watched, go; a pass that could not
  // read some command line may have missed a live process, so it keeps them.
  if (read.complete) pid_series_.EndPass();
  log::INFOF("[ProcessMetricsSafe] end");
  return out;
}

CollectResult ProcessMonitor::ProcessStatus() { return k3::collect::ProcessStatus(procs_); }

double ProcessMonitor::GetPIDCPUPercent(int32_t pid) {
  // A process that ended before or during its second is no error on a host where processes
  // come and go; only other failures are.
  if (Status st = procs_.Exists(pid); !st.ok()) {
    if (st.kind() == ErrorKind::kNotFound) {
      log::DEBUGF("[funcs][GetPIDCPUPercent] process {} ended: {}", pid, st.error());
    } else {
      log::ERRORF("[funcs][GetPIDCPUPercent] Get process error: {} ", st.error());
    }
    return 0;
  }
  Result<double> cpu = procs_.CpuPercent(pid, 1s, clock_);
  if (!cpu.ok()) {
    if (cpu.kind() == ErrorKind::kNotFound) {
      log::DEBUGF("[funcs][GetPIDCPUPercent] process {} ended: {}", pid, cpu.error());
    } else {
      log::ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: {} ", cpu.error());
    }
    return 0;
  }
  return *cpu;
}

// Refreshes the CPU use of the agent itself and then of the updater. The agent's value is stored
// first, so it is kept when the updater cannot be found.
void ProcessMonitor::UpdateProcessStat() {
  double self = GetPIDCPUPercent(self_pid_);
  if (self < 0) self = 0;
  cpu_table_.Add(self_pid_, self);

  Result<std::string> updater = updaterPid()();
  if (!updater.ok()) return;
  Result<int64_t> pid = host::ParseInt64(host::TrimSpace(*updater));
  if (!pid.ok()) {
    log::ERRORF("[funcs][UpdateProcessStat] updater pid {} is not a number: {}", *updater,
                pid.error());
    return;
  }
  const auto id = static_cast<int32_t>(*pid);
  cpu_table_.Add(id, GetPIDCPUPercent(id));
}

void ProcessMonitor::UpdateCommonProcessStat() {
  if (native()) {
    commonProcessStatFromScan();
  } else {
    commonProcessStatFromPs();
  }
  // Runs after either way, even when that way stored nothing, so entries of ended processes do not
  // pile up in the table.
  cpu_table_.Retain([this](int32_t pid) { return procs_.Exists(pid).ok(); });
}

// Takes percentages the shared scan has already worked out, so no process has to be measured
// separately here.
void ProcessMonitor::commonProcessStatFromScan() {
  const std::shared_ptr<const MonitorProcessList> list = processes_();
  if (list->empty()) return;
  Result<std::shared_ptr<const host::ProcessSnapshot>> snap = scanner_.Latest();
  if (!snap.ok()) {
    log::ERRORF("[funcs][UpdateCommonProcessStat] scan /proc failed, error:{}", snap.error());
    return;
  }
  for (const kestrel3::MonitorProcess& entry : *list) {
    for (const host::ProcessEntry& p : (*snap)->procs) {
      // The COMMAND column of "ps aux": the arguments, or the bracketed name without any.
      const std::string shown = p.command.empty() ? "[" + p.comm + "]" : p.command;
      // This is wider than matchProcName: the configured type is ignored and the name may stand
      // anywhere in the shown command. The table may therefore hold processes that no watched name
      // reports.
      if (shown.find(entry.processname()) == std::string::npos) continue;
      // A process without a known percentage is left out instead of being stored as 0.
      if (p.cpu_percent) cpu_table_.Add(p.pid, *p.cpu_percent);
    }
  }
}

// Uses the ps listing only to find process IDs. The CPU column is not read; each match is measured
// by GetPIDCPUPercent, one after another, and a process matching two names is measured twice.
void ProcessMonitor::commonProcessStatFromPs() {
  Result<std::string> ps = runner()("ps aux");
  if (!ps.ok()) return;
  const std::shared_ptr<const MonitorProcessList> list = processes_();
  for (const kestrel3::MonitorProcess& entry : *list) {
    for (const std::string& line : getProcessBytes(*ps, entry.processname())) {
      std::vector<std::string_view> fields = host::SplitFields(line);
      if (fields.size() < 4) continue;
      Result<int64_t> pid = host::ParseInt64(fields[1]);
      // The parser accepts 64-bit numbers, so 3000000000 would pass it and then change its value
      // in the cast to int32_t below. It is turned into an error here and skipped like text that
      // is no number, such as the "PID" of the header line.
      if (pid.ok() && (*pid < std::numeric_limits<int32_t>::min() ||
                       *pid > std::numeric_limits<int32_t>::max()))
        pid = Error{"value out of range"};
      if (!pid.ok()) {
        log::ERRORF("[funcs][ProcessMetrics] convert pid {} to integer failed:{}", fields[1],
                    pid.error());
        continue;
      }
      const auto id = static_cast<int32_t>(*pid);
      cpu_table_.Add(id, GetPIDCPUPercent(id));
    }
  }
}

}  // namespace k3::collect

#include "collect/collectors/command_collectors.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

#include "collect/host_gauges.h"
#include "host/host_fs.h"
#include "log/logger.h"

namespace k3::collect {
namespace {

using std::chrono::seconds;

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The second field of a state line, 0 when it is missing or not a count.
uint64_t CountField(std::string_view line) {
  std::vector<std::string_view> fields = SplitFields(line);
  if (fields.size() < 2) return 0;
  Result<uint64_t> n = ParseUint64(fields[1]);
  return n.ok() ? *n : 0;
}

// Parses one process line of a top listing into an entry (the name not yet corrected); logs
// the first number that does not parse.
Result<TopUsage> ParseTopLine(const std::vector<std::string>& f, std::string_view listing) {
  TopUsage u;
  Result<double> file = ParseDouble(TrimSpace(listing));
  if (!file.ok()) {
    log::ERRORF("[sys][top] parse open file count failed:{}", file.error());
    return Error{file.error()};
  }
  Result<uint64_t> pid = ParseUint64(f[0]);
  if (pid.ok() && *pid > std::numeric_limits<uint32_t>::max()) {
    pid = Error{fmt::format("process number {} out of range", f[0])};
  }
  if (!pid.ok()) {
    log::ERRORF("[sys][top] parse pid failed:{}", pid.error());
    return Error{pid.error()};
  }
  Result<double> cpu = ParseDouble(f[8]);
  if (!cpu.ok()) {
    log::ERRORF("[sys][top] parse cpu usage failed:{}", cpu.error());
    return Error{cpu.error()};
  }
  Result<double> mem = ParseDouble(f[9]);
  if (!mem.ok()) {
    log::ERRORF("[sys][top] parse memory usage failed:{}", mem.error());
    return Error{mem.error()};
  }
  u.Pid = static_cast<uint32_t>(*pid);
  u.User = f[1];
  u.Cpu = *cpu;
  u.Mem = *mem;
  u.File = *file;
  return u;
}

}  // namespace

// ---- TCP connection states ----

SocketStatCounts ParseSocketStatSummary(std::string_view text) {
  SocketStatCounts c;
  for (std::string_view line : SplitLines(text)) {
    if (line.starts_with("ESTAB")) {
      c.established = CountField(line);
    } else if (line.starts_with("TIME-WAIT")) {
      c.time_wait = CountField(line);
    } else if (line.starts_with("CLOSE-WAIT")) {
      c.close_wait = CountField(line);
    }
  }
  return c;
}

Result<SocketStatCounts> SocketStatSummary(const ShellRunner& run) {
  CmdResult r = run(kSocketStatCmd, seconds(3));
  // What a killed pipeline printed is a part of the table at best: no counts from it.
  if (r.timed_out) {
    log::ERRORF("[sys][SocketStatSummary] exec cmd:{} timeout, killed", kSocketStatCmd);
    return Error{"timed out"};
  }
  if (!r.error.ok()) {
    log::ERRORF("[sys][SocketStatSummary] exec cmd:{} failed, error:{}", kSocketStatCmd,
                r.error.error());
    return Error{r.error.error()};
  }
  return ParseSocketStatSummary(r.out);
}

CollectResult SocketStatSummaryMetrics(const ShellRunner& run) {
  return SocketStatSamples(SocketStatSummary(run));
}

CollectResult SocketStatSamples(const Result<SocketStatCounts>& c) {
  if (!c.ok()) {
    log::ERRORF("[funcs][SocketStatSummaryMetrics] get ss info failed:{}", c.error());
    return std::nullopt;
  }
  GaugeFamily& gauge = HostGauges().tcp_connection_count;
  gauge.Set({{"status", "ESTAB"}}, static_cast<double>(c->established));
  gauge.Set({{"status", "TIME-WAIT"}}, static_cast<double>(c->time_wait));
  gauge.Set({{"status", "CLOSE-WAIT"}}, static_cast<double>(c->close_wait));
  Samples out;
  out.push_back(
      NewMetricValue("sys.host.tcp.establish.count", static_cast<double>(c->established), "gauge"));
  out.push_back(
      NewMetricValue("sys.host.tcp.timewait.count", static_cast<double>(c->time_wait), "gauge"));
  out.push_back(
      NewMetricValue("sys.host.tcp.closewait.count", static_cast<double>(c->close_wait), "gauge"));
  return out;
}

// ---- Top processes ----

std::vector<std::vector<std::string>> TopProcessLines(std::string_view listing) {
  std::vector<std::vector<std::string>> out;
  bool in_table = false;
  for (std::string_view line : SplitLines(listing)) {
    if (!in_table) {
      in_table = line.find("PID USER") != std::string_view::npos;
      continue;
    }
    std::vector<std::string_view> fields = SplitFields(line);
    if (fields.size() < 12 || fields[11] == "top") continue;
    out.emplace_back(fields.begin(), fields.end());
  }
  return out;
}

std::string postProcessName(uint32_t pid, const std::string& name, const ShellRunner& run) {
  if (!name.ends_with('+')) return name;
  const std::string cmd = fmt::format("grep 'Name:' /proc/{}/status |awk '{{print $2}}'", pid);
  CmdResult r = run(cmd, seconds(5));
  if (r.timed_out) {
    log::ERRORF("[sys][postProcessName] exec cmd:{} timeout, killed", cmd);
    return name;
  }
  if (!r.error.ok()) {
    log::ERRORF("[sys][postProcessName] exec cmd:{} failed, error:{}", cmd, r.error.error());
    return name;
  }
  std::string full = std::move(r.out);
  std::erase(full, '\n');
  return full.empty() ? name : full;
}

Result<std::vector<TopUsage>> Top(const ShellRunner& run) {
  CmdResult r = run(kTopCmd, seconds(5));
  if (r.timed_out) {
    log::ERRORF("[sys][Top] exec cmd:{} timeout, killed", kTopCmd);
    return Error{"timed out"};
  }
  if (!r.error.ok()) {
    log::ERRORF("[sys][Top] exec cmd:{} failed, error:{}", kTopCmd, r.error.error());
    return Error{r.error.error()};
  }
  std::vector<TopUsage> entries;
  int examined = 0;
  for (const std::vector<std::string>& f : TopProcessLines(r.out)) {
    if (examined >= 5) break;
    ++examined;
    // The number goes into command lines below: anything but digits is refused outright.
    if (!AllDigits(f[0])) {
      log::ERRORF("[sys][Top] process number {} is not a number, line skipped", f[0]);
      continue;
    }
    const std::string cmd = fmt::format("ls -f /proc/{}/fd/|wc -l", f[0]);
    CmdResult ls = run(cmd, seconds(5));
    if (ls.timed_out) {
      log::ERRORF("[sys][Top] exec cmd:{} timeout, killed", cmd);
      continue;
    }
    if (!ls.error.ok()) {
      log::ERRORF("[sys][Top] exec cmd:{} failed, error:{}", cmd, ls.error.error());
      continue;
    }
    // `ls -f` always lists "." and "..", but the pipeline's status is that of wc: a count of
    // 0 is how a process that ended since top ran (or one we may not look at) shows up.
    if (TrimSpace(ls.out) == "0") {
      log::ERRORF("[sys][Top] exec cmd:{} failed, error:{}", cmd, "nothing listed");
      continue;
    }
    Result<TopUsage> u = ParseTopLine(f, ls.out);
    if (!u.ok()) continue;
    u->Process = postProcessName(u->Pid, f[11], run);
    entries.push_back(std::move(*u));
  }
  return entries;
}

CollectResult TopMetrics(const ShellRunner& run) { return TopSamples(Top(run)); }

CollectResult TopSamples(const Result<std::vector<TopUsage>>& entries) {
  if (!entries.ok()) {
    log::ERRORF("[funcs][Top] get top5 info failed:{}", entries.error());
    return std::nullopt;
  }
  if (entries->empty()) return std::nullopt;
  HostGaugeSet& g = HostGauges();
  Samples out;
  for (const TopUsage& e : *entries) {
    const std::string tag = fmt::format("pid={},process={},user={}", e.Pid, e.Process, e.User);
    out.push_back(NewMetricValue("sys.host.topprocess.cpu.usage", e.Cpu, "gauge", tag));
    out.push_back(NewMetricValue("sys.host.topprocess.memory.usage", e.Mem, "gauge", tag));
    out.push_back(NewMetricValue("sys.host.topprocess.open.file", e.File, "gauge", tag));
    const prometheus::Labels labels{{"process", e.Process}, {"pid", std::to_string(e.Pid)}};
    g.top_process_cpu.Set(labels, e.Cpu);
    g.top_process_memory.Set(labels, e.Mem);
    g.top_process_open_file_num.Set(labels, e.File);
  }
  return out;
}

// ---- Resend store size ----

CollectResult FilledDataMetrics(config::ConfigSource config, const ShellRunner& run) {
  std::shared_ptr<config::AgentConfig> cfg = config();
  std::string dir = cfg ? cfg->resend.DataDir() : std::string();
  std::error_code ec;
  if (dir.empty() || !std::filesystem::exists(dir, ec)) return FilledDataSample(0);
  // Quoted as one shell word; a leading "-" would still read as an option to du.
  if (dir.front() == '-') dir = "./" + dir;
  const std::string cmd =
      fmt::format("du -b {} | awk '{{print int($1/1024/1024)}}'", ShellQuote(dir));
  Result<std::string> out = GetCmdOutBytes(cmd, run);
  if (!out.ok()) return std::nullopt;  // logged with the command line
  std::string_view text = TrimSpace(*out);
  // du prints each subdirectory before the directory itself: the total is the last line.
  if (size_t nl = text.rfind('\n'); nl != std::string_view::npos) {
    text = TrimSpace(text.substr(nl + 1));
  }
  Result<double> v = ParseDouble(text);
  if (!v.ok()) {
    log::ERRORF("[funcs][FilledDataMetrics] parse data volume failed:{}", v.error());
    return std::nullopt;
  }
  return FilledDataSample(*v);
}

CollectResult FilledDataSample(double mib) {
  HostGauges().fill_data_volume.Set({}, mib);
  Samples out;
  out.push_back(NewMetricValue("sys.host.filled.data.volume", mib, "gauge"));
  return out;
}

// ---- Port check ----

CollectResult PortMetrics(const MonitorLists& lists, const ShellRunner& run) {
  Samples out;
  std::shared_ptr<const PortList> ports = lists.Ports();
  for (uint32_t port : *ports) {
    const std::string cmd = fmt::format("ss -tlnua 2>/dev/null|awk '$(NF-1)~/:{}$/'|wc -l", port);
    CmdResult r = run(cmd, seconds(5));
    // A killed or failed pipeline says nothing about the port: not "down", just unknown.
    if (r.timed_out) {
      log::ERRORF("[sys][PortMetrics] exec cmd:{} timeout, killed", cmd);
      return out;
    }
    if (!r.error.ok()) {
      log::ERRORF("[sys][PortMetrics] exec cmd:{} failed, error:{}", cmd, r.error.error());
      return out;
    }
    Result<uint64_t> n = ParseUint64(TrimSpace(r.out));
    if (!n.ok()) {
      log::ERRORF("[sys][PortMetrics] exec cmd:{} printed no count: {}", cmd, n.error());
      continue;
    }
    AddPortSample(port, *n, out);
  }
  return out;
}

void AddPortSample(uint32_t port, uint64_t sockets, Samples& out) {
  out.push_back(NewMetricValue("sys.host.port.alive", sockets != 0 ? 1 : 0, "gauge",
                               fmt::format("port={}", port)));
  HostGauges().port_alive.Set({{"port", std::to_string(port)}}, static_cast<double>(sockets));
}

}  // namespace k3::collect

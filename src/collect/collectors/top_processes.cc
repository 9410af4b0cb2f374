#include "collect/collectors/top_processes.h"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "base/errno_text.h"
#include "collect/collectors/gather_way.h"
#include "collect/collectors/run_pipeline.h"
#include "collect/host_gauges.h"
#include "host/mem_info.h"
#include "host/text.h"
#include "log/logger.h"

namespace k3::collect {
namespace {

using std::chrono::seconds;

// The test for empty text is needed because all_of is true for an empty range.
bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses one process line of a top listing into an entry (the name not yet corrected); logs
// the first number that does not parse.
Result<TopUsage> ParseTopLine(const std::vector<std::string>& f, std::string_view listing) {
  // The indexes follow top's default columns: 0 is the PID, 1 the user, 8 the CPU and 9 the memory
  // percentage. The caller must pass at least ten fields; lines from TopProcessLines have twelve
  // or more. `listing` is the output of the descriptor count command, not of top.
  TopUsage u;
  Result<double> file = host::ParseDouble(host::TrimSpace(listing));
  if (!file.ok()) {
    log::ERRORF("[sys][top] parse open file count failed:{}", file.error());
    return Error{file.error()};
  }
  Result<uint64_t> pid = host::ParseUint64(f[0]);
  // Checked before the cast to 32 bits below, which would otherwise turn 4294967297 into process
  // 1.
  if (pid.ok() && *pid > std::numeric_limits<uint32_t>::max()) {
    pid = Error{fmt::format("process number {} out of range", f[0])};
  }
  if (!pid.ok()) {
    log::ERRORF("[sys][top] parse pid failed:{}", pid.error());
    return Error{pid.error()};
  }
  Result<double> cpu = host::ParseDouble(f[8]);
  if (!cpu.ok()) {
    log::ERRORF("[sys][top] parse cpu usage failed:{}", cpu.error());
    return Error{cpu.error()};
  }
  Result<double> mem = host::ParseDouble(f[9]);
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

// Entries of a directory other than "." and "..".
Result<int64_t> CountEntries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    const int err = errno;
    return Error{ErrnoText(err), ErrnoKind(err)};
  }
  int64_t n = 0;
  while (struct dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

// ---- The command way ----

std::vector<std::vector<std::string>> TopProcessLines(std::string_view listing) {
  std::vector<std::vector<std::string>> out;
  bool in_table = false;
  for (std::string_view line : host::SplitLines(listing)) {
    // The summary lines above the table are passed over. The heading itself also ends in the
    // continue, so the first line split is the one after it.
    if (!in_table) {
      in_table = line.find("PID USER") != std::string_view::npos;
      continue;
    }
    std::vector<std::string_view> fields = host::SplitFields(line);
    // The minimum of 12 fields is what lets Top and ParseTopLine index up to f[11] without checks
    // of their own.
    if (fields.size() < 12 || fields[11] == "top") continue;
    // The fields are copied into strings, so the result does not depend on the listing's text
    // staying alive.
    out.emplace_back(fields.begin(), fields.end());
  }
  return out;
}

std::string postProcessName(uint32_t pid, const std::string& name, const host::ShellRunner& run) {
  if (!name.ends_with('+')) return name;
  // The doubled braces are fmt escapes: awk receives {print $2}, the word after "Name:".
  const std::string cmd = fmt::format("grep 'Name:' /proc/{}/status |awk '{{print $2}}'", pid);
  Result<std::string> r = RunPipeline(run, cmd, seconds(5), "postProcessName");
  if (!r.ok()) return name;
  std::string full = std::move(*r);
  // The command's output ends in a newline, which must not get into the process tag and label.
  std::erase(full, '\n');
  return full.empty() ? name : full;
}

Result<std::vector<TopUsage>> Top(const host::ShellRunner& run) {
  Result<std::string> listing = RunPipeline(run, kTopCmd, seconds(5), "Top");
  if (!listing.ok()) return Error{listing.error()};
  std::vector<TopUsage> entries;
  int examined = 0;
  for (const std::vector<std::string>& f : TopProcessLines(*listing)) {
    // Lines are counted as examined before any check, so a skipped one is not replaced. This
    // bounds the commands started per pass; NativeTop counts finished entries instead.
    if (examined >= 5) break;
    ++examined;
    // The number goes into command lines below: anything but digits is refused outright.
    if (!AllDigits(f[0])) {
      log::ERRORF("[sys][Top] process number {} is not a number, line skipped", f[0]);
      continue;
    }
    const std::string cmd = fmt::format("ls -f /proc/{}/fd/|wc -l", f[0]);
    Result<std::string> ls = RunPipeline(run, cmd, seconds(5), "Top");
    if (!ls.ok()) continue;
    // `ls -f` always lists "." and "..", but the pipeline's status is that of wc: a count of
    // 0 is how a process that ended since top ran (or one we may not look at) shows up.
    if (host::TrimSpace(*ls) == "0") {
      log::ERRORF("[sys][Top] exec cmd:{} failed, error:{}", cmd, "nothing listed");
      continue;
    }
    Result<TopUsage> u = ParseTopLine(f, *ls);
    if (!u.ok()) continue;
    // Left until the line has parsed, because a shortened name costs another command.
    u->Process = postProcessName(u->Pid, f[11], run);
    entries.push_back(std::move(*u));
  }
  return entries;
}

CollectResult TopMetrics(HostGaugeSet& gauges, const host::ShellRunner& run) {
  return TopSamples(Top(run), gauges);
}

CollectResult TopSamples(const Result<std::vector<TopUsage>>& entries, HostGaugeSet& g) {
  if (!entries.ok()) {
    log::ERRORF("[funcs][Top] get top5 info failed:{}", entries.error());
    return std::nullopt;
  }
  // An empty list is treated like a failure by the caller too: TopMetrics returns early and the
  // gauge series stay.
  if (entries->empty()) return std::nullopt;
  Samples out;
  for (const TopUsage& e : *entries) {
    const std::string tag = fmt::format("pid={},process={},user={}", e.Pid, e.Process, e.User);
    out.push_back(NewMetricValue("sys.host.topprocess.cpu.usage", e.Cpu, "gauge", tag));
    out.push_back(NewMetricValue("sys.host.topprocess.memory.usage", e.Mem, "gauge", tag));
    out.push_back(NewMetricValue("sys.host.topprocess.open.file", e.File, "gauge", tag));
    // The user appears in the sample tag but not in the labels. TopMetrics builds the same process
    // and pid pair for Keep, so a change to these labels has to be made there as well.
    const prometheus::Labels labels{{"process", e.Process}, {"pid", std::to_string(e.Pid)}};
    g.top_process_cpu.Set(labels, e.Cpu);
    g.top_process_memory.Set(labels, e.Mem);
    g.top_process_open_file_num.Set(labels, e.File);
  }
  return out;
}

// ---- Read from /proc ----

StatusNameUid ParseStatusNameUid(std::string_view status) {
  StatusNameUid out;
  for (std::string_view line : host::SplitLines(status)) {
    if (line.starts_with("Name:")) {
      // "Name:\tfoo" leaves "\tfoo" after the prefix is cut, and "foo" after this.
      std::string_view v = line.substr(5);
      // The value follows one tab; a name may itself begin or end with blanks.
      if (!v.empty() && v.front() == '\t') v.remove_prefix(1);
      out.name = std::string(v);
    } else if (line.starts_with("Uid:")) {
      std::vector<std::string_view> f = host::SplitFields(line.substr(4));
      // In "Uid: 1000 1001 1001 1001" the first number is the real uid and the second the
      // effective one, so 1001 is taken.
      if (f.size() >= 2) {
        Result<uint64_t> uid = host::ParseUint64(f[1]);
        if (uid.ok() && *uid <= UINT32_MAX) out.euid = static_cast<uint32_t>(*uid);
      }
    }
    // Both facts are found near the top of the file, so the remaining lines need not be looked at.
    if (out.name && out.euid) break;
  }
  return out;
}

std::map<uint32_t, std::string> ParsePasswd(std::string_view text) {
  std::map<uint32_t, std::string> users;
  for (std::string_view line : host::SplitLines(text)) {
    // name:password:uid:gid:...
    const size_t c1 = line.find(':');
    // A line that starts with a colon has an empty user name and is skipped.
    if (c1 == std::string_view::npos || c1 == 0) continue;
    const size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const size_t c3 = line.find(':', c2 + 1);
    if (c3 == std::string_view::npos) continue;
    // For "daemon:x:1:1:" the colons are at 6, 8 and 10, so one character from index 9 is parsed,
    // giving uid 1.
    Result<uint64_t> uid = host::ParseUint64(line.substr(c2 + 1, c3 - c2 - 1));
    if (!uid.ok() || *uid > UINT32_MAX) continue;
    // emplace leaves an existing key alone, which is how the first line of a uid wins.
    users.emplace(static_cast<uint32_t>(*uid), std::string(line.substr(0, c1)));
  }
  return users;
}

// The pointers refer into `snapshot`, which must stay alive and unchanged while the result is
// used.
std::vector<const host::ProcessEntry*> BusiestFirst(const host::ProcessSnapshot& snapshot) {
  std::vector<const host::ProcessEntry*> order;
  order.reserve(snapshot.procs.size());
  for (const host::ProcessEntry& e : snapshot.procs) order.push_back(&e);
  // std::sort does not keep the order of equal elements, so the final comparison by pid is what
  // makes the ranking repeatable when CPU and memory tie, as with many idle processes.
  std::sort(order.begin(), order.end(),
            [](const host::ProcessEntry* a, const host::ProcessEntry* b) {
              const double ca = a->cpu_percent.value_or(0);
              const double cb = b->cpu_percent.value_or(0);
              if (ca != cb) return ca > cb;
              if (a->rss_pages != b->rss_pages) return a->rss_pages > b->rss_pages;
              return a->pid < b->pid;
            });
  return order;
}

Result<std::vector<TopUsage>> NativeTop(const host::ProcessSnapshot& snapshot,
                                        const host::HostFs& fs, uint64_t page_size) {
  Result<host::Mem> mem = host::MemInfo(fs);
  if (!mem.ok() || mem->MemTotal == 0) {
    const std::string why = mem.ok() ? "MemTotal is 0" : mem.error();
    log::ERRORF("[sys][Top] read /proc/meminfo failed, error:{}", why);
    return Error{why};
  }
  // Read once per pass; a uid without a line shows as its number, as top shows it.
  std::map<uint32_t, std::string> users;
  if (Result<std::string> passwd = fs.ReadFile("/etc/passwd"); passwd.ok()) {
    users = ParsePasswd(*passwd);
  }
  std::vector<TopUsage> entries;
  for (const host::ProcessEntry* p : BusiestFirst(snapshot)) {
    if (entries.size() >= kTopProcesses) break;
    const std::string dir = fmt::format("/proc/{}", p->pid);
    // A busy process that ended since the pass is no news on a busy host: the next busiest
    // one takes its place.
    auto ended = [pid = p->pid] {
      log::DEBUGF("[sys][Top] process {} ended since the /proc pass", pid);
    };
    Result<int64_t> fds = CountEntries(fs.Path(dir + "/fd"));
    if (!fds.ok()) {
      if (fds.kind() == ErrorKind::kNotFound) {
        ended();
      } else {
        log::ERRORF("[sys][Top] list {}/fd failed, error:{}", dir, fds.error());
      }
      continue;
    }
    Result<std::string> status = fs.ReadFile(dir + "/status");
    if (!status.ok()) {
      if (status.kind() == ErrorKind::kNotFound) {
        ended();
      } else {
        log::ERRORF("[sys][Top] read {}/status failed, error:{}", dir, status.error());
      }
      continue;
    }
    // The resident size as top shows it (statm; the pass's stat rss only ranked the list).
    Result<std::string> statm = fs.ReadFile(dir + "/statm");
    std::vector<std::string_view> sm;
    if (statm.ok()) sm = host::SplitFields(*statm);
    Result<uint64_t> resident =
        sm.size() >= 2 ? host::ParseUint64(sm[1]) : Result<uint64_t>(Error{"malformed statm"});
    if (!statm.ok() || !resident.ok()) {
      // Gone, or an exiting process that handed out an empty file just before its directory went.
      if (statm.kind() == ErrorKind::kNotFound || !fs.Exists(dir)) {
        ended();
        continue;
      }
      log::ERRORF("[sys][Top] read {}/statm failed, error:{}", dir,
                  statm.ok() ? resident.error() : statm.error());
      continue;
    }
    StatusNameUid facts = ParseStatusNameUid(*status);
    TopUsage u;
    u.Pid = static_cast<uint32_t>(p->pid);
    u.Process = facts.name ? *facts.name : p->comm;
    if (facts.euid) {
      auto it = users.find(*facts.euid);
      u.User = it != users.end() ? it->second : std::to_string(*facts.euid);
    }
    u.Cpu = p->cpu_percent.value_or(0);
    u.Mem = 100.0 * static_cast<double>(*resident) * static_cast<double>(page_size) /
            (static_cast<double>(mem->MemTotal) * 1024.0);
    u.File = static_cast<double>(*fds + 2);
    entries.push_back(std::move(u));
  }
  return entries;
}

// ---- The collector ----

TopProcesses::TopProcesses(host::HostFs fs, host::ProcessScanner& scanner,
                           config::ConfigSource config, host::ShellRunner run, HostGaugeSet& gauges)
    : fs_(std::move(fs)),
      scanner_(scanner),
      config_(std::move(config)),
      run_(std::move(run)),
      page_size_(static_cast<uint64_t>(std::max<long>(1, ::sysconf(_SC_PAGESIZE)))),
      gauges_(gauges),
      series_({&gauges_.top_process_cpu, &gauges_.top_process_memory,
               &gauges_.top_process_open_file_num}) {}

Result<std::vector<TopUsage>> TopProcesses::fromProc() {
  Result<std::shared_ptr<const host::ProcessSnapshot>> snap = scanner_.Latest();
  if (!snap.ok()) {
    log::ERRORF("[sys][Top] scan /proc failed, error:{}", snap.error());
    return Error{snap.error()};
  }
  // `snap` shares ownership of the snapshot and keeps it alive while NativeTop works with pointers
  // into it.
  return NativeTop(**snap, fs_, page_size_);
}

CollectResult TopProcesses::TopMetrics() {
  // The setting is read once per pass, so a pass never mixes the two ways.
  const Result<std::vector<TopUsage>> entries = GatherNatively(config_) ? fromProc() : Top(run_);
  CollectResult out = TopSamples(entries, gauges_);
  if (!out) return out;  // nothing learned: the series stay as they were
  // Held from the first Keep to EndPass, so that passes running at the same time cannot mix their
  // sets of kept series. Reading *entries is valid here because TopSamples gives a list only for a
  // successful result.
  std::lock_guard lock(series_mu_);
  for (const TopUsage& e : *entries) {
    series_.Keep({{"process", e.Process}, {"pid", std::to_string(e.Pid)}});
  }
  // Must follow the Keep calls for the whole list, as series not kept in this pass are dropped.
  series_.EndPass();
  return out;
}

}  // namespace k3::collect

#include "collect/klog/kernel_log.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <map>
#include <utility>

#include "collect/host_gauges.h"
#include "collect/klog/kmsg_reader.h"
#include "log/logger.h"

namespace k3::collect {

bool KernelLogAlarmList::Append(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() < kMaxEntries) {
      items_.push_back(name);
      return true;
    }
    // The old count decides who warns: with 10,000 entries held, the next match sees 0 and goes on
    // to log, and later ones see 1 or more and return silently. Logging happens after the lock is
    // released.
    if (dropped_++ > 0) return false;
  }
  log::WARNF(
      "[sys][CollectKernelLog] alarm list full at {} entries, matches dropped until the next "
      "collection",
      kMaxEntries);
  return false;
}

std::vector<std::string> KernelLogAlarmList::Items() const {
  std::lock_guard lock(mu_);
  return items_;
}

std::vector<std::string> KernelLogAlarmList::TakeItems() {
  std::vector<std::string> items;
  uint64_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    // Entries and drop count are reset under one lock, so a concurrent Append() falls wholly into
    // the old period or the new one.
    items = std::exchange(items_, {});
    dropped = std::exchange(dropped_, 0);
  }
  if (dropped > 0) {
    log::WARNF("[sys][KernelLog] {} matches dropped since the last collection, the alarm list "
               "holds {} entries at most",
               dropped, kMaxEntries);
  }
  return items;
}

namespace {

// A line whose third to fifth part is "kernel:" looks like the kernel's even when its time stamp
// is not recognised.
bool LooksLikeKernelLine(std::string_view line) {
  size_t start = 0;
  for (int part = 0; part < 5; ++part) {
    const size_t blank = line.find(' ', start);
    const std::string_view p = line.substr(start, blank == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : blank - start);
    if (part >= 2 && p == "kernel:") return true;
    if (blank == std::string_view::npos) return false;
    start = blank + 1;
  }
  return false;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

KernelLogWatch::KernelLogWatch(const MonitorLists& lists, HostGaugeSet& gauges, Clock& clock,
                               std::string messages_path, config::ConfigSource config,
                               std::string host_root)
    : lists_(lists),
      gauges_(gauges),
      clock_(clock),
      config_(std::move(config)),
      host_root_(std::move(host_root)),
      messages_path_(std::move(messages_path)) {}

std::string KernelLogWatch::MessagesPath() const {
  std::lock_guard lock(mu_);
  return messages_path_;
}

void KernelLogWatch::Stop() {
  std::lock_guard lock(mu_);
  stopped_.store(true);
  if (follower_ != nullptr) follower_->Stop();
  if (stop_reader_) stop_reader_();
  wake_.Wake();
}

void KernelLogWatch::StopForExit() {
  Stop();
  std::lock_guard lock(record_mu_);
  frozen_ = true;
}

bool KernelLogWatch::Following() const {
  std::lock_guard lock(mu_);
  return state_.following;
}

KernelLogState KernelLogWatch::State() const {
  std::lock_guard lock(mu_);
  KernelLogState s = state_;
  s.line = LineOffset();
  if (s.file.empty()) s.file = messages_path_;
  return s;
}

void KernelLogWatch::setProblem(std::string problem) {
  std::lock_guard lock(mu_);
  state_.problem = std::move(problem);
}

void KernelLogWatch::readRecord(const std::string& record) {
  Result<std::string> content = readOrWriteData("", 0, record);
  std::lock_guard lock(record_mu_);
  record_path_ = record;
  record_read_ = true;
  if (!content.ok()) {
    log::ERRORF("[sys][CollectKernelLog] Read kernel.record failed,error: {}", content.error());
    return;
  }
  had_record_ = true;
  position_ = ParseKlogPosition(*content);
  // The matches the record kept go back on the alarm list, as far as it takes them.
  std::map<std::string, int64_t> kept;
  int64_t restored = 0;
  for (const auto& [name, count] : position_.pending) {
    for (int64_t i = 0; i < count && alarm_.Append(name); ++i) {
      ++kept[name];
      ++restored;
    }
  }
  position_.pending = std::move(kept);
  if (restored > 0) {
    log::INFOF("[sys][CollectKernelLog] {} matches read before the last stop are reported by the "
               "next collection",
               restored);
  }
}

void KernelLogWatch::CollectKernelLog(const std::string& dir) {
  readRecord((dir.empty() ? std::string(kDefaultLogDir) : dir) + "/" + std::string(kRecordName));
  while (!lists_.KlogConfInited()) {
    if (stopped_.load()) return;
    clock_.SleepUnlessWoken(kInitPoll, wake_);
  }
  if (stopped_.load()) return;
  log::INFOF("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  const std::string messages = MessagesPath();
  const std::shared_ptr<config::AgentConfig> cfg = config_ ? config_() : nullptr;
  const bool match = cfg != nullptr && cfg->transfer.enabled;
  if (!match) {
    log::INFOF(
        "[sys][CollectKernelLog] transfer is disabled: kernel lines are followed and recorded, "
        "not matched");
  }
  const std::string source = cfg != nullptr ? cfg->collector.klogsource : std::string();
  bool use_file = source == "file";
  if (source != "file" && source != "kmsg") {
    use_file = IsRegularFile(messages);
    if (!use_file) {
      log::INFOF("[sys][CollectKernelLog] {} does not exist: reading the kernel log device "
                 "instead (collector.klogsource auto)",
                 messages);
    }
  }
  {
    std::lock_guard lock(mu_);
    state_.source = use_file ? "file" : "kmsg";
  }
  if (use_file) {
    followFile(messages, match);
  } else {
    followDevice(match);
  }
}

void KernelLogWatch::followFile(const std::string& messages, bool match) {
  FileFollower follower(messages);
  {
    std::lock_guard lock(mu_);
    if (stopped_.load()) return;
    follower_ = &follower;
    state_.file = messages;
    state_.following = true;
  }
  int64_t offset = offsetAtStart(messages, match);
  bool first_open = true;
  Status st = follower.Run([&](std::string_view line, int64_t n) {
    line_.store(n, std::memory_order_relaxed);
    if (n == 1) {
      log::INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen");
      // A file that replaced the followed one (a rotation by rename or by truncation) holds new
      // lines only: all of them are read.
      if (!first_open) offset = 0;
      first_open = false;
    }
    if (n > offset) handleLine(line, n, match);
  });
  {
    std::lock_guard lock(mu_);
    follower_ = nullptr;
    state_.following = false;
  }
  if (!st.ok()) log::ERRORF("[sys][CollectKernelLog] Tail file, error: {}", st.error());
}

int64_t KernelLogWatch::offsetAtStart(const std::string& messages, bool match) {
  KlogPosition pos;
  {
    std::lock_guard lock(record_mu_);
    if (!had_record_) {
      const int64_t offset = filescaneof(messages);
      log::INFOF(
          "[sys][CollectKernelLog] Tail file, firstopen or reopen, not found kernel.record file "
          "offset: {}",
          offset);
      return offset;
    }
    pos = position_;
  }
  if (const int64_t found = FindRecordedLine(messages, pos.line, pos.line_number); found > 0) {
    log::INFOF(
        "[sys][CollectKernelLog] Tail file, firstopen or reopen, found [{}] in messages "
        "offset: {}",
        pos.line, found);
    return found;
  }
  // Rotated while the agent was stopped: the rest of the rotated file first, then the new file
  // from its first line.
  const std::string rotated = messages + ".1";
  if (const int64_t found = FindRecordedLine(rotated, pos.line, pos.line_number); found > 0) {
    log::INFOF(
        "[sys][CollectKernelLog] Tail file, firstopen, found [{}] in {} at line {}: reading on "
        "from there, then {} from its first line",
        pos.line, rotated, found, messages);
    ForEachLine(rotated, [&](std::string_view line, int64_t n) {
      if (n > found) handleLine(line, n, match);
      return !stopped_.load();
    });
    return 0;
  }
  const int64_t offset = filescaneof(messages);
  log::INFOF(
      "[sys][CollectKernelLog] Tail file, firstopen or reopen, not found [{}] in messages "
      "offset: {}",
      pos.line, offset);
  if (offset > 0) {
    log::WARNF("[sys][CollectKernelLog] the last line handled is in neither {} nor {}: the {} "
               "lines now in {} are passed over",
               messages, rotated, offset, messages);
  }
  return offset;
}

void KernelLogWatch::countLine(std::string_view line, bool recognised) {
  std::string report;
  {
    std::lock_guard lock(mu_);
    ++state_.lines_read;
    if (recognised) {
      ++state_.kernel_lines;
      state_.unrecognised = false;
      return;
    }
    if (unrecognised_reported_ || state_.kernel_lines > 0) return;
    if (state_.lines_read < kUnrecognisedAfter && !LooksLikeKernelLine(line)) return;
    unrecognised_reported_ = true;
    state_.unrecognised = true;
    report = fmt::format(
        "[sys][CollectKernelLog] {} lines read from {}, none recognised as a kernel line (\"Mar "
        "10 12:00:01 host kernel: ...\" or \"2027-01-05T04:09:41+00:00 host kernel: ...\"); "
        "latest: {}",
        state_.lines_read, state_.file, line.substr(0, 200));
  }
  log::WARNF("{}", report);
}

void KernelLogWatch::handleLine(std::string_view line, int64_t number, bool match) {
  const std::optional<KlogLine> info = ParseKlogLine(line, clock_);
  countLine(line, info.has_value());
  if (!info) return;
  handleMessage(line, info->message, match, [&](KlogPosition& p) {
    p.line = std::string(line);
    p.line_number = number;
  });
}

void KernelLogWatch::handleMessage(std::string_view text, const std::string& message, bool match,
                                   const std::function<void(KlogPosition&)>& advance) {
  const std::optional<std::string> rule = match ? errorKeywordMatch(message) : std::nullopt;
  if (rule) log::DEBUGF("[sys][CollectKernelLog] match success update alarm,{}", text);
  std::lock_guard lock(record_mu_);
  if (rule && alarm_.Append(*rule)) ++position_.pending[*rule];
  advance(position_);
  writeRecordLocked();
}

void KernelLogWatch::writeRecordLocked() {
  if (!record_read_) return;
  if (Result<std::string> w = readOrWriteData(FormatKlogPosition(position_), 1, record_path_);
      !w.ok()) {
    log::ERRORF("[sys][CollectKernelLog] Save log time failed,error: {}", w.error());
  }
}

void KernelLogWatch::followDevice(bool match) {
  KmsgReader reader(host_root_);
  {
    std::lock_guard lock(mu_);
    if (stopped_.load()) return;
    stop_reader_ = [&reader] { reader.Stop(); };
    state_.file = reader.path();
  }
  std::string last_error;
  bool boot_warned = false;
  // Retries quietly while the reason stays the same.
  auto failed = [&](const std::string& error) {
    if (error != last_error) {
      log::ERRORF("[sys][CollectKernelLog] cannot read the kernel log: {} (it needs root, and "
                  "kernel.dmesg_restrict 0 for others); tried again every {} s",
                  error, kDeviceRetry.count());
    }
    last_error = error;
    setProblem(error);
    clock_.SleepUnlessWoken(kDeviceRetry, wake_);
  };
  while (!stopped_.load()) {
    // Without a boot id (a container may hide it) the device is still read, from now on.
    Result<std::string> boot = ReadBootId(host_root_);
    if (!boot.ok()) {
      if (!boot_warned) {
        log::WARNF("[sys][CollectKernelLog] no boot id ({}): the kernel log is read from now on at "
                   "each start",
                   boot.error());
      }
      boot_warned = true;
      boot = std::string();
    }
    KlogPosition pos;
    bool had = false;
    {
      std::lock_guard lock(record_mu_);
      pos = position_;
      had = had_record_;
    }
    // Same boot: every record kept is read and those up to the recorded one passed over. After a
    // reboot every record of the new boot is read. At the first start only new records count,
    // as the present lines of a file do.
    const bool same_boot = !boot->empty() && pos.boot_id == *boot && pos.seq >= 0;
    const bool rebooted = had && !boot->empty() && !pos.boot_id.empty() && pos.boot_id != *boot;
    if (Status st = reader.Open(same_boot || rebooted); !st.ok()) {
      failed(st.error());
      continue;
    }
    if (!last_error.empty()) log::INFOF("[sys][CollectKernelLog] {} can be read again", reader.path());
    last_error.clear();
    setProblem("");
    {
      std::lock_guard lock(record_mu_);
      if (!same_boot) {
        position_.boot_id = *boot;
        position_.seq = -1;
        position_.line.clear();
        position_.line_number = 0;
      }
    }
    log::INFOF("[sys][CollectKernelLog] reading the kernel log {}: {}", reader.path(),
               same_boot  ? fmt::format("behind record {} of this boot", pos.seq)
               : rebooted ? std::string("every record of this boot (the record is of another)")
                          : std::string("records from now on"));
    {
      std::lock_guard lock(mu_);
      state_.following = true;
    }
    Status st = reader.Run([&](const KmsgRecord& r) { handleRecord(r, match); });
    {
      std::lock_guard lock(mu_);
      state_.following = false;
    }
    if (!st.ok()) failed(st.error());
  }
  std::lock_guard lock(mu_);
  stop_reader_ = nullptr;
}

void KernelLogWatch::handleRecord(const KmsgRecord& r, bool match) {
  int64_t last = -1;
  {
    std::lock_guard lock(record_mu_);
    last = position_.seq;
  }
  if (r.seq <= last) return;  // read before the restart
  if (last >= 0 && r.seq > last + 1) {
    log::WARNF("[sys][CollectKernelLog] {} kernel log records were overwritten before they were "
               "read (records {} to {})",
               r.seq - last - 1, last + 1, r.seq - 1);
  }
  countLine(r.message, true);
  handleMessage(r.message, r.message, match, [&](KlogPosition& p) { p.seq = r.seq; });
}

std::optional<std::string> KernelLogWatch::errorKeywordMatch(std::string_view message) {
  const std::shared_ptr<const KlogConfList> rules = lists_.KlogRules();
  if (rules->empty()) {
    log::ERRORF("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    return std::nullopt;
  }
  return matcher_.Match(rules, message);
}

CollectResult KernelLogWatch::KernelLog() {
  const std::shared_ptr<const KlogConfList> rules = lists_.KlogRules();
  matcher_.NewPeriod();
  if (rules->empty()) return std::nullopt;  // matches (from the record) wait for the rules
  std::vector<std::string> matched;
  {
    std::lock_guard lock(record_mu_);
    // The agent is stopping: the matches stay in the record for the next start.
    if (frozen_) return Samples{};
    matched = alarm_.TakeItems();
    if (!position_.pending.empty()) {
      position_.pending.clear();
      writeRecordLocked();
    }
  }
  GaugeFamily& gauge = gauges_.kernel_log;
  Samples out;
  for (const KlogConf& rule : *rules) {
    const std::string tag = "type=" + rule.short_name;
    size_t hits = 0;
    for (const std::string& name : matched) {
      if (name != rule.name) continue;
      out.push_back(NewMetricValue("sys.host.kernel.log", 1, "gauge", tag));
      ++hits;
    }
    if (hits == 0) out.push_back(NewMetricValue("sys.host.kernel.log", 0, "gauge", tag));
    gauge.Set({{"type", rule.short_name}}, hits > 0 ? 1 : 0);
  }
  return out;
}

}  // namespace k3::collect

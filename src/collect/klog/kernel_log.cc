/*
 * Turns kernel lines from a followed log into per-rule alarm samples. On the watch task, each line
 * passes from the follower through a resume offset to parsing and optional matching; matched rule
 * names go into a bounded list, and the line is written to the record file. The collector runs
 * separately, empties that list and reports on the current rules. The two sides meet in the alarm
 * list, the matcher and the rule snapshots, while a mutex guards the handover of the running
 * follower to Stop().
 */
#include "collect/klog/kernel_log.h"

#include <utility>

#include "collect/host_gauges.h"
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

KernelLogWatch::KernelLogWatch(const MonitorLists& lists, HostGaugeSet& gauges, Clock& clock,
                               std::string messages_path, config::ConfigSource config)
    : lists_(lists),
      gauges_(gauges),
      clock_(clock),
      config_(std::move(config)),
      messages_path_(std::move(messages_path)) {}

std::string KernelLogWatch::MessagesPath() const {
  std::lock_guard lock(mu_);
  return messages_path_;
}

void KernelLogWatch::Stop() {
  // Setting the flag and looking up the follower under one lock leaves no gap: either the watch
  // sees the flag before it publishes its follower, or the follower is found here and stopped.
  std::lock_guard lock(mu_);
  stopped_.store(true);
  if (follower_ != nullptr) follower_->Stop();
}

bool KernelLogWatch::Following() const {
  std::lock_guard lock(mu_);
  return follower_ != nullptr;
}

void KernelLogWatch::CollectKernelLog(const std::string& dir) {
  while (!lists_.KlogConfInited()) {
    if (stopped_.load()) return;
    clock_.SleepFor(kInitPoll);
  }
  log::INFOF("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  const std::string record =
      (dir.empty() ? std::string(kDefaultLogDir) : dir) + "/" + std::string(kRecordName);
  const std::string messages = MessagesPath();
  // Read once per watch, so a later change of the transfer setting does not affect matching while
  // this call runs.
  const std::shared_ptr<config::AgentConfig> cfg = config_ ? config_() : nullptr;
  const bool match = cfg != nullptr && cfg->transfer.enabled;
  if (!match) {
    log::INFOF(
        "[sys][CollectKernelLog] transfer is disabled: kernel lines are followed and recorded, "
        "not matched");
  }

  FileFollower follower(messages);
  {
    std::lock_guard lock(mu_);
    if (stopped_.load()) return;
    follower_ = &follower;
  }
  int64_t offset = 0;
  Status st = follower.Run([&](std::string_view line, int64_t n) {
    line_.store(n, std::memory_order_relaxed);
    if (n == 1) {
      log::INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen");
      // Line number 1 marks each open, reopen or truncation, so the offset is worked out afresh
      // for the new numbering before the line is compared with it.
      offset = offsetAfterOpen(record, messages);
    }
    if (n > offset) handleLine(line, record, match);
  });
  {
    // The follower is a local object; clearing the pointer under the lock before returning keeps
    // Stop() from reaching a destroyed one.
    std::lock_guard lock(mu_);
    follower_ = nullptr;
  }
  if (!st.ok()) log::ERRORF("[sys][CollectKernelLog] Tail file, error: {}", st.error());
}

int64_t KernelLogWatch::offsetAfterOpen(const std::string& record, const std::string& messages) {
  Result<std::string> recorded = readOrWriteData("", 0, record);
  if (!recorded.ok()) {
    log::ERRORF("[sys][CollectKernelLog] Read kernel.record failed,error: {}", recorded.error());
    // With no readable record there is no resume point, so the lines counted now are passed over
    // and only later ones are handled.
    const int64_t offset = filescaneof(messages);
    log::INFOF(
        "[sys][CollectKernelLog] Tail file, firstopen or reopen, not found kernel.record file "
        "offset: {}",
        offset);
    return offset;
  }
  if (const int64_t found = filescanline(messages, *recorded); found > 0) {
    log::INFOF(
        "[sys][CollectKernelLog] Tail file, firstopen or reopen, found [{}] in messages "
        "offset: {}",
        *recorded, found);
    return found;
  }
  // The recorded line is gone (typically a rotation): pass over what is there now, except a
  // single line, which can only be the first one written to a fresh file.
  const int64_t count = filescaneof(messages);
  const int64_t offset = count == 1 ? 0 : count;
  log::INFOF(
      "[sys][CollectKernelLog] Tail file, firstopen or reopen, not found [{}] in messages "
      "offset: {}",
      *recorded, offset);
  return offset;
}

void KernelLogWatch::handleLine(std::string_view line, const std::string& record, bool match) {
  const std::optional<KlogLine> info = ParseKlogLine(line, clock_);
  // Lines that do not parse are not recorded either, so the record keeps the last parsed kernel
  // line.
  if (!info) return;
  if (const std::optional<std::string> rule =
          match ? errorKeywordMatch(info->message) : std::nullopt) {
    log::DEBUGF("[sys][CollectKernelLog] match success update alarm,{}", line);
    alarm_.Append(*rule);
  }
  // Written for unmatched lines too, and after the alarm is appended; a failed write is logged and
  // the watch carries on.
  if (Result<std::string> w = readOrWriteData(line, 1, record); !w.ok()) {
    log::ERRORF("[sys][CollectKernelLog] Save log time failed,error: {}", w.error());
  }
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
  // Taken before the check for empty rules, so matches left from earlier rules are discarded
  // instead of surfacing in a later collection.
  const std::vector<std::string> matched = alarm_.TakeItems();
  matcher_.NewPeriod();
  if (rules->empty()) return std::nullopt;
  GaugeFamily& gauge = gauges_.kernel_log;
  Samples out;
  for (const KlogConf& rule : *rules) {
    const std::string tag = "type=" + rule.short_name;
    size_t hits = 0;
    for (const std::string& name : matched) {
      // Matches are joined to rules by name: three hits give three samples of 1 but a gauge of 1,
      // no hits give one sample of 0, and names no longer in the rules yield nothing.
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

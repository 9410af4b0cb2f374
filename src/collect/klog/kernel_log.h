#pragma once

// The kernel-log keyword watch: follows the system log, picks out the kernel's lines, matches
// each against the keyword rules and remembers which rules matched; the collector KernelLog
// turns the remembered matches into samples and forgets them. The record file "kernel.record"
// in the log directory holds the last kernel line handled, so that after a restart the watch
// resumes behind the lines it has already seen.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/collector.h"
#include "collect/host_gauges.h"
#include "collect/klog/file_follower.h"
#include "collect/klog/klog_match.h"
#include "collect/klog/klog_parse.h"
#include "collect/klog/klog_record.h"
#include "collect/monitor_lists.h"
#include "core/clock.h"
#include "core/config.h"

namespace k3::collect {

// The alarm list: one rule name per match, duplicates kept, oldest first, at most kMaxEntries
// between two collections. Matches over that are counted and dropped: the first drop of a
// period is logged, and the count when the list is taken.
// Thread-safe: items_ and dropped_ guarded by mu_.
class KernelLogAlarmList {
 public:
  static constexpr size_t kMaxEntries = 10'000;

  // False when the list is full and the entry was dropped.
  bool Append(const std::string& name);
  // A copy of the entries.
  std::vector<std::string> Items() const;
  // Hands out every entry and empties the list in one step, so a match that arrives meanwhile
  // is kept for the next collection; starts a new period for the overflow count.
  std::vector<std::string> TakeItems();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> items_;  // guarded by mu_
  uint64_t dropped_ = 0;            // guarded by mu_; matches dropped since the last take
};

// Thread-safe: CollectKernelLog runs on one task, KernelLog on another; the alarm list has its
// own lock, mu_ guards the messages path and the running follower, and the rule list is an
// immutable snapshot taken from the MonitorLists.
//
// With `transfer.enabled` false (read when the watch begins to follow the log) no collection
// ever takes the alarm list, so the watch does not match lines at all: it only follows the log
// and keeps the record file current.
class KernelLogWatch {
 public:
  static constexpr std::chrono::seconds kInitPoll{3};
  static constexpr std::string_view kDefaultMessagesPath = "/var/log/messages";
  static constexpr std::string_view kRecordName = "kernel.record";
  // The directory of the record file when `log.logdir` is empty, as for the logger.
  static constexpr std::string_view kDefaultLogDir = "log";

  // `gauges` (which must outlive this) are the host gauges the collector sets; `messages_path`
  // the followed log file (kDefaultMessagesPath on a standard host).
  KernelLogWatch(const MonitorLists& lists, HostGaugeSet& gauges, Clock& clock,
                 std::string messages_path, config::ConfigSource config);
  KernelLogWatch(const KernelLogWatch&) = delete;
  KernelLogWatch& operator=(const KernelLogWatch&) = delete;

  // The followed log file.
  std::string MessagesPath() const;

  // The watch: waits (kInitPoll at a time, on the clock) until the keyword rules are loaded,
  // then follows the log and keeps `dir`/kernel.record (`dir` as given, so a relative one is
  // taken from the working directory; empty means kDefaultLogDir). Returns only after Stop(),
  // or when the log cannot be followed at all (logged).
  void CollectKernelLog(const std::string& dir);
  // Ends CollectKernelLog: at once while it follows the log, after the current clock sleep
  // while it waits for the rules. Thread-safe.
  void Stop();

  // The collector: per rule in list order one sample "sys.host.kernel.log" = 1 tagged
  // "type=<ShortName>" for each match since the last call, or one sample = 0 when the rule did
  // not match; sets the kernel_log gauges and empties the alarm list. No list when there are no
  // rules. Starts a new period for the matcher's over-bound log lines.
  CollectResult KernelLog();

  // The `Name` of the first rule matching `message`, or nothing (an empty rule list is logged).
  std::optional<std::string> errorKeywordMatch(std::string_view message);

  KernelLogAlarmList& Alarms() { return alarm_; }

  // Whether the log is being followed now, and the number of the latest line read from it
  // (counted from 1 at each open or reopen; 0 before the first).
  bool Following() const;
  int64_t LineOffset() const { return line_.load(std::memory_order_relaxed); }

 private:
  // Where reading resumes after the log file was opened or reopened: lines up to the returned
  // number are passed over.
  int64_t offsetAfterOpen(const std::string& record, const std::string& messages);
  // `match`: whether kernel lines are matched against the rules (else only recorded).
  void handleLine(std::string_view line, const std::string& record, bool match);

  const MonitorLists& lists_;
  HostGaugeSet& gauges_;
  Clock& clock_;
  const config::ConfigSource config_;
  KeywordMatcher matcher_;
  KernelLogAlarmList alarm_;
  std::atomic<bool> stopped_{false};
  std::atomic<int64_t> line_{0};

  mutable std::mutex mu_;
  std::string messages_path_;         // guarded by mu_
  FileFollower* follower_ = nullptr;  // guarded by mu_; set while the log is followed
};

}  // namespace k3::collect

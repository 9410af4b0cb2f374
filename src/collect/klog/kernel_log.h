#pragma once

// The kernel-log keyword watch: follows the system log (or reads the kernel's own log device),
// picks out the kernel's lines, matches each against the keyword rules and remembers which rules
// matched; the collector KernelLog turns the remembered matches into samples and forgets them.
// The record file "kernel.record" in the log directory holds the last kernel line handled (or
// the device's last record) and the matches not yet reported, so that after a restart the watch
// resumes behind what it has already seen and loses no match.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
#include "collect/klog/kmsg_reader.h"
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

// What the watch reads and how far it got, for the status route.
struct KernelLogState {
  std::string source;         // "file" or "kmsg" once chosen, "" before
  std::string file;           // the followed file, or the kernel log device
  bool following = false;     // reading now
  int64_t line = 0;           // the latest line number read (file; counted from 1 at each open)
  int64_t lines_read = 0;     // lines or records read since the start
  int64_t kernel_lines = 0;   // of them recognised as the kernel's
  bool unrecognised = false;  // lines arrive and none is recognised as the kernel's
  std::string problem;        // why the source cannot be read now ("" when it can)
};

// Thread-safe: CollectKernelLog runs on one task, KernelLog on another; the alarm list has its
// own lock; record_mu_ guards the position and the record file, so the record always holds the
// matches the alarm list holds; mu_ guards the messages path, the running reader and the
// state; the rule list is an immutable snapshot taken from the MonitorLists. Lock order:
// record_mu_ before the alarm list's lock; mu_ is never held with another.
//
// Every match is written to the record together with the position, and a collection that takes
// the matches writes the record without them: matches read but not yet reported when the agent
// stops are reported by the first collection after the next start, once.
//
// With `transfer.enabled` false (read when the watch begins to read) no collection ever takes
// the alarm list, so the watch does not match lines at all: it only reads the log and keeps the
// record file current.
class KernelLogWatch {
 public:
  static constexpr std::chrono::seconds kInitPoll{3};
  static constexpr std::string_view kDefaultMessagesPath = "/var/log/messages";
  static constexpr std::string_view kRecordName = "kernel.record";
  // The directory of the record file when `log.logdir` is empty, as for the logger.
  static constexpr std::string_view kDefaultLogDir = "log";
  // Lines read from the followed file with none recognised as the kernel's before that is
  // reported; a line with a "kernel:" part that is not recognised reports it at once.
  static constexpr int64_t kUnrecognisedAfter = 100;
  // How often a kernel log device that cannot be read is tried again.
  static constexpr std::chrono::seconds kDeviceRetry{30};

  // `gauges` (which must outlive this) are the host gauges the collector sets; `messages_path`
  // the followed log file (kDefaultMessagesPath on a standard host); `host_root` the root under
  // which the kernel log device and the boot id are read.
  KernelLogWatch(const MonitorLists& lists, HostGaugeSet& gauges, Clock& clock,
                 std::string messages_path, config::ConfigSource config,
                 std::string host_root = "/");
  KernelLogWatch(const KernelLogWatch&) = delete;
  KernelLogWatch& operator=(const KernelLogWatch&) = delete;

  // The followed log file.
  std::string MessagesPath() const;

  // The watch: reads the record `dir`/kernel.record (`dir` as given, so a relative one is taken
  // from the working directory; empty means kDefaultLogDir) and takes back the matches it
  // holds, waits (kInitPoll at a time, on the clock) until the keyword rules are loaded, then
  // reads the log chosen by `collector.klogsource` and keeps the record. Returns only after
  // Stop(), or when the followed file cannot be followed at all (logged).
  void CollectKernelLog(const std::string& dir);
  // Ends CollectKernelLog: at once while it reads the log, after the current clock sleep while
  // it waits for the rules. Thread-safe.
  void Stop();
  // For the agent's stop: Stop(), and from now on collections take no match, so the matches not
  // yet reported stay in the record for the next start. Waits for a line being handled.
  void StopForExit();

  // The collector: per rule in list order one sample "sys.host.kernel.log" = 1 tagged
  // "type=<ShortName>" for each match since the last call, or one sample = 0 when the rule did
  // not match; sets the kernel_log gauges and empties the alarm list. No list when there are no
  // rules (the matches are kept). Starts a new period for the matcher's over-bound log lines.
  CollectResult KernelLog();

  // The `Name` of the first rule matching `message`, or nothing (an empty rule list is logged).
  std::optional<std::string> errorKeywordMatch(std::string_view message);

  KernelLogAlarmList& Alarms() { return alarm_; }

  // Whether the log is being read now, and the number of the latest line read from the file
  // (counted from 1 at each open or reopen; 0 before the first).
  bool Following() const;
  int64_t LineOffset() const { return line_.load(std::memory_order_relaxed); }
  KernelLogState State() const;

 private:
  // Follows the file until Stop(), or until it cannot be followed at all (logged).
  void followFile(const std::string& messages, bool match);
  // Reads the kernel log device until Stop().
  void followDevice(bool match);
  // Where reading of the file found at start resumes: lines up to the returned number are passed
  // over. A recorded line found only in the rotated file has the rest of that file handled here.
  int64_t offsetAtStart(const std::string& messages, bool match);
  // A line of the followed file, with its number there.
  void handleLine(std::string_view line, int64_t number, bool match);
  // A recognised kernel message: matched, and `advance` moves the position past it; both go to
  // the record.
  void handleMessage(std::string_view text, const std::string& message, bool match,
                     const std::function<void(KlogPosition&)>& advance);
  // Counts a line read and whether it was the kernel's; reports once a file none of whose lines
  // is recognised.
  void countLine(std::string_view line, bool recognised);
  // A record of the kernel log device.
  void handleRecord(const KmsgRecord& r, bool match);
  // Reads the record file and takes back the matches it holds.
  void readRecord(const std::string& record);
  void writeRecordLocked();
  void setProblem(std::string problem);

  const MonitorLists& lists_;
  HostGaugeSet& gauges_;
  Clock& clock_;
  const config::ConfigSource config_;
  const std::string host_root_;
  KeywordMatcher matcher_;
  KernelLogAlarmList alarm_;
  std::atomic<bool> stopped_{false};
  std::atomic<int64_t> line_{0};
  WakeSignal wake_;  // cuts the waits short on Stop()

  std::mutex record_mu_;
  std::string record_path_;  // guarded by record_mu_; "" until the record was read
  KlogPosition position_;    // guarded by record_mu_; pending mirrors the alarm list
  bool record_read_ = false;  // guarded by record_mu_; position_ holds what the record held
  bool had_record_ = false;   // guarded by record_mu_; there was a readable record at start
  bool frozen_ = false;       // guarded by record_mu_; the agent is stopping

  mutable std::mutex mu_;
  std::string messages_path_;         // guarded by mu_
  FileFollower* follower_ = nullptr;  // guarded by mu_; set while the file is followed
  std::function<void()> stop_reader_;  // guarded by mu_; ends the device reader while it runs
  KernelLogState state_;               // guarded by mu_ (but for `line`: line_)
  bool unrecognised_reported_ = false;  // guarded by mu_
};

}  // namespace k3::collect

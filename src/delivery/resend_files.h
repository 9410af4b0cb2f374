#pragma once

// The files of the resend directories: how they are named, appended to, scanned, aged out and
// kept under the size cap.
//
// Every file is named by the Unix time (whole seconds) at which it was started and holds one
// sample per line (see resend_line.h, line_file.h). A file collects batches for `splittime`
// seconds; once it is older than that and nobody appends to it, it is eligible to be sent.
// Files older than `retentiontime` seconds are deleted unsent by any scan, except the one being
// appended to. Entries whose names are not decimal numbers are logged at every scan and
// otherwise left alone.
//
// Limits, so that a long outage of the back end or a crash never costs more than it must:
// - A retention time that is not positive means kDefaultRetention (logged once).
// - `maxbytes` caps each directory (0: no cap). A store that would pass it first removes the
//   oldest closed files; each removal is logged with the samples it held, which are counted in
//   DeliveryStats::ResendDroppedNum and the resend_dropped_samples gauge. A batch that still
//   does not fit, and samples a full disk refuses, are counted the same way.
// - Lines are at most kMaxLineBytes long: a longer sample is refused (logged, counted).
// - A file is deleted after its delivery only when no store is appending to it and it has not
//   grown since it was read.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "delivery/batch.h"
#include "delivery/delivery_stats.h"
#include "delivery/file_state_map.h"
#include "delivery/resend_backlog.h"
#include "delivery/resend_settings.h"

namespace k3::delivery {

// One store file found by a scan.
struct StoreFile {
  int64_t time = 0;  // the name as a number
  std::string name;  // the entry's name as found in the directory
  bool operator==(const StoreFile&) const = default;
};

// One sample on its way into a store file: the sample and its line (without the line end).
struct StoreLine {
  const TransferRequest_MetricValue* sample = nullptr;
  std::string text;
};

// What a scan saw besides the eligible files: whether the next pass may wait for a change.
struct ScanNotes {
  bool busy = false;             // a file being written, or a deletion that failed
  int64_t next_due = INT64_MAX;  // the earliest second at which a file falls due
};

// Thread-safe.
// Stores are serialized by store_mu_. Scans and deletions by the readers run concurrently with
// them, kept away from files being appended to by the file-state table; unlink_mu_ makes the
// check of that table and the deletion one step against a store opening the file.
class ResendFiles {
 public:
  // Retention used when the setting is not positive.
  static constexpr int64_t kDefaultRetention = 86400;
  // Longest line the store writes and a reader takes (line feed excluded).
  static constexpr size_t kMaxLineBytes = size_t{1} << 20;

  // Everything passed in must outlive the instance.
  ResendFiles(Clock& clock, ResendSettingsFn settings, DeliveryStats& stats,
              FileStateMap& file_states, ResendBacklog& backlog);
  ResendFiles(const ResendFiles&) = delete;
  ResendFiles& operator=(const ResendFiles&) = delete;

  // Appends `batch` to the current file of `dir`, starting a new file when the current one is
  // older than splittime, within the directory's cap. Failures are logged; a batch whose file
  // cannot be opened is lost.
  void Store(const std::string& dir, const Batch& batch);

  // Picks the file of `dir` to append to: the newest file when it is at most splittime old,
  // else a new empty file named by the current time (which becomes LastFileStart). Creates
  // the directory when missing. Empty when the directory cannot be created or listed or the new
  // file cannot be created (each logged).
  std::optional<std::string> ChooseFile(const std::string& dir);

  // Appends the lines of `batch` to `dir`/`name` through a 4096-byte buffer, marking `name` as
  // being written meanwhile. Write errors are logged per sample.
  void Append(const std::string& dir, const std::string& name, const Batch& batch);

  // Scans `dir`: deletes files older than retentiontime (except the one being appended to)
  // and returns the files that are older than splittime and not being written, in ascending
  // order of time. Empty when `dir` is missing or cannot be listed (the latter logged).
  // `notes` (may be null) receives what else the scan saw.
  std::vector<StoreFile> Scan(const std::string& dir, ScanNotes* notes = nullptr);

  // Deletes `path` (named `name`, in `dir`) after a complete delivery of its first
  // `read_bytes`, read through `fd`, unless a store appends to it meanwhile or has grown it.
  void RemoveDelivered(const std::string& dir, const std::string& path, const std::string& name,
                       int fd, int64_t read_bytes);

  // The start time of the file most recently started, 0 before the first. Shared by all
  // directories, so they use the same names while a period lasts.
  int64_t LastFileStart() const { return store_time_stamp_.load(); }

  int64_t NowSeconds();

 private:
  int64_t Retention(const ResendSettings& settings);
  // Makes room for `incoming` bytes in `dir` under the cap, removing the oldest closed files
  // first; false when the bytes still do not fit. store_mu_ must be held.
  bool makeRoom(const std::string& dir, const std::string& current, int64_t incoming,
                int64_t cap);
  // Appends `lines` to `dir`/`name`, marking it as being written.
  void appendLines(const std::string& dir, const std::string& name,
                   const std::vector<StoreLine>& lines);
  // Counts and logs samples lost to the cap or a full disk.
  void countDropped(int64_t samples);

  // Constant after construction.
  Clock& clock_;
  const ResendSettingsFn settings_;
  DeliveryStats& stats_;
  FileStateMap& file_states_;
  ResendBacklog& backlog_;

  std::atomic<int64_t> store_time_stamp_{0};
  std::atomic<bool> retention_logged_{false};
  std::mutex store_mu_;  // serializes Store
  // Held by a store while it marks a file as being written and opens it, and by a reader while
  // it checks that mark and deletes; so a file is never deleted under a store's open handle.
  std::mutex unlink_mu_;
  // Guarded by store_mu_: an upper bound of each directory's bytes, kept by the stores (the
  // readers only ever lower the true figure); read again from the disk near the cap.
  std::map<std::string, int64_t> dir_bytes_;
};

}  // namespace k3::delivery

#pragma once

// The resend store: batches that could not be delivered are appended to files on local disk,
// one flat directory per destination, and a reader task per directory sends them again later.
//
// Every file is named by the Unix time (whole seconds) at which it was started and holds one
// sample per line (see resend_line.h). A file collects batches for `splittime` seconds; once it
// is older than that and nobody appends to it, the reader of its directory sends it in chunks of
// 1000 samples, newest file first, and deletes it when every chunk was delivered. Files older
// than `retentiontime` seconds are deleted unsent by any scan. Delivery is at least once: a file
// whose delivery breaks off stays whole and is read again from its first line later.
//
// Files whose path contains "gray" go to the gray transfer service, all others to the transfer
// service. Entries whose names are not decimal numbers are logged at every scan and otherwise
// left alone.
//
// Tasks: one reader per directory (StartResendReader), started once and running for the life of
// the process. Stores come from the receive queue's sending task.
//
// A reader looks at its directory one second after its previous pass ended. With a directory
// watch (WatchDirectories, which the process-wide store uses) a reader whose pass found nothing
// to send, nothing being written and nothing it failed to delete waits longer: until the
// directory changes, the next file falls due (to be sent or deleted by age), or at most
// kMaxIdleWait, which bounds how late a reload of the resend settings is seen. A file is
// therefore sent or deleted in the same second as with a scan every second.
//
// Limits and defaults, so that a long outage of the back end or a crash never costs more than
// it must:
// - An empty directory setting means ./var/resend (./var/resend_gray for the gray service),
//   and a retention time that is not positive means kDefaultRetention; each logged once.
// - The file being appended to is never deleted by age.
// - `resend.maxbytes` caps each directory (0: no cap). A store that would pass it first
//   removes the oldest closed files; each removal is logged with the samples it held, which
//   are counted in DeliveryStats::ResendDroppedNum and the resend_dropped_samples gauge. A
//   batch that still does not fit, and samples a full disk refuses, are counted the same way.
// - A file that does not end with a line feed (cut short by a crash or a full disk) gets one
//   before the next append, so the next sample does not glue onto the broken line.
// - Lines are at most kMaxLineBytes long: the store refuses a longer sample (logged, counted)
//   and a reader skips a longer line whole (logged, counted as unreadable).
// - A reader deletes a file only when no store is appending to it and it has not grown since
//   it was read.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "delivery/batch.h"
#include "delivery/delivery_stats.h"
#include "delivery/dir_watch.h"
#include "delivery/file_state_map.h"
#include "delivery/resend_backlog.h"

namespace k3::delivery {

// The configuration values the store reads, fetched afresh at every point of use.
struct ResendSettings {
  int64_t splittime = 0;      // seconds a file is appended to; minimum age before a resend
  int64_t retentiontime = 0;  // age in seconds after which a file is deleted unsent
  std::string datadir;        // the transfer service's directory
  int64_t maxbytes = 0;       // cap on the bytes of one directory's files; 0: none
};
using ResendSettingsFn = std::function<ResendSettings()>;

// The `resend` section of the current configuration record.
ResendSettings ConfigResendSettings();

// `resend.datadir` and `resend.datadirgray`, or their defaults when empty (logged once each).
inline constexpr const char* kDefaultDataDir = config::kDefaultResendDataDir;
inline constexpr const char* kDefaultDataDirGray = config::kDefaultResendDataDirGray;
std::string ResendDataDir(const config::AgentConfig& cfg);
std::string ResendDataDirGray(const config::AgentConfig& cfg);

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

// Thread-safe.
// Stores are serialized by store_mu_; readers of different directories run concurrently with
// the stores and with each other, kept away from files being appended to by the file-state
// table. Every wait goes through the injected Clock, every random pause length through the
// injected Random.
class ResendStore {
 public:
  static constexpr size_t kChunkSize = 1000;
  // Pauses between chunks and files are RandInt(kPauseSeconds) seconds.
  static constexpr int64_t kPauseSeconds = 33;
  // Consecutive read errors on one file before the reader gives the file up for this scan.
  static constexpr int kMaxReadErrors = 10;
  // Retention used when the setting is not positive.
  static constexpr int64_t kDefaultRetention = 86400;
  // Longest line the store writes and a reader takes (line feed excluded).
  static constexpr size_t kMaxLineBytes = size_t{1} << 20;
  // Longest wait of an idle reader with a directory watch.
  static constexpr std::chrono::seconds kMaxIdleWait{60};

  ResendStore(TransferSender& sender, Clock& clock, Random& random, ResendSettingsFn settings,
              DeliveryStats& stats = GlobalDeliveryStats());
  ResendStore(const ResendStore&) = delete;
  ResendStore& operator=(const ResendStore&) = delete;

  // ---- Storing ----

  // Appends `batch` to the current file of `dir`, starting a new file when the current one is
  // older than splittime, within the directory's cap. Failures are logged; a batch whose file
  // cannot be opened is lost.
  void startToStore(const std::string& dir, const Batch& batch);

  // Picks the file of `dir` to append to: the newest file when it is at most splittime old,
  // else a new empty file named by the current time (which becomes storeTimeStamp). Creates
  // the directory when missing. Empty when the directory cannot be created or listed or the new
  // file cannot be created (each logged).
  std::optional<std::string> getDataFileName(const std::string& dir);

  // Appends the lines of `batch` to `dir`/`name` through a 4096-byte buffer, marking `name` as
  // being written meanwhile. Write errors are logged per sample.
  void StoreThroughBuff(const std::string& dir, const std::string& name, const Batch& batch);

  // The start time of the file most recently started by this store, 0 before the first. Shared
  // by all directories, so they use the same names while a period lasts.
  int64_t storeTimeStamp() const { return store_time_stamp_.load(); }

  // ---- Reading ----

  // Scans `dir`: deletes files older than retentiontime (except the one being appended to)
  // and returns the files that are older than splittime and not being written, in ascending
  // order of time. Empty when `dir` is missing or cannot be listed (the latter logged).
  std::vector<StoreFile> getFileNameArr(const std::string& dir);

  // One pass of the reader: scans `dir`, sets the directory's latest file and sends the
  // eligible files from the newest to the oldest, stopping at the first one not completely
  // delivered. True when every eligible file was delivered (also when there was none).
  bool RunOnce(const std::string& dir);

  // The reader loop: waits one second, runs a pass, and again, until Stop(). With a directory
  // watch an idle reader waits longer (see the top of this file).
  void RunReader(const std::string& dir);

  // Gives readers started from now on a watch on their directory. Call before the readers start.
  void WatchDirectories(DirWatchFactory factory);

  // Ends RunReader loops and persistent retries at their next check; wakes idle readers.
  void Stop();

  // Sends the file at `path` in chunks and deletes it when all were delivered. False when the
  // file could not be opened or read or a chunk could not be delivered; the file then stays.
  // `dir` is the reader's directory as the reader names it (default: the file's parent).
  bool ReadThroughBuff(const std::string& path, const std::string& dir = "");

  // True when the newest eligible file of `dir` (scanned now) differs from the one the
  // latest pass of `dir`'s reader started with. Each directory is judged on its own, so one
  // reader never gives up a file because the other directory changed.
  bool checkLatestFileChange(const std::string& dir);

  // The newest eligible name found by the latest pass over `dir` (0 before the first).
  int64_t LatestFileName(const std::string& dir);

  FileStateMap& file_states() { return file_states_; }
  // What waits in each directory, for the status route.
  const ResendBacklog& backlog() const { return backlog_; }

 private:
  // What a scan saw besides the eligible files: whether the next pass may wait for a change.
  struct ScanNotes {
    bool busy = false;             // a file being written, or a deletion that failed
    int64_t next_due = INT64_MAX;  // the earliest second at which a file falls due
  };
  std::vector<StoreFile> scanDir(const std::string& dir, ScanNotes* notes);
  // RunOnce, noting what the scan saw; `notes->busy` also when a file was sent or tried.
  bool runCountedPass(const std::string& dir, ScanNotes* notes);
  // The time up to which an idle reader of `dir` may wait, after a pass that found nothing.
  Clock::time_point idleUntil(const ScanNotes& notes);

  int64_t NowSeconds();
  void PauseSeconds(int64_t n);
  int64_t Retention(const ResendSettings& settings);
  // Up to three attempts; true on success.
  bool sendData(Batch& chunk, bool gray);
  // Retries until success (true) or until a newer file becomes eligible in `dir` or Stop()
  // (false).
  bool persistentSend(Batch& chunk, bool gray, const std::string& dir);
  bool Deliver(Batch& chunk, bool gray, const std::string& dir) {
    return sendData(chunk, gray) || persistentSend(chunk, gray, dir);
  }
  // Makes room for `incoming` bytes in `dir` under the cap, removing the oldest closed files
  // first; false when the bytes still do not fit. store_mu_ must be held.
  bool makeRoom(const std::string& dir, const std::string& current, int64_t incoming,
                int64_t cap);
  // Appends `lines` to `dir`/`name`, marking it as being written.
  void appendLines(const std::string& dir, const std::string& name,
                   const std::vector<StoreLine>& lines);
  // Counts and logs samples lost to the cap or a full disk.
  void countDropped(int64_t samples);
  // Deletes `path` (named `name`) after a complete delivery of its first `read_bytes`, unless
  // a store appends to it meanwhile or has grown it.
  void removeDelivered(const std::string& dir, const std::string& path, const std::string& name,
                       int fd, int64_t read_bytes);

  TransferSender& sender_;
  Clock& clock_;
  Random& random_;
  ResendSettingsFn settings_;
  DeliveryStats& stats_;
  FileStateMap file_states_;
  ResendBacklog backlog_;
  std::atomic<int64_t> store_time_stamp_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> retention_logged_{false};
  std::mutex store_mu_;  // serializes startToStore
  // Held by a store while it marks a file as being written and opens it, and by a reader while
  // it checks that mark and deletes; so a file is never deleted under a store's open handle.
  std::mutex unlink_mu_;
  // Guarded by store_mu_: an upper bound of each directory's bytes, kept by the stores (the
  // readers only ever lower the true figure); read again from the disk near the cap.
  std::map<std::string, int64_t> dir_bytes_;
  std::mutex latest_mu_;
  std::map<std::string, int64_t> latest_;  // guarded by latest_mu_: per directory
  std::mutex watch_mu_;
  DirWatchFactory watch_factory_;   // guarded by watch_mu_
  std::vector<DirWatch*> watches_;  // guarded by watch_mu_: those of running readers
};

// ---- The process-wide store ----

// Creates the process-wide store over `sender` with the system clock, the system random source,
// the current configuration and inotify watches on the directories. Later calls return the first
// store unchanged. The store lives until the process ends (its reader tasks never stop).
ResendStore& InstallResendStore(TransferSender& sender);

// The process-wide store; null before InstallResendStore.
ResendStore* GlobalResendStore();

// startToStore on the process-wide store (logged and dropped when there is none).
void startToStore(const std::string& dir, const Batch& batch);

// Starts the reader task for `dir` on the process-wide store and returns at once.
void StartResendReader(const std::string& dir);

}  // namespace k3::delivery

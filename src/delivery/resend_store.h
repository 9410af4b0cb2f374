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
// Tasks: one reader per directory (FillPointTimmer), started once and running for the life of
// the process. Stores come from the receive queue's sending task.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "delivery/batch.h"
#include "delivery/delivery_stats.h"
#include "delivery/file_state_map.h"

namespace k3::delivery {

// The configuration values the store reads, fetched afresh at every point of use.
struct ResendSettings {
  int64_t splittime = 0;      // seconds a file is appended to; minimum age before a resend
  int64_t retentiontime = 0;  // age in seconds after which a file is deleted unsent
  std::string datadir;        // the transfer service's directory (watched for newer files)
};
using ResendSettingsFn = std::function<ResendSettings()>;

// The `resend` section of the current configuration record.
ResendSettings ConfigResendSettings();

// One store file found by a scan.
struct StoreFile {
  int64_t time = 0;  // the name as a number
  std::string name;  // the entry's name as found in the directory
  bool operator==(const StoreFile&) const = default;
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

  ResendStore(TransferSender& sender, Clock& clock, Random& random, ResendSettingsFn settings,
              DeliveryStats& stats = GlobalDeliveryStats());
  ResendStore(const ResendStore&) = delete;
  ResendStore& operator=(const ResendStore&) = delete;

  // ---- Storing ----

  // Appends `batch` to the current file of `dir`, starting a new file when the current one is
  // older than splittime. Failures are logged; a batch whose file cannot be opened is lost.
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

  // Scans `dir`: deletes files older than retentiontime and returns the files that are older
  // than splittime and not being written, in ascending order of time. Empty when `dir` is
  // missing or cannot be listed (the latter logged).
  std::vector<StoreFile> getFileNameArr(const std::string& dir);

  // One pass of the reader: scans `dir`, sets LatestFileName and sends the eligible files from
  // the newest to the oldest, stopping at the first one not completely delivered. True when
  // every eligible file was delivered (also when there was none).
  bool RunOnce(const std::string& dir);

  // The reader loop: waits one second, runs a pass, and again, until Stop().
  void RunReader(const std::string& dir);

  // Ends RunReader loops and persistent retries at their next check.
  void Stop() { stopped_.store(true); }

  // Sends the file at `path` in chunks and deletes it when all were delivered. False when the
  // file could not be opened or read or a chunk could not be delivered; the file then stays.
  bool ReadThroughBuff(const std::string& path);

  // True when the newest eligible file of datadir (scanned now) differs from LatestFileName.
  bool checkLatestFileChange();

  // The newest eligible name found by the latest scan of any reader.
  int64_t LatestFileName() const { return latest_file_name_.load(); }

  FileStateMap& file_states() { return file_states_; }

 private:
  int64_t NowSeconds();
  void PauseSeconds(int64_t n);
  // Up to three attempts; true on success.
  bool sendData(Batch& chunk, bool gray);
  // Retries until success (true) or until a newer file becomes eligible or Stop() (false).
  bool persistentSend(Batch& chunk, bool gray);
  bool Deliver(Batch& chunk, bool gray) {
    return sendData(chunk, gray) || persistentSend(chunk, gray);
  }

  TransferSender& sender_;
  Clock& clock_;
  Random& random_;
  ResendSettingsFn settings_;
  DeliveryStats& stats_;
  FileStateMap file_states_;
  std::atomic<int64_t> store_time_stamp_{0};
  std::atomic<int64_t> latest_file_name_{0};
  std::atomic<bool> stopped_{false};
  std::mutex store_mu_;  // serializes startToStore
};

// ---- The process-wide store ----

// Creates the process-wide store over `sender` with the system clock, the system random source
// and the current configuration. Later calls return the first store unchanged. The store lives
// until the process ends (its reader tasks never stop).
ResendStore& InstallResendStore(TransferSender& sender);

// The process-wide store; null before InstallResendStore.
ResendStore* GlobalResendStore();

// startToStore on the process-wide store (logged and dropped when there is none).
void startToStore(const std::string& dir, const Batch& batch);

// Starts the reader task for `dir` on the process-wide store and returns at once.
void FillPointTimmer(const std::string& dir);

}  // namespace k3::delivery

#pragma once

// The resend store: batches that could not be delivered are appended to files on local disk,
// one flat directory per destination, and a reader task per directory sends them again later.
// Delivery is at least once: a file whose delivery breaks off stays whole and is read again
// from its first line later.
//
// Its parts: the line I/O (line_file.h), the files of a directory with their naming, scans,
// retention and size cap (resend_files.h), and the reader of a directory with its loop,
// directory watch and replay (resend_reader.h). Each reader is told which service its files go
// to; the path of a directory plays no part in that.
//
// Tasks: one reader per directory (StartReader), started once and running for the life of the
// process. Stores come from the receive queue's sending task, which is given the store.
//
// An empty directory setting means ./var/resend (./var/resend_gray for the gray service),
// logged once.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "delivery/batch.h"
#include "delivery/batch_store.h"
#include "delivery/delivery_stats.h"
#include "delivery/dir_watch.h"
#include "delivery/file_state_map.h"
#include "delivery/resend_backlog.h"
#include "delivery/resend_files.h"
#include "delivery/resend_reader.h"
#include "delivery/resend_settings.h"
#include "delivery/retry_policy.h"

namespace k3::delivery {

// Thread-safe.
// The store's parts: the files (resend_files.h) and a reader per directory (resend_reader.h),
// over one file-state table and one backlog. The readers are made on first use and kept,
// guarded by readers_mu_.
class ResendStore final : public BatchStore {
 public:
  static constexpr size_t kChunkSize = ResendReader::kChunkSize;
  static constexpr int64_t kPauseSeconds = ResendReader::kPauseSeconds;
  static constexpr int64_t kDefaultRetention = ResendFiles::kDefaultRetention;
  static constexpr size_t kMaxLineBytes = ResendFiles::kMaxLineBytes;
  static constexpr std::chrono::seconds kMaxIdleWait = ResendReader::kMaxIdleWait;

  // Chunks are tried as `retry` says (the usual three attempts unless given).
  ResendStore(TransferSender& sender, Clock& clock, Random& random, ResendSettingsFn settings,
              DeliveryStats& stats, RetryPolicy retry = {});
  ResendStore(const ResendStore&) = delete;
  ResendStore& operator=(const ResendStore&) = delete;

  // ---- Storing (see ResendFiles) ----

  void StoreBatch(const std::string& dir, const Batch& batch) { files_.Store(dir, batch); }
  void Store(const std::string& dir, Batch& batch) override { StoreBatch(dir, batch); }
  std::optional<std::string> ChooseFile(const std::string& dir) {
    return files_.ChooseFile(dir);
  }
  void AppendToFile(const std::string& dir, const std::string& name, const Batch& batch) {
    files_.Append(dir, name, batch);
  }
  int64_t LastFileStart() const { return files_.LastFileStart(); }

  // ---- Reading (see ResendReader) ----

  std::vector<StoreFile> ScanFiles(const std::string& dir) { return files_.Scan(dir); }
  bool RunOnce(Service service, const std::string& dir) {
    return Reader(service, dir).RunOnce();
  }
  void RunReader(Service service, const std::string& dir) { Reader(service, dir).Run(); }
  bool LatestFileChanged(Service service, const std::string& dir) {
    return Reader(service, dir).LatestFileChanged();
  }
  // 0 when `dir` has no reader yet.
  int64_t LatestFileName(const std::string& dir);

  // Gives readers made from now on a watch on their directory. Call before the readers start.
  void WatchDirectories(DirWatchFactory factory);
  // Readers made from now on report each chunk their service took to `answered`. Call before
  // the readers start.
  void ReportDeliveries(ServiceAnsweredFn answered);

  // Starts a task running the reader of `dir` for `service` and returns at once. The task runs
  // until Stop(); the store must outlive it (the agent's store lives as long as the process).
  void StartReader(Service service, const std::string& dir);

  // Stops every reader, those made later included.
  void Stop();

  // The reader of `dir`, made on first use to send to `service`. A directory has one reader:
  // a later call for it with another service gets the reader it has.
  ResendReader& Reader(Service service, const std::string& dir);

  FileStateMap& file_states() { return file_states_; }
  // What waits in each directory, for the status route.
  const ResendBacklog& backlog() const { return backlog_; }

 private:
  // Constant after construction.
  TransferSender& sender_;
  Clock& clock_;
  Random& random_;
  const ResendSettingsFn settings_;
  DeliveryStats& stats_;
  const RetryPolicy retry_;

  FileStateMap file_states_;
  ResendBacklog backlog_;
  ResendFiles files_;

  std::mutex readers_mu_;
  // Guarded by readers_mu_.
  DirWatchFactory watch_factory_;
  ServiceAnsweredFn answered_;
  bool stopped_ = false;
  std::map<std::string, std::unique_ptr<ResendReader>> readers_;  // by directory
};

}  // namespace k3::delivery

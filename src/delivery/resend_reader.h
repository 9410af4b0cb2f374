#pragma once

// The reader of one resend directory: it looks at the directory, sends the eligible files
// again, newest first, in chunks of up to 1000 samples, and deletes each file once all of it was
// delivered. A file whose delivery breaks off stays whole and is read again from its first line
// later (at least once).
//
// The loop looks at the directory one second after its previous pass ended. With a directory
// watch a reader whose pass found nothing to send, nothing being written and nothing it failed
// to delete waits longer: until the directory changes, the next file falls due (to be sent or
// deleted by age), or at most kMaxIdleWait, which bounds how late a reload of the resend
// settings is seen. A file is therefore sent or deleted in the same second as with a scan every
// second.
//
// Replay is paced as replay_pacer.h says: with `resend.max_rate` chunks are cut to the rate and
// spaced by it, and the first chunk after start or after the service came back waits a random
// pause of up to `resend.max_replay_pause` seconds.
//
// A chunk the service refuses is retried until it is delivered, until a newer file becomes
// eligible in the directory (the reader then starts again with the newest data) or until Stop().
// Every delivered chunk is reported to the `answered` hook given at construction, so that the
// live path learns at once that the service is up again (it may be inside a back-off window).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "delivery/batch.h"
#include "delivery/delivery_stats.h"
#include "delivery/dir_watch.h"
#include "delivery/resend_backlog.h"
#include "delivery/resend_files.h"
#include "delivery/replay_pacer.h"
#include "delivery/resend_settings.h"
#include "delivery/retry_policy.h"
#include "delivery/service.h"

namespace k3::delivery {

// Thread-safe: Run() (or RunOnce()) is called by one task at a time; Stop() by anyone. Every
// wait goes through the injected Clock, every random pause length through the injected Random.
class ResendReader {
 public:
  static constexpr size_t kChunkSize = ReplayPacer::kMaxChunk;
  // Pauses between chunks and files are RandInt(kPauseSeconds) seconds.
  static constexpr int64_t kPauseSeconds = 33;
  // Consecutive read errors on one file before the reader gives the file up for this pass.
  static constexpr int kMaxReadErrors = 10;
  // Longest wait of an idle reader with a directory watch.
  static constexpr std::chrono::seconds kMaxIdleWait{60};

  // Everything passed in must outlive the instance. `watch` may be empty: no directory watch.
  // Each chunk is tried as `retry` says before the persistent retry takes over.
  // The files of `dir` are sent to `service`. `answered` (may be empty) is called on the
  // reader's task after each non-empty chunk the service took.
  ResendReader(Service service, std::string dir, ResendFiles& files, TransferSender& sender,
               Clock& clock, Random& random, ResendSettingsFn settings, DeliveryStats& stats,
               ResendBacklog& backlog, DirWatchFactory watch, const RetryPolicy& retry,
               ServiceAnsweredFn answered = {});
  ResendReader(const ResendReader&) = delete;
  ResendReader& operator=(const ResendReader&) = delete;

  Service service() const { return service_; }
  const std::string& dir() const { return dir_; }

  // One pass: scans the directory, sets the latest file and sends the eligible files from the
  // newest to the oldest, stopping at the first one not completely delivered. True when every
  // eligible file was delivered (also when there was none).
  bool RunOnce();

  // The loop: waits one second, runs a pass, and again, until Stop().
  void Run();

  // Ends Run() and persistent retries at their next check; wakes an idle Run(). Idempotent.
  void Stop();

  // Sends the file at `path` in chunks and deletes it when all were delivered. False when the
  // file could not be opened or read or a chunk could not be delivered; the file then stays.
  bool SendFile(const std::string& path);

  // True when the newest eligible file of the directory (scanned now) differs from the one the
  // latest pass started with.
  bool LatestFileChanged();

  // The newest eligible name found by the latest pass (0 before the first).
  int64_t LatestFileName() const { return latest_.load(); }

 private:
  // RunOnce, noting what the scan saw; `notes->busy` also when a file was sent or tried.
  bool runPass(ScanNotes* notes);
  // The time up to which an idle reader may wait, after a pass that found nothing.
  Clock::time_point idleUntil(const ScanNotes& notes);
  void PauseSeconds(int64_t n);
  // The attempts of the retry policy; true on success.
  bool sendData(Batch& chunk);
  // Retries until success (true) or until a newer file becomes eligible or Stop() (false).
  bool persistentSend(Batch& chunk);
  // The chunk's turn under the pacing, then sendData and, when that fails, persistentSend.
  bool Deliver(Batch& chunk);

  // Constant after construction.
  const Service service_;
  const std::string dir_;
  ResendFiles& files_;
  TransferSender& sender_;
  Clock& clock_;
  Random& random_;
  const ResendSettingsFn settings_;
  DeliveryStats& stats_;
  ResendBacklog& backlog_;
  const DirWatchFactory watch_factory_;
  const RetryPolicy& retry_;
  const ServiceAnsweredFn answered_;

  ReplayPacer pacer_;  // confined to the task running the reader
  std::atomic<bool> stopped_{false};
  std::atomic<int64_t> latest_{0};
  std::mutex watch_mu_;
  DirWatch* watch_ = nullptr;  // guarded by watch_mu_: the watch of a running Run()
};

}  // namespace k3::delivery

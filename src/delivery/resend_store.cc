/*
 * Ties one set of files, one file-state table and one backlog to a reader per directory. Readers
 * are created lazily under a mutex and copy the watch factory and delivery hook at that moment, so
 * both must be set beforehand.
 */
#include "delivery/resend_store.h"

#include <thread>

#include "base/thread_name.h"

namespace k3::delivery {

// The files receive the member settings_, as the parameter has already been moved from by then.
ResendStore::ResendStore(TransferSender& sender, Clock& clock, Random& random,
                         ResendSettingsFn settings, DeliveryStats& stats, RetryPolicy retry)
    : sender_(sender),
      clock_(clock),
      random_(random),
      settings_(std::move(settings)),
      stats_(stats),
      retry_(std::move(retry)),
      file_states_(clock),
      files_(clock, settings_, stats, file_states_, backlog_) {}

ResendReader& ResendStore::Reader(Service service, const std::string& dir) {
  std::lock_guard lock(readers_mu_);
  std::unique_ptr<ResendReader>& reader = readers_[dir];
  if (!reader) {
    reader = std::make_unique<ResendReader>(service, dir, files_, sender_, clock_, random_,
                                            settings_, stats_, backlog_, watch_factory_, retry_,
                                            answered_);
    // A reader made after Stop is stopped at birth, so its Run returns without a pass.
    if (stopped_) reader->Stop();
  }
  return *reader;
}

int64_t ResendStore::LatestFileName(const std::string& dir) {
  std::lock_guard lock(readers_mu_);
  auto it = readers_.find(dir);
  return it == readers_.end() ? 0 : it->second->LatestFileName();
}

void ResendStore::WatchDirectories(DirWatchFactory factory) {
  std::lock_guard lock(readers_mu_);
  watch_factory_ = std::move(factory);
}

void ResendStore::ReportDeliveries(ServiceAnsweredFn answered) {
  std::lock_guard lock(readers_mu_);
  answered_ = std::move(answered);
}

void ResendStore::Stop() {
  std::lock_guard lock(readers_mu_);
  stopped_ = true;
  for (auto& [dir, reader] : readers_) reader->Stop();
}

void ResendStore::StartReader(Service service, const std::string& dir) {
  ResendReader& reader = Reader(service, dir);
  // The detached thread holds a plain reference; it stays valid because the map owns readers
  // through pointers and never erases them while the store lives.
  std::thread([&reader] {
    NameThisThread(ReaderThreadName(reader.service()));
    reader.Run();
  }).detach();
}

}  // namespace k3::delivery

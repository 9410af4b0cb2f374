#include "delivery/resend_store.h"

#include <thread>

#include "base/thread_name.h"
#include "log/logger.h"

namespace k3::delivery {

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
                                            settings_, stats_, backlog_, watch_factory_, retry_);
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

void ResendStore::Stop() {
  std::lock_guard lock(readers_mu_);
  stopped_ = true;
  for (auto& [dir, reader] : readers_) reader->Stop();
}

// ---- The process-wide store ----

namespace {
std::atomic<ResendStore*> g_store{nullptr};
std::mutex g_store_mu;
}  // namespace

ResendStore& InstallResendStore(TransferSender& sender) {
  std::lock_guard lock(g_store_mu);
  if (ResendStore* s = g_store.load()) return *s;
  // Deliberately never destroyed: detached reader tasks use it until the process ends.
  auto* s = new ResendStore(sender, SystemClock(), SystemRandom(), ConfigResendSettings);
  s->WatchDirectories(InotifyDirWatch);
  g_store.store(s);
  return *s;
}

ResendStore* GlobalResendStore() { return g_store.load(); }

void startToStore(const std::string& dir, const Batch& batch) {
  ResendStore* s = GlobalResendStore();
  if (s == nullptr) {
    log::ERRORF("[cache][startToStore] resend store not started, {} samples dropped",
                batch.size());
    return;
  }
  s->startToStore(dir, batch);
}

void StartResendReader(Service service, const std::string& dir) {
  ResendStore* s = GlobalResendStore();
  if (s == nullptr) {
    log::ERRORF("[cache][FillPointTimmer] resend store not started, no reader for {}", dir);
    return;
  }
  std::thread([s, service, dir] {
    NameThisThread(ReaderThreadName(service));
    s->RunReader(service, dir);
  }).detach();
}

}  // namespace k3::delivery

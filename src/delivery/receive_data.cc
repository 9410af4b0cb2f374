#include "delivery/receive_data.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/thread_name.h"
#include "delivery/delivery_stats.h"
#include "delivery/resend_settings.h"
#include "log/logger.h"

namespace k3::delivery {

void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

ReceiveData::ReceiveData(int64_t queuelen, TransferSender& sender, BatchStore& store,
                         DeliveryStats& stats, Clock& clock, Random& random, ConfigSource config, OutputFunc out,
                         RetryPolicy retry)
    : sender_(sender),
      store_(store),
      stats_(stats),
      clock_(clock),
      random_(random),
      config_(std::move(config)),
      out_(std::move(out)),
      retry_(std::move(retry)),
      queue_(queuelen) {
  if (queuelen < 0) {
    log::WARNF("[cache][ReceiveData] package.queuelen {} is negative, using 0", queuelen);
  }
}

ReceiveData::~ReceiveData() { Stop(); }

bool ReceiveData::Put(MetricValuePtr sample) {
  return queue_.Put(std::move(sample), config_()->package.size);
}

void ReceiveData::StartConsumer(int64_t queueLen) {
  if (queueLen < 0) {
    log::WARNF("[cache][StoreMetricValue] queue length {} is negative, using 0", queueLen);
  }
  std::lock_guard lock(tasks_mu_);
  if (stopped_ || consumer_.joinable()) return;
  consumer_ = std::thread([this] {
    NameThisThread("k3-consume");
    consume();
  });
}

void ReceiveData::StartFlushTicks(int64_t frequency) {
  if (frequency <= 0) {
    log::WARNF("[cache][PackageDataTimer] package.frequency {} is not positive, flushing every {} s",
               frequency, kDefaultFlushSeconds);
    frequency = kDefaultFlushSeconds;
  }
  frequency = std::min(frequency, kMaxFlushSeconds);
  {
    std::lock_guard lock(tasks_mu_);
    if (stopped_) return;
    std::lock_guard flush(flush_mu_);
    if (flush_period_) return;
    flush_period_ = std::chrono::seconds(frequency);
    flush_next_ = clock_.Now() + *flush_period_;
  }
  // The consumer may be asleep without a tick to wake for (or about to be): it looks again.
  queue_.consumer_wake().Wake();
}

void ReceiveData::Stop() {
  std::lock_guard lock(tasks_mu_);
  if (stopped_) return;
  stopped_ = true;
  stopping_.store(true);
  queue_.Close();
  if (consumer_.joinable()) consumer_.join();
  std::lock_guard batch_lock(mu_);
  std::lock_guard flight(flight_mu_);
  batch_.clear();
}

int64_t ReceiveData::BatchSize() {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(batch_.size());
}

int64_t ReceiveData::nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch())
      .count();
}

bool ReceiveData::sleepUntil(Clock::time_point end) {
  while (!stopping_.load()) {
    const Clock::time_point now = clock_.Now();
    if (now >= end) return true;
    // Puts do not wake this sleep (the queue is not armed); a stop does.
    clock_.SleepUnlessWoken(std::chrono::ceil<std::chrono::milliseconds>(end - now),
                            queue_.consumer_wake());
  }
  return false;
}

void ReceiveData::consume() {
  if (!sleepUntil(clock_.Now() + std::chrono::seconds(RandInt(10)))) return;
  out_("[cache][PackageDataTimer] start consumer data.\n");
  // How long to sleep while no flush ticks (before StartFlushTicks): it wakes the consumer.
  constexpr std::chrono::milliseconds kNoTick = std::chrono::hours(1);
  for (;;) {
    if (stopping_.load()) return;
    // Queued samples first, so that a flush sends what was put before its tick; the tick is
    // looked at after every step, so a steady stream cannot hold it up.
    const Took took = takeSome();
    if (took == Took::kStopped) return;
    const Clock::time_point now = clock_.Now();
    const std::optional<Clock::time_point> tick = nextTick();
    if (tick && *tick <= now) {
      flushTick(now);
      continue;
    }
    if (took == Took::kSome) continue;
    // Only the consumer changes the batch outside a stop, so its size holds while it sleeps.
    if (!queue_.ArmWake(BatchSize())) continue;  // a put came in meanwhile, or the queue stopped
    clock_.SleepUnlessWoken(
        tick ? std::chrono::ceil<std::chrono::milliseconds>(*tick - now) : kNoTick,
        queue_.consumer_wake());
    queue_.Disarm();
  }
}

ReceiveData::Took ReceiveData::takeSome() {
  std::optional<int64_t> sent_at;
  {
    std::lock_guard lock(mu_);
    const int64_t size = config_()->package.size;
    std::optional<size_t> took;
    {
      std::lock_guard flight(flight_mu_);
      const int64_t room = std::max<int64_t>(size - static_cast<int64_t>(batch_.size()), 1);
      took = queue_.TakeUpTo(batch_, static_cast<size_t>(room));
    }
    if (!took) return Took::kStopped;
    if (*took == 0) return Took::kNone;
    if (!shut_down_.load() && static_cast<int64_t>(batch_.size()) >= size) sent_at = sendData();
  }
  if (sent_at) backoff_.Evaluate(*sent_at);
  return Took::kSome;
}

std::optional<Clock::time_point> ReceiveData::nextTick() {
  std::lock_guard flush(flush_mu_);
  if (!flush_period_) return std::nullopt;
  return flush_next_;
}

void ReceiveData::flushTick(Clock::time_point now) {
  {
    // Every tick due by now is handled by this one flush: one kept, the others dropped.
    std::lock_guard flush(flush_mu_);
    const Clock::time_point::duration period = *flush_period_;
    flush_next_ += period * ((now - flush_next_) / period + 1);
  }
  std::optional<int64_t> sent_at;
  {
    std::lock_guard lock(mu_);
    if (!shut_down_.load() && !batch_.empty()) sent_at = sendData();
  }
  if (sent_at) backoff_.Evaluate(*sent_at);
}

void ReceiveData::ServiceAnswered(Service service) {
  const bool gray = service == Service::kGray;
  ServiceBackoff& state = backoff_.Of(service);
  if (state.EndWindow(nowSeconds())) {
    log::INFOF("[cache][ServiceAnswered] the {} service took a replayed chunk: back-off ended",
               gray ? "gray transfer" : "transfer");
  }
}

void ReceiveData::storeBatch(const std::string& dir, bool gray) {
  std::lock_guard flight(flight_mu_);
  store_.Store(dir, batch_);
  const Clock::time_point now = clock_.Now();
  throughput_.batches_stored.Add(now);
  if (!gray) throughput_.samples_stored.Add(now, static_cast<int64_t>(batch_.size()));
}

int64_t ReceiveData::sendData() {
  const int64_t now = nowSeconds();
  backoff_.ReqCount.fetch_add(1);
  if (!batch_.empty()) throughput_.batches_sent.Add(clock_.Now());
  const std::shared_ptr<config::AgentConfig> cfg = config_();
  // Once the stop has begun a failed batch is stored whatever resend.enabled says: it failed
  // because the stop cancelled its call, not because the service refused it.
  auto keep_failed = [&] { return cfg->resend.enabled || shut_down_.load(); };

  if (backoff_.Transfer.InBackoff(now)) {
    storeBatch(ResendDataDir(*cfg), /*gray=*/false);
  } else if (!tryService(Service::kTransfer) && keep_failed()) {
    storeBatch(ResendDataDir(*cfg), /*gray=*/false);
  }

  ServiceBackoff& gray = backoff_.Gray;
  if (gray.InBackoff(now)) {
    out_(fmt::format(
        "===>[gray] reqNum: {}, success: {}, failed: {}, StartSleepTime: {}, sleep time: {}\n",
        backoff_.ReqCount.load(), gray.SuccessCount.load(), gray.FailedCount.load(),
        gray.StartSleepTime.load(), gray.SleepTime.load()));
    storeBatch(ResendDataDirGray(*cfg), /*gray=*/true);
  } else if (!cfg->transfer.gray.empty() && !tryService(Service::kGray) && keep_failed()) {
    storeBatch(ResendDataDirGray(*cfg), /*gray=*/true);
  }

  std::lock_guard flight(flight_mu_);
  batch_.clear();
  return now;
}

bool ReceiveData::tryService(Service service) {
  const bool gray = service == Service::kGray;
  ServiceBackoff& state = backoff_.Of(service);
  SendTrail trail;
  auto attempt = [&](int n) {
    Status st;
    int64_t samples = 0;
    {
      std::lock_guard flight(flight_mu_);
      st = SendTo(sender_, service, batch_, n, trail);
      samples = static_cast<int64_t>(batch_.size());
    }
    if (st.ok()) {
      state.SuccessCount.fetch_add(1);
      if (!gray) throughput_.samples_delivered.Add(clock_.Now(), samples);
    }
    return st;
  };
  RetryPolicy::Hooks hooks;
  hooks.give_up = [this] { return shut_down_.load(); };  // no retries once the stop has begun
  hooks.failed = [&](int n, const Status&) {
    state.FailedCount.fetch_add(1);
    if (gray) {
      log::ERRORF("[grpc][sendData] sender to transfer gray failed, retry {}", n);
    } else {
      log::ERRORF("[cache][sendData] ReceiveData， sender to transfer failed, retry {}", n);
    }
  };
  return retry_.Run(clock_, random_, RetryCounter(stats_, service), attempt, hooks);
}

namespace {

// Thread-safe: done is atomic, finished is guarded by mu.
// The stop's own sending of chunks to one service, on a task of its own so that the stop can
// stop waiting for it. The task works on copies, so the originals stay readable for the store
// whatever the task is doing when the wait ends.
struct StopSend {
  std::vector<Batch> chunks;
  std::atomic<size_t> done{0};  // chunks confirmed, in order
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;  // guarded by mu
};

Batch CopyOf(const Batch& chunk) {
  Batch copy;
  copy.reserve(chunk.size());
  for (const MetricValuePtr& s : chunk) {
    if (s) copy.push_back(std::make_unique<TransferRequest_MetricValue>(*s));
  }
  return copy;
}

}  // namespace

std::pair<int64_t, int64_t> ReceiveData::deliverOrStore(
    const Batch& samples, bool gray, const std::string& dir,
    std::chrono::steady_clock::time_point store_by) {
  std::vector<Batch> originals;
  for (size_t i = 0; i < samples.size(); i += kStopChunk) {
    Batch chunk;
    for (size_t j = i; j < std::min(samples.size(), i + kStopChunk); ++j) {
      if (samples[j]) chunk.push_back(std::make_unique<TransferRequest_MetricValue>(*samples[j]));
    }
    originals.push_back(std::move(chunk));
  }
  size_t confirmed = 0;
  ServiceBackoff& state = backoff_.Of(gray ? Service::kGray : Service::kTransfer);
  if (!state.InBackoff(nowSeconds()) && std::chrono::steady_clock::now() < store_by) {
    auto send = std::make_shared<StopSend>();
    for (const Batch& chunk : originals) send->chunks.push_back(CopyOf(chunk));
    TransferSender* sender = &sender_;
    std::thread([send, sender, gray] {
      NameThisThread("k3-stop-send");
      for (Batch& chunk : send->chunks) {
        Status st = gray ? sender->UpdateGray(chunk) : sender->Update(chunk, 0);
        if (!st.ok()) break;
        send->done.fetch_add(1);
      }
      std::lock_guard lock(send->mu);
      send->finished = true;
      send->cv.notify_all();
    }).detach();
    std::unique_lock lock(send->mu);
    send->cv.wait_until(lock, store_by, [&] { return send->finished; });
    confirmed = send->done.load();
  }
  int64_t delivered = 0;
  int64_t stored = 0;
  for (size_t i = 0; i < originals.size(); ++i) {
    if (i < confirmed) {
      delivered += static_cast<int64_t>(originals[i].size());
    } else {
      store_.Store(dir, originals[i]);
      stored += static_cast<int64_t>(originals[i].size());
    }
  }
  return {delivered, stored};
}

namespace {

// Takes `lock` by `until`, cancelling the sender's calls again every 50 ms meanwhile: a call
// the consumer began just after the stop's first cancel would otherwise run to its end (or its
// time-out) and hold the batch past the stop's budget.
template <typename Lock>
bool LockWhileCancelling(Lock& lock, std::chrono::steady_clock::time_point until,
                         TransferSender& sender) {
  for (;;) {
    const auto step = std::min(until, std::chrono::steady_clock::now() +
                                          std::chrono::milliseconds(50));
    if (lock.try_lock_until(step)) return true;
    if (step >= until) return false;
    sender.CancelCalls();
  }
}

}  // namespace

ReceiveData::ShutdownOutcome ReceiveData::Shutdown(
    std::chrono::steady_clock::time_point deadline) {
  ShutdownOutcome out;
  if (shut_down_.exchange(true)) return out;
  stopping_.store(true);
  queue_.Drain();  // the consumer ends; passes under way are still accepted
  sender_.CancelCalls();
  const std::shared_ptr<config::AgentConfig> cfg = config_();
  const bool gray = !cfg->transfer.gray.empty();
  const std::string dir = ResendDataDir(*cfg);
  const std::string gray_dir = ResendDataDirGray(*cfg);
  const auto store_by = deadline - kStoreReserve;

  Batch rest;  // what the stop sends or stores itself
  std::unique_lock lock(mu_, std::defer_lock);
  const bool have_batch = LockWhileCancelling(lock, store_by, sender_);
  if (have_batch) {
    std::lock_guard flight(flight_mu_);
    for (MetricValuePtr& s : batch_) rest.push_back(std::move(s));
    batch_.clear();
  } else {
    // A send still holds the batch (a wait between attempts, or a call that did not end when
    // cancelled): store the batch as it stands; the send may still deliver it too.
    std::unique_lock flight(flight_mu_, std::defer_lock);
    if (LockWhileCancelling(flight, deadline, sender_)) {
      store_.Store(dir, batch_);
      if (gray) store_.Store(gray_dir, batch_);
      out.stored += static_cast<int64_t>(batch_.size());
    } else {
      log::ERRORF("[cache][Shutdown] a send in progress did not end in time, its batch is lost");
    }
  }
  for (MetricValuePtr& s : queue_.Close()) rest.push_back(std::move(s));
  if (rest.empty()) return out;

  const auto none = std::chrono::steady_clock::time_point::min();
  auto [delivered, stored] = deliverOrStore(rest, false, dir, have_batch ? store_by : none);
  out.delivered += delivered;
  out.stored += stored;
  if (gray) (void)deliverOrStore(rest, true, gray_dir, have_batch ? store_by : none);
  return out;
}

}  // namespace k3::delivery

#include "delivery/receive_data.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "delivery/delivery_stats.h"
#include "log/logger.h"

namespace k3::delivery {

void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

ReceiveData::ReceiveData(int64_t queuelen, TransferSender& sender, StoreFunc store,
                         Clock& clock, Random& random, ConfigSource config, OutputFunc out)
    : sender_(sender),
      store_(std::move(store)),
      clock_(clock),
      random_(random),
      config_(std::move(config)),
      out_(std::move(out)),
      queue_(queuelen) {
  if (queuelen < 0) {
    log::WARNF("[cache][ReceiveData] package.queuelen {} is negative, using 0", queuelen);
  }
}

ReceiveData::~ReceiveData() { Stop(); }

bool ReceiveData::Put(MetricValuePtr sample) { return queue_.Put(std::move(sample)); }

void ReceiveData::StoreMetricValue(int64_t queueLen) {
  if (queueLen < 0) {
    log::WARNF("[cache][StoreMetricValue] queue length {} is negative, using 0", queueLen);
    queueLen = 0;
  }
  std::lock_guard lock(tasks_mu_);
  if (stopped_ || consumer_.joinable()) return;
  consumer_ = std::thread([this, queueLen] { consume(queueLen); });
}

void ReceiveData::PackageDataTimer(int64_t frequency) {
  if (frequency <= 0) {
    log::WARNF("[cache][PackageDataTimer] package.frequency {} is not positive, flushing every {} s",
               frequency, kDefaultFlushSeconds);
    frequency = kDefaultFlushSeconds;
  }
  frequency = std::min(frequency, kMaxFlushSeconds);
  std::lock_guard lock(tasks_mu_);
  if (stopped_ || flusher_.joinable()) return;
  flusher_ = std::thread([this, frequency] { flushLoop(frequency); });
}

void ReceiveData::Stop() {
  std::lock_guard lock(tasks_mu_);
  if (stopped_) return;
  stopped_ = true;
  stopping_.store(true);
  queue_.Close();
  if (consumer_.joinable()) consumer_.join();
  if (flusher_.joinable()) flusher_.join();
  std::lock_guard batch_lock(mu_);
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

void ReceiveData::consume(int64_t queueLen) {
  clock_.SleepFor(std::chrono::seconds(RandInt(10)));
  if (stopping_.load()) return;
  out_("[cache][PackageDataTimer] start consumer data.\n");
  for (;;) {
    MetricValuePtr sample = queue_.Take();
    if (!sample) return;  // stopped
    // Producers that were waiting refill the queue at once: the taken sample is shed then.
    if (queue_.size() >= queueLen) {
      log::ERRORF("[cache][StoreMetricValue] receiveQueue len exceed!");
      continue;
    }
    std::optional<int64_t> sent_at;
    {
      std::lock_guard lock(mu_);
      batch_.push_back(std::move(sample));
      if (static_cast<int64_t>(batch_.size()) >= config_()->package.size) sent_at = sendData();
    }
    if (sent_at) backoff_.Evaluate(*sent_at);
  }
}

void ReceiveData::flushLoop(int64_t frequency) {
  using std::chrono::seconds;
  const seconds period(frequency);
  Clock::time_point next = clock_.Now() + period;
  while (!stopping_.load()) {
    const Clock::time_point now = clock_.Now();
    if (now < next) {
      clock_.SleepFor(std::chrono::ceil<std::chrono::milliseconds>(next - now));
      continue;
    }
    // Every tick due by now is handled by this one flush: one kept, the others dropped.
    next += period * ((now - next) / period + 1);
    std::optional<int64_t> sent_at;
    {
      std::lock_guard lock(mu_);
      if (!batch_.empty()) sent_at = sendData();
    }
    if (sent_at) backoff_.Evaluate(*sent_at);
  }
}

int64_t ReceiveData::sendData() {
  const int64_t now = nowSeconds();
  backoff_.ReqCount.fetch_add(1);
  const std::shared_ptr<config::GlobalConfig> cfg = config_();

  if (backoff_.Transfer.WindowOpen(now)) {
    store_(cfg->resend.datadir, batch_);
  } else if (!tryService(false) && cfg->resend.enabled) {
    store_(cfg->resend.datadir, batch_);
  }

  ServiceBackoff& gray = backoff_.Gray;
  if (gray.WindowOpen(now)) {
    out_(fmt::format(
        "===>[gray] reqNum: {}, success: {}, failed: {}, StartSleepTime: {}, sleep time: {}\n",
        backoff_.ReqCount.load(), gray.SuccessCount.load(), gray.FailedCount.load(),
        gray.StartSleepTime.load(), gray.SleepTime.load()));
    store_(cfg->resend.datadirgray, batch_);
  } else if (!cfg->transfer.gray.empty() && !tryService(true) && cfg->resend.enabled) {
    store_(cfg->resend.datadirgray, batch_);
  }

  batch_.clear();
  return now;
}

bool ReceiveData::tryService(bool gray) {
  DeliveryStats& stats = GlobalDeliveryStats();
  std::atomic<int64_t>& retries = gray ? stats.TransferGrayRetryNum : stats.TransferRetryNum;
  ServiceBackoff& state = gray ? backoff_.Gray : backoff_.Transfer;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      retries.fetch_add(1);
      clock_.SleepFor(std::chrono::seconds(RandInt(attempt == 1 ? 5 : 30)));
    }
    Status st = gray ? sender_.UpdateGary(batch_) : sender_.Update(batch_, attempt);
    if (st.ok()) {
      state.SuccessCount.fetch_add(1);
      return true;
    }
    state.FailedCount.fetch_add(1);
    if (gray) {
      log::ERRORF("[grpc][sendData] sender to transfer gray failed, retry {}", attempt);
    } else {
      log::ERRORF("[cache][sendData] ReceiveData， sender to transfer failed, retry {}", attempt);
    }
  }
  return false;
}

namespace {

std::mutex& cacheMu() {
  static std::mutex mu;
  return mu;
}

// Guarded by cacheMu().
std::shared_ptr<ReceiveData>& cacheCell() {
  static std::shared_ptr<ReceiveData> cell;
  return cell;
}

}  // namespace

std::shared_ptr<ReceiveData> InitReceiveData(int64_t queuelen, TransferSender& sender,
                                             StoreFunc store) {
  auto rd = std::make_shared<ReceiveData>(queuelen, sender, std::move(store), SystemClock(),
                                          SystemRandom());
  std::lock_guard lock(cacheMu());
  cacheCell() = rd;
  return rd;
}

std::shared_ptr<ReceiveData> ReceiveDataCache() {
  std::lock_guard lock(cacheMu());
  return cacheCell();
}

}  // namespace k3::delivery

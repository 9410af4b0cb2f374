// The receive queue and batching: batch sizes, the flush task, queue overflow, retries and the
// resend store, back-off windows, the gray transfer service and back-pressure on producers.
// Every wait runs on a manual clock, so nothing here sleeps for real beyond short polls.

#include "delivery/receive_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testutil/manual_clock.h"
#include "core/clock.h"
#include "core/config.h"
#include "delivery/delivery_stats.h"
#include "log/logger.h"
#include "testutil/temp_dir.h"

namespace k3::delivery {
namespace {

using testing::FakeRandom;
using testing::ManualClock;

using std::chrono::seconds;
using namespace std::chrono_literals;

constexpr int64_t kStart = 1'700'000'000;  // virtual start time, seconds since the epoch
const std::string kDir = "/var/k3/resend";
const std::string kGrayDir = "/var/k3/resend_gray";
// The full-width comma of the transfer failure line.
const std::string kTransferFailed =
    "[ERROR][cache][sendData] ReceiveData\xef\xbc\x8c sender to transfer failed, retry ";
const std::string kGrayFailed = "[ERROR][grpc][sendData] sender to transfer gray failed, retry ";

// One handing-over of a batch to a service or to the store.
struct Call {
  std::string what;  // "update", "gray" or the store directory
  int attempt = 0;
  std::vector<const TransferRequest_MetricValue*> samples;
  std::vector<int64_t> timestamps;  // of the samples, read during the call
};

// Thread-safe: state guarded by mu_.
// Records every call; fails while told to; optionally holds calls until opened. CancelCalls
// makes the calls held at that moment fail at once, as the transfer client's cancellation.
class FakeSender final : public TransferSender, public BatchStore {
 public:
  std::atomic<bool> update_ok{true};
  std::atomic<bool> gray_ok{true};

  Status Update(Batch& batch, int attempt) override {
    return record("update", attempt, batch, update_ok);
  }
  Status UpdateGray(Batch& batch) override { return record("gray", 0, batch, gray_ok); }
  void Store(const std::string& dir, Batch& batch) override {
    (void)record(dir, 0, batch, true, /*holdable=*/false);
  }
  void CancelCalls() override {
    std::lock_guard lock(mu_);
    ++cancels_;
    cv_.notify_all();
  }
  // Timestamps of the samples handed over as `what`.
  std::vector<int64_t> Timestamps(const std::string& what) {
    std::lock_guard lock(mu_);
    std::vector<int64_t> out;
    for (const Call& c : calls_) {
      if (c.what == what) out.insert(out.end(), c.timestamps.begin(), c.timestamps.end());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Waits until no call is in progress.
  bool WaitIdle() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ == 0; });
  }

  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  // Calls wait before they begin (a cancel meanwhile does not reach them) until Ungate().
  void Gate() {
    std::lock_guard lock(mu_);
    gated_ = true;
  }
  void Ungate() {
    std::lock_guard lock(mu_);
    gated_ = false;
    cv_.notify_all();
  }
  int Cancels() {
    std::lock_guard lock(mu_);
    return cancels_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  bool WaitForHeldCall() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ > 0; });
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count(const std::string& what) {
    std::lock_guard lock(mu_);
    return std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.what == what; });
  }
  size_t Total() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

 private:
  Status record(const std::string& what, int attempt, Batch& batch, bool ok,
                bool holdable = true) {
    std::unique_lock lock(mu_);
    Call c{what, attempt, {}, {}};
    for (const auto& s : batch) {
      c.samples.push_back(s.get());
      c.timestamps.push_back(s->timestamp());
    }
    calls_.push_back(std::move(c));
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !holdable || !gated_; });  // not begun yet: no cancel reaches it
    const int cancels = cancels_;
    cv_.wait(lock, [&] { return !holdable || !held_ || cancels_ != cancels; });
    const bool cancelled = holdable && held_;
    --waiting_;
    cv_.notify_all();
    if (ok && !cancelled) return Status::Ok();
    return Error{"unavailable"};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::vector<Call> calls_;
  bool held_ = false;
  bool gated_ = false;
  int waiting_ = 0;
  int cancels_ = 0;
};

// Polls `pred` for up to ten seconds of real time.
bool Eventually(const std::function<bool()>& pred) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

MetricValuePtr Sample(int64_t i) {
  auto s = std::make_unique<TransferRequest_MetricValue>();
  s->set_metric("sys.host.test");
  s->set_timestamp(i);
  return s;
}

struct Settings {
  int64_t size = 1;
  int64_t queuelen = 100;
  int64_t frequency = 3600;
  const char* gray = "";  // name of the gray transfer service
  bool resend = true;
};

class ReceiveDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log::TryInitLogger(logdir_.path().string(), "t_", ".log", 1, "DEBUG").ok());
  }
  void TearDown() override {
    clock_.Release();
    sender_.Open();
    if (rd_) rd_->Stop();
    rd_.reset();
    log::Flush();
  }

  void Start(const Settings& s, Random& random) {
    auto cfg = std::make_shared<config::AgentConfig>();
    cfg->package.size = s.size;
    cfg->package.frequency = s.frequency;
    cfg->package.queuelen = s.queuelen;
    cfg->transfer.gray = s.gray;
    cfg->resend.enabled = s.resend;
    cfg->resend.datadir = kDir;
    cfg->resend.datadirgray = kGrayDir;
    rd_ = std::make_unique<ReceiveData>(
        s.queuelen, sender_, sender_, stats_,
        clock_, random, [cfg] { return cfg; },
        [this](std::string_view text) {
          std::lock_guard lock(out_mu_);
          out_ += text;
        });
    rd_->StartConsumer(s.queuelen);
    rd_->StartFlushTicks(s.frequency);
  }
  void Start(const Settings& s) { Start(s, random_); }

  // Puts one sample and waits until its batch (of one) has been sent.
  void SendOne() {
    const size_t before = sender_.Total();
    ASSERT_TRUE(rd_->Put(Sample(0)));
    ASSERT_TRUE(Eventually([&] { return sender_.Total() > before && rd_->BatchSize() == 0; }));
  }
  void SendMany(int n) {
    for (int i = 0; i < n; ++i) SendOne();
  }

  // Samples put and not yet sent: batched, or queued until the batch would be full or a tick.
  int64_t Gathered() { return rd_->QueueSize() + rd_->BatchSize(); }

  std::string Log() {
    log::Flush();
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(logdir_.path())) {
      all += testing::ReadFile(e.path());
    }
    return all;
  }
  std::string Out() {
    std::lock_guard lock(out_mu_);
    return out_;
  }

  testing::TempDir logdir_;
  ManualClock clock_;
  FakeRandom random_;
  FakeRandom longest_random_{/*max=*/true};
  FakeSender sender_;
  DeliveryStats stats_;
  std::unique_ptr<ReceiveData> rd_;
  std::mutex out_mu_;
  std::string out_;  // guarded by out_mu_
};

TEST_F(ReceiveDataTest, SteadyFlowSendsFullBatchesOfTheSamplesPut) {
  Start({.size = 100, .queuelen = 1000});
  std::vector<const TransferRequest_MetricValue*> put;
  for (int i = 0; i < 1000; ++i) {
    MetricValuePtr s = Sample(i);
    put.push_back(s.get());
    ASSERT_TRUE(rd_->Put(std::move(s)));
  }
  ASSERT_TRUE(Eventually([&] { return sender_.Total() == 10; }));
  std::vector<const TransferRequest_MetricValue*> sent;
  for (const Call& c : sender_.calls()) {
    EXPECT_EQ(c.what, "update");
    EXPECT_EQ(c.attempt, 0);
    EXPECT_EQ(c.samples.size(), 100u);
    sent.insert(sent.end(), c.samples.begin(), c.samples.end());
  }
  EXPECT_EQ(sent, put);  // the very samples put, in order: moved, never copied
  EXPECT_EQ(Out(), "[cache][PackageDataTimer] start consumer data.\n");
  EXPECT_EQ(random_.asked().front(), 10);
}

TEST_F(ReceiveDataTest, FlushTaskSendsWhateverHasGathered) {
  Start({.size = 100, .frequency = 5});
  ASSERT_TRUE(clock_.WaitForSleeper(5s));
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(rd_->Put(Sample(i)));
  ASSERT_TRUE(Eventually([&] { return Gathered() == 7; }));
  clock_.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return sender_.Total() == 1; }));
  EXPECT_EQ(sender_.calls()[0].samples.size(), 7u);

  // An empty batch is not sent.
  ASSERT_TRUE(clock_.WaitForSleeper(5s));
  clock_.Advance(5s);
  ASSERT_TRUE(clock_.WaitForSleeper(5s));  // the tick has been handled
  EXPECT_EQ(sender_.Total(), 1u);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rd_->Put(Sample(i)));
  ASSERT_TRUE(Eventually([&] { return Gathered() == 3; }));
  clock_.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return sender_.Total() == 2; }));
  EXPECT_EQ(sender_.calls()[1].samples.size(), 3u);
}

TEST_F(ReceiveDataTest, TicksDueDuringASendAreKeptOnceThenTheScheduleGoesOn) {
  Start({.size = 100, .frequency = 5});
  ASSERT_TRUE(clock_.WaitForSleeper(5s));
  ASSERT_TRUE(rd_->Put(Sample(0)));
  ASSERT_TRUE(Eventually([&] { return Gathered() == 1; }));
  sender_.Hold();
  clock_.Advance(5s);  // tick at +5: its send hangs in the service
  ASSERT_TRUE(sender_.WaitForHeldCall());
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(rd_->Put(Sample(i)));  // queued meanwhile
  clock_.Advance(11s);  // now +16: the ticks at +10 and +15 fell due during the send
  sender_.Open();
  // One of them is kept and flushes what was put before it; the next tick is at +20.
  ASSERT_TRUE(Eventually([&] { return sender_.Total() == 2; }));
  EXPECT_EQ(sender_.calls()[1].timestamps, (std::vector<int64_t>{1, 2, 3}));
  ASSERT_TRUE(clock_.WaitForSleeper(4s));
  EXPECT_EQ(sender_.Total(), 2u);
}

TEST_F(ReceiveDataTest, NonPositiveFrequencyFlushesEveryFiveSeconds) {
  Start({.size = 100, .frequency = 0});
  ASSERT_TRUE(rd_->Put(Sample(1)));
  ASSERT_TRUE(Eventually([&] { return Gathered() == 1; }));
  ASSERT_TRUE(clock_.WaitForSleeper(5s));
  clock_.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return sender_.Total() == 1; }));
  EXPECT_NE(Log().find("[WARN][cache][PackageDataTimer] package.frequency 0 is not positive"),
            std::string::npos);
}

TEST_F(ReceiveDataTest, HugeFrequencyIsCutToTenYears) {
  Start({.frequency = std::numeric_limits<int64_t>::max()});
  ASSERT_TRUE(clock_.WaitForSleeper(seconds(ReceiveData::kMaxFlushSeconds)));
  SendOne();
}

TEST_F(ReceiveDataTest, NonPositiveSizeSendsEverySampleAlone) {
  Start({.size = 0});
  SendMany(3);
  for (const Call& c : sender_.calls()) EXPECT_EQ(c.samples.size(), 1u);
  EXPECT_EQ(sender_.Total(), 3u);
}

class NoQueueTest : public ReceiveDataTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(NoQueueTest, EverySampleIsHandedOverAndSent) {
  Start({.size = 1, .queuelen = GetParam()});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rd_->Put(Sample(i)));
  ASSERT_TRUE(Eventually([&] { return sender_.Total() == 5; }));
  EXPECT_EQ(rd_->BatchSize(), 0);
}

INSTANTIATE_TEST_SUITE_P(ZeroAndNegative, NoQueueTest, ::testing::Values(0, -3));

TEST_F(ReceiveDataTest, FailingServiceIsRetriedStoredAndBackedOff) {
  const int64_t retries_before = stats_.TransferRetryNum;
  sender_.update_ok = false;
  Start({});

  // Each send: three attempts, then the store.
  SendOne();
  std::vector<Call> calls = sender_.calls();
  ASSERT_EQ(calls.size(), 4u);
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(calls[a].what, "update");
    EXPECT_EQ(calls[a].attempt, a);
  }
  EXPECT_EQ(calls[3].what, kDir);
  EXPECT_EQ(random_.asked(), (std::vector<int64_t>{10, 5, 30}));
  EXPECT_EQ(stats_.TransferRetryNum - retries_before, 2);
  const std::string log = Log();
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(CountOf(log, kTransferFailed + std::to_string(a) + "\n"), 1u) << log;
  }

  // The tenth send opens a 30 s window.
  SendMany(9);
  ASSERT_TRUE(Eventually([&] { return rd_->backoff().Transfer.SleepTime == 30; }));
  EXPECT_EQ(rd_->backoff().Transfer.StartSleepTime, kStart);
  EXPECT_EQ(sender_.Count("update"), 30u);
  EXPECT_EQ(sender_.Count(kDir), 10u);

  // During the window batches are stored at once.
  SendMany(4);
  clock_.Advance(29s);
  SendOne();
  EXPECT_EQ(sender_.Count("update"), 30u);
  EXPECT_EQ(sender_.Count(kDir), 15u);

  // After it the service is tried again; still failing at the next evaluation: 60 s.
  clock_.Advance(2s);
  SendMany(5);
  ASSERT_TRUE(Eventually([&] { return rd_->backoff().Transfer.SleepTime == 60; }));
  EXPECT_EQ(rd_->backoff().Transfer.StartSleepTime, kStart + 31);
  EXPECT_EQ(sender_.Count("update"), 45u);

  // One delivered batch among the next ten closes the back-off.
  SendOne();  // in the window
  clock_.Advance(61s);
  SendMany(4);
  sender_.update_ok = true;
  SendOne();
  sender_.update_ok = false;
  SendMany(4);
  ASSERT_TRUE(Eventually([&] { return rd_->backoff().Transfer.SleepTime == 0; }));
  EXPECT_EQ(rd_->backoff().Transfer.StartSleepTime, 0);

  // ... so the next window starts at 30 s again.
  SendMany(10);
  ASSERT_TRUE(Eventually([&] { return rd_->backoff().Transfer.SleepTime == 30; }));

  // Without a gray service nothing goes there.
  EXPECT_EQ(sender_.Count("gray"), 0u);
  EXPECT_EQ(sender_.Count(kGrayDir), 0u);
  EXPECT_EQ(Out().find("gray"), std::string::npos);
  EXPECT_EQ(Log().find("gray"), std::string::npos);
}

TEST_F(ReceiveDataTest, AReplayTheServiceTookEndsItsWindowAtOnce) {
  sender_.update_ok = false;
  sender_.gray_ok = false;
  Start({.gray = "/kestrel3/transfer_gray"});
  SendMany(10);
  ASSERT_TRUE(Eventually([&] {
    return rd_->backoff().Transfer.SleepTime == 30 && rd_->backoff().Gray.SleepTime == 30;
  }));
  rd_->ServiceAnswered(Service::kTransfer);  // a resend reader's chunk went through
  rd_->ServiceAnswered(Service::kTransfer);  // no window any more: nothing to log
  EXPECT_EQ(rd_->backoff().Transfer.SleepTime, 0);
  EXPECT_EQ(rd_->backoff().Transfer.StartSleepTime, 0);
  EXPECT_EQ(rd_->backoff().Gray.SleepTime, 30);  // the other service keeps its window
  EXPECT_EQ(CountOf(Log(), "[INFO][cache][ServiceAnswered] the transfer service took a replayed "
                           "chunk: back-off ended\n"),
            1u);

  // Within the old window the live batch is tried again, and it goes.
  sender_.update_ok = true;
  const size_t updates = sender_.Count("update");
  const size_t stored = sender_.Count(kDir);
  SendOne();
  EXPECT_EQ(sender_.Count("update"), updates + 1);
  EXPECT_EQ(sender_.Count(kDir), stored);
  EXPECT_EQ(sender_.Count("gray"), 30u);  // still backed off: stored without a try
}

TEST_F(ReceiveDataTest, WithoutResendFailuresAreLostButWindowBatchesStored) {
  sender_.update_ok = false;
  Start({.resend = false});
  SendMany(10);
  EXPECT_EQ(sender_.Count(kDir), 0u);
  ASSERT_TRUE(Eventually([&] { return rd_->backoff().Transfer.SleepTime == 30; }));
  SendOne();
  EXPECT_EQ(sender_.Count(kDir), 1u);
  EXPECT_EQ(sender_.Count("update"), 30u);
}

TEST_F(ReceiveDataTest, GrayServiceHasItsOwnRetriesStoreAndWindow) {
  const int64_t retries_before = stats_.TransferRetryNum;
  const int64_t gray_retries_before = stats_.TransferGrayRetryNum;
  sender_.gray_ok = false;
  Start({.gray = "/kestrel3/transfer_gray"});

  SendOne();
  std::vector<Call> calls = sender_.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].what, "update");
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(calls[i].what, "gray");
  EXPECT_EQ(calls[4].what, kGrayDir);
  EXPECT_EQ(calls[4].samples, calls[0].samples);  // the same batch went both ways
  EXPECT_EQ(stats_.TransferRetryNum, retries_before);
  EXPECT_EQ(stats_.TransferGrayRetryNum - gray_retries_before, 2);
  const std::string log = Log();
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(CountOf(log, kGrayFailed + std::to_string(a) + "\n"), 1u) << log;
  }

  // The gray window opens at the tenth send; the transfer service is not affected.
  SendMany(9);
  ASSERT_TRUE(Eventually([&] { return rd_->backoff().Gray.SleepTime == 30; }));
  EXPECT_EQ(rd_->backoff().Transfer.SleepTime, 0);
  SendOne();
  EXPECT_EQ(sender_.Count("update"), 11u);
  EXPECT_EQ(sender_.Count("gray"), 30u);
  EXPECT_EQ(sender_.Count(kGrayDir), 11u);
  EXPECT_EQ(sender_.Count(kDir), 0u);
  EXPECT_EQ(Out(),
            "[cache][PackageDataTimer] start consumer data.\n"
            "===>[gray] reqNum: 1, success: 0, failed: 0, StartSleepTime: " +
                std::to_string(kStart) + ", sleep time: 30\n");
}

TEST_F(ReceiveDataTest, WaitsComeFromTheClock) {
  sender_.update_ok = false;
  Start({}, longest_random_);
  ASSERT_TRUE(clock_.WaitForSleeper(9s));  // before consuming
  clock_.Advance(9s);
  ASSERT_TRUE(rd_->Put(Sample(1)));
  ASSERT_TRUE(clock_.WaitForSleeper(4s));  // before the second attempt
  EXPECT_EQ(sender_.Count("update"), 1u);
  clock_.Advance(4s);
  ASSERT_TRUE(clock_.WaitForSleeper(29s));  // before the third
  EXPECT_EQ(sender_.Count("update"), 2u);
  clock_.Advance(29s);
  ASSERT_TRUE(Eventually([&] { return sender_.Count(kDir) == 1; }));
  EXPECT_EQ(sender_.Count("update"), 3u);
}

TEST_F(ReceiveDataTest, ProducersWaitWhileASendHoldsTheBatch) {
  sender_.Hold();
  Start({.size = 1, .queuelen = 2});
  ASSERT_TRUE(rd_->Put(Sample(0)));
  ASSERT_TRUE(sender_.WaitForHeldCall());
  std::atomic<int> done{0};
  std::thread producer([&] {
    for (int i = 1; i <= 10; ++i) {
      if (!rd_->Put(Sample(i))) return;
      ++done;
    }
  });
  // The consumer is stuck in the send: two samples fill the queue, the third put waits.
  ASSERT_TRUE(Eventually([&] { return done == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(done, 2);
  EXPECT_EQ(rd_->QueueSize(), 2);

  sender_.Open();
  producer.join();
  EXPECT_EQ(done, 10);
  // Every sample accepted into the queue is sent, in order, although the producer refilled
  // the queue at once after every take.
  ASSERT_TRUE(Eventually([&] { return sender_.Total() == 11; }));
  int64_t expected = 0;
  for (const Call& c : sender_.calls()) {
    EXPECT_EQ(c.what, "update");
    ASSERT_EQ(c.timestamps.size(), 1u);
    EXPECT_EQ(c.timestamps[0], expected++);
  }
}

TEST_F(ReceiveDataTest, StopReleasesWaitingProducers) {
  sender_.Hold();
  Start({.size = 1, .queuelen = 1});
  ASSERT_TRUE(rd_->Put(Sample(0)));
  ASSERT_TRUE(sender_.WaitForHeldCall());
  ASSERT_TRUE(rd_->Put(Sample(1)));
  std::atomic<bool> producer_done{false};
  bool put_result = true;
  std::thread producer([&] {
    put_result = rd_->Put(Sample(2));  // the queue is full
    producer_done = true;
  });
  std::thread stopper([&] { rd_->Stop(); });  // waits for the send in progress
  ASSERT_TRUE(Eventually([&] { return producer_done.load(); }));
  producer.join();
  EXPECT_FALSE(put_result);
  sender_.Open();
  clock_.Release();
  stopper.join();
  EXPECT_FALSE(rd_->Put(Sample(3)));
}

TEST_F(ReceiveDataTest, ShutdownDeliversQueueAndBatchWhenTheServiceIsHealthy) {
  Start({.size = 100, .queuelen = 100, .gray = "gray-ns"});
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rd_->Put(Sample(i)));  // batched or still queued

  ReceiveData::ShutdownOutcome out = rd_->Shutdown(std::chrono::steady_clock::now() + 5s);

  EXPECT_EQ(out.delivered + out.stored, 10);
  const std::vector<int64_t> all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<int64_t> seen = sender_.Timestamps("update");
  std::vector<int64_t> stored = sender_.Timestamps(kDir);
  seen.insert(seen.end(), stored.begin(), stored.end());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, all);
  EXPECT_EQ(out.delivered, 10);
  EXPECT_EQ(sender_.Timestamps("gray"), all);
  EXPECT_FALSE(rd_->Put(Sample(11)));  // producers are refused from now on
  EXPECT_TRUE(sender_.WaitIdle());
}

TEST_F(ReceiveDataTest, ShutdownStoresWhatASlowServiceCannotTakeInTime) {
  // The service answers nothing: the send in progress holds the batch, more samples queue up.
  sender_.Hold();
  Start({.size = 1, .queuelen = 100, .resend = false});
  ASSERT_TRUE(rd_->Put(Sample(0)));
  ASSERT_TRUE(sender_.WaitForHeldCall());
  for (int i = 1; i < 6; ++i) ASSERT_TRUE(rd_->Put(Sample(i)));

  const auto begin = std::chrono::steady_clock::now();
  ReceiveData::ShutdownOutcome out = rd_->Shutdown(begin + 1500ms);
  const auto took = std::chrono::steady_clock::now() - begin;

  EXPECT_LT(took, 1500ms);
  // The cancelled send stored its batch (although resend.enabled is off: a stop is no
  // delivery failure), the stop stored the queued samples its own attempt could not deliver.
  EXPECT_EQ(sender_.Timestamps(kDir), (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(out.stored, 5);
  EXPECT_EQ(out.delivered, 0);
  sender_.Open();
  EXPECT_TRUE(sender_.WaitIdle());
}

TEST_F(ReceiveDataTest, ShutdownCancelsASendThatBeganAfterItsFirstCancel) {
  // The consumer's call begins only after the stop has cancelled the calls under way: the stop
  // cancels again while it waits, so the send lets the batch go and the batch is stored.
  sender_.Hold();
  sender_.Gate();
  Start({.size = 1, .queuelen = 100, .resend = false});
  ASSERT_TRUE(rd_->Put(Sample(0)));
  ASSERT_TRUE(sender_.WaitForHeldCall());

  ReceiveData::ShutdownOutcome out;
  std::thread stopper([&] { out = rd_->Shutdown(std::chrono::steady_clock::now() + 10s); });
  EXPECT_TRUE(Eventually([&] { return sender_.Cancels() > 0; }));
  sender_.Ungate();
  stopper.join();

  EXPECT_EQ(sender_.Timestamps(kDir), (std::vector<int64_t>{0}));
  sender_.Open();
  EXPECT_TRUE(sender_.WaitIdle());
}

}  // namespace
}  // namespace k3::delivery

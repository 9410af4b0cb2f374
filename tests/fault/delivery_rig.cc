#include "fault/delivery_rig.h"

#include <cstdio>

#include <gtest/gtest.h>
#include <filesystem>

#include "core/metric_value.h"
#include "testutil/eventually.h"
#include "testutil/sink_process.h"
#include "testutil/temp_dir.h"

namespace k3::fault {

using namespace std::chrono_literals;

// Members initialize in declaration order, so options_ is filled before clock_ reads its scale.
// The body also reads options_, because the parameter has been moved from.
DeliveryRig::DeliveryRig(RigOptions options)
    : options_(std::move(options)),
      cfg_(std::make_shared<config::AgentConfig>()),
      clock_(options_.scale) {
  cfg_->SetIp("127.0.0.1");
  cfg_->SetZk(options_.zk);
  cfg_->SetTransferNs(kTransferPath);
  cfg_->transfer.enabled = true;
  cfg_->transfer.timeout = 5;
  cfg_->transfer.token = kToken;
  cfg_->package.size = options_.package_size;
  cfg_->package.frequency = options_.package_frequency;
  cfg_->package.queuelen = options_.queuelen;
  cfg_->resend.enabled = true;
  cfg_->resend.splittime = options_.splittime;
  cfg_->resend.retentiontime = options_.retentiontime;
  cfg_->resend.datadir = options_.datadir;
  cfg_->resend.datadirgray = options_.datadir + "_gray";
  cfg_->resend.maxbytes = options_.maxbytes;
}

DeliveryRig::~DeliveryRig() { Stop(); }

bool DeliveryRig::Start() {
  // The lambdas hold the shared pointer itself, so the configuration lives as long as they do.
  auto cfg = cfg_;
  config::ConfigSource source = [cfg] { return cfg; };
  name_service_ = std::make_unique<discovery::NameService>(
      names_, zk_pool_, refresh_timer_, SystemRandom(), [cfg] { return cfg->Zk(); }, SystemClock());
  name_service_->InitNameService({{discovery::kTransferNs, kTransferPath}});
  if (options_.refresh_every > 0ms) {
    refresher_ = std::thread([this] {
      while (!stopped_) {
        const auto next = std::chrono::steady_clock::now() + options_.refresh_every;
        // Waiting in 20 ms slices lets Stop() join this thread without sitting out a whole
        // refresh_every.
        while (!stopped_ && std::chrono::steady_clock::now() < next) {
          std::this_thread::sleep_for(20ms);
        }
        refresh_clock_.Advance(discovery::NameService::kRefreshInterval);
      }
    });
  }
  // A miss triggers a fetch and still returns false, so a fetched instance is noticed on the next
  // poll. After a timeout receive_ stays null, and Put() must not be called.
  if (!testing::Eventually(
          [&] {
            if (names_.GetInstance(discovery::kTransferNs)) return true;
            (void)name_service_->FetchZkName(options_.zk, discovery::kTransferNs, kTransferPath);
            return false;
          },
          20s, 100ms)) {
    return false;
  }
  pool_ = std::make_unique<discovery::GrpcCache>(
      names_, discovery::CreationMeter{&created_, nullptr}, SystemClock(), SystemRandom(),
      [] { return std::string("127.0.0.1"); });
  client_ =
      std::make_unique<delivery::TransferClient>(names_, *pool_, source, stats_, SystemClock());
  store_ = std::make_unique<delivery::ResendStore>(
      *client_, clock_, SystemRandom(),
      [cfg] {
        return delivery::ResendSettings{cfg->resend.splittime, cfg->resend.retentiontime,
                                        cfg->resend.datadir, cfg->resend.maxbytes};
      },
      stats_);
  store_fn_ = std::make_unique<testing::BatchStoreFn>(
      [this](const std::string& dir, delivery::Batch& batch) {
        {
          // The lock covers only the set, so StoredCount() does not wait for StoreBatch(). Numbers
          // are noted before the write, and a sample stored twice counts once.
          std::lock_guard lock(stored_mu_);
          for (const auto& s : batch) {
            long long seq = -1;
            if (std::sscanf(s->tags().c_str(), "seq=%lld", &seq) == 1) stored_.insert(seq);
          }
        }
        store_->StoreBatch(dir, batch);
      });
  receive_ = std::make_unique<delivery::ReceiveData>(options_.queuelen, *client_, *store_fn_,
                                                     stats_, clock_, SystemRandom(), source,
                                                     [](std::string_view) {});
  receive_->StartConsumer(options_.queuelen);
  receive_->StartFlushTicks(options_.package_frequency);
  reader_ = std::thread([this] { store_->RunReader(delivery::Service::kTransfer, options_.datadir); });
  return true;
}

bool DeliveryRig::Put(int64_t seq) {
  // The value wraps at 1000 but the tag keeps the full number: sample 1234 has value 234 and tag
  // "seq=1234".
  auto s = NewMetricValue("fault.sample", static_cast<double>(seq % 1000), "gauge",
                          "seq=" + std::to_string(seq));
  s->set_endpoint("127.0.0.1");
  s->set_timestamp(1'700'000'000 + seq);
  s->set_frequency(60);
  return receive_->Put(std::move(s));
}

void DeliveryRig::ProducePeriod(int64_t count, std::chrono::seconds period) {
  // A collector pass puts its samples at once; passes of several groups spread over the period.
  constexpr int kPasses = 6;
  for (int pass = 0; pass < kPasses; ++pass) {
    // The remainder goes to the first passes: 100 samples give four passes of 17 and two of 16.
    for (int64_t i = 0; i < count / kPasses + (pass < count % kPasses ? 1 : 0); ++i) {
      (void)Put(next_seq_.fetch_add(1));
    }
    // A 60 s period sleeps 10 virtual seconds after each pass, the last included; at scale 20 that
    // is half a real second.
    clock_.SleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(period) / kPasses);
  }
}

void DeliveryRig::Stop() {
  // Makes a repeated call, such as the destructor's, a no-op, and also ends the refresher's loop.
  if (stopped_.exchange(true)) return;
  // The null and joinable checks cover a Start() that failed or never ran. The queue stops before
  // the store it feeds, and the threads are joined before the members they use are destroyed.
  if (receive_) receive_->Stop();
  if (store_) store_->Stop();
  if (reader_.joinable()) reader_.join();
  if (refresher_.joinable()) refresher_.join();
  if (name_service_) name_service_->Stop();
}

bool DeliveryRig::WaitListed(size_t n, std::chrono::seconds limit) {
  return testing::Eventually(
      [&] {
        auto all = names_.GetNameBatch(discovery::kTransferNs);
        return (all ? all->size() : 0) == n;
      },
      limit, 50ms);
}

std::unique_ptr<testing::SinkProcess> StartTransferSink(const testing::ZkServer& zk,
                                                        const std::string& record) {
  auto sink = std::make_unique<testing::SinkProcess>(
      K3_SINK_BIN, record,
      std::vector<std::string>{"--token", kToken, "--zk", zk.ConnStr(), "--register",
                               kTransferPath});
  EXPECT_TRUE(sink->Started()) << sink->Output();
  return sink;
}

size_t DeliveryRig::StoredCount() {
  std::lock_guard lock(stored_mu_);
  return stored_.size();
}

std::string SinkBackend::Start(const std::string& record) {
  Status started = zk.Start();
  if (!started.ok()) return started.error();
  sink = std::make_unique<testing::SinkProcess>(
      K3_SINK_BIN, record,
      std::vector<std::string>{"--token", kToken, "--zk", zk.ConnStr(), "--register",
                               kTransferPath});
  return sink->Started() ? "" : "the sink did not start: " + sink->Output();
}

DirFill MeasureDir(const std::string& dir) {
  DirFill fill;
  std::error_code ec;
  // With the error code, a missing directory yields an empty range and zero totals instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string text = testing::ReadFile(e.path());
    fill.bytes += static_cast<int64_t>(text.size());
    for (char c : text) fill.lines += c == '\n';
  }
  return fill;
}

// With 4 produced and arrivals 0, 1, 1, 1, 3, distinct is 3, duplicates 2, first_missing 2 and
// lost() 1. Numbers outside the produced range are ignored.
Arrival CountArrivals(const std::vector<std::string>& records, int64_t produced) {
  const std::map<int64_t, int> seen = testing::CountByTag(records, "seq");
  Arrival a;
  a.produced = produced;
  for (int64_t i = 0; i < produced; ++i) {
    auto it = seen.find(i);
    if (it == seen.end()) {
      if (a.first_missing < 0) a.first_missing = i;
      continue;
    }
    ++a.distinct;
    a.duplicates += it->second - 1;
  }
  return a;
}

Arrival WaitForArrivals(const std::vector<std::string>& records, int64_t produced,
                        std::chrono::seconds limit) {
  Arrival a;
  testing::Eventually(
      [&] {
        a = CountArrivals(records, produced);
        return a.lost() == 0;
      },
      limit, 200ms);
  // The last count is returned even after a timeout, so callers must check lost().
  return a;
}

}  // namespace k3::fault

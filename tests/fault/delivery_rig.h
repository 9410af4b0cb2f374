#pragma once

// The agent's delivery pipeline assembled in the test process against real parts: the name
// service watching a real ZooKeeper, the transfer client and its pool, the receive queue and the
// resend store with its reader. Virtual time runs `scale` times faster than real time, so
// back-off windows, resend pauses and file ages of minutes pass in seconds. Samples carry a
// "seq=<n>" tag so that the sinks' records can be counted by sample.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/timer_thread.h"
#include "delivery/delivery_stats.h"
#include "delivery/receive_data.h"
#include "delivery/resend_store.h"
#include "testutil/batch_store_fn.h"
#include "delivery/transfer_client.h"
#include "discovery/grpc_cache.h"
#include "discovery/name_container.h"
#include "discovery/name_service.h"
#include "discovery/zk_conn_pool.h"
#include "testutil/manual_clock.h"
#include "testutil/sink_process.h"
#include "testutil/zk_server.h"

namespace k3::fault {

inline constexpr char kToken[] = "fault-token-1";
inline constexpr char kTransferPath[] = "/kestrel3/transfer";

// Thread-compatible. The package and resend settings of the example configuration, unless a
// test says otherwise.
struct RigOptions {
  std::string zk;       // connection string
  std::string datadir;  // resend directory of the transfer service
  int scale = 20;       // virtual seconds per real second
  int64_t package_size = 100;
  int64_t package_frequency = 5;
  int64_t queuelen = 10000;
  int64_t splittime = 60;
  int64_t retentiontime = 86400;
  int64_t maxbytes = 0;  // no cap
  // Real time standing for the name service's 300 s refresh period; zero: no refresh.
  std::chrono::milliseconds refresh_every{0};
};

// Thread-safe between Start() and Stop(), which the test's own thread calls. Stops its tasks on
// destruction.
class DeliveryRig {
 public:
  explicit DeliveryRig(RigOptions options);
  ~DeliveryRig();  // Stop()

  // Looks the transfer service up with a watch and starts the pipeline's tasks. False when no
  // instance was listed within 20 s.
  bool Start();
  // Puts sample number `seq` on the receive queue (waits while it is full).
  bool Put(int64_t seq);
  // Puts `count` samples numbered from next_seq() on, spread over one virtual `period`.
  void ProducePeriod(int64_t count, std::chrono::seconds period);
  int64_t next_seq() const { return next_seq_.load(); }
  void Stop();

  // Samples that went into the resend store so far.
  size_t StoredCount();
  // Waits until the name cache lists `n` transfer instances; false after `limit`.
  bool WaitListed(size_t n, std::chrono::seconds limit = std::chrono::seconds(20));
  testing::ScaledClock& clock() { return clock_; }
  discovery::NameContainer& names() { return names_; }
  discovery::NameService& name_service() { return *name_service_; }
  delivery::DeliveryStats& stats() { return stats_; }
  delivery::ReceiveData& receive() { return *receive_; }
  const RigOptions& options() const { return options_; }

 private:
  const RigOptions options_;
  std::shared_ptr<config::AgentConfig> cfg_;
  testing::ScaledClock clock_;
  // Paces the name service's refresh: moved on by 300 s every options_.refresh_every of real
  // time by refresher_.
  testing::ManualClock refresh_clock_;
  TimerThread refresh_timer_{refresh_clock_};
  std::thread refresher_;
  discovery::NameContainer names_{SystemRandom()};
  discovery::ZkConnPool zk_pool_{SystemClock(), SystemRandom()};
  std::unique_ptr<discovery::NameService> name_service_;
  std::atomic<int64_t> created_{0};
  std::unique_ptr<discovery::GrpcCache> pool_;
  delivery::DeliveryStats stats_;
  std::unique_ptr<delivery::TransferClient> client_;
  std::unique_ptr<delivery::ResendStore> store_;
  std::unique_ptr<testing::BatchStoreFn> store_fn_;  // records what is stored, then stores it
  std::unique_ptr<delivery::ReceiveData> receive_;
  std::thread reader_;
  std::atomic<int64_t> next_seq_{0};
  std::atomic<bool> stopped_{false};

  std::mutex stored_mu_;
  std::set<int64_t> stored_;  // guarded by stored_mu_
};

// Thread-compatible. A ZooKeeper server and one sink registered there as the transfer service,
// recording to `record`.
struct SinkBackend {
  // An empty text when both run, else what went wrong.
  std::string Start(const std::string& record);
  testing::ZkServer zk;
  std::unique_ptr<testing::SinkProcess> sink;
};

// A sink registered in `zk` as the transfer service, recording to `record`; started (a failed
// start is reported to the test).
std::unique_ptr<testing::SinkProcess> StartTransferSink(const testing::ZkServer& zk,
                                                        const std::string& record);

// Total bytes and complete lines of the files in `dir` (0 when missing).
struct DirFill {
  int64_t bytes = 0;
  int64_t lines = 0;
};
DirFill MeasureDir(const std::string& dir);

// How each sample 0..produced-1 fared at the sinks.
struct Arrival {
  int64_t produced = 0;
  int64_t distinct = 0;    // arrived at least once
  int64_t duplicates = 0;  // arrivals beyond the first
  int64_t first_missing = -1;
  int64_t lost() const { return produced - distinct; }
};
Arrival CountArrivals(const std::vector<std::string>& records, int64_t produced);
// Polls the records until every sample arrived or `limit` (real time) passed.
Arrival WaitForArrivals(const std::vector<std::string>& records, int64_t produced,
                        std::chrono::seconds limit);

}  // namespace k3::fault

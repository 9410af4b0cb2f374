#pragma once

// The receive queue and batching: every collected sample goes through one bounded queue; a
// single consumer task gathers samples into the current batch, sends it once it holds
// `package.size` samples, and flushes whatever has gathered every `package.frequency` seconds.
// A send delivers the batch to the transfer service and, when `transfer.gray` is set, to the
// gray transfer service, each tried as the retry policy says (retry_policy.h); undelivered batches go to the resend
// store. Failing services are backed off (backoff.h).
//
// The consumer and the flush tick share one thread: it sleeps until samples are queued or the
// next tick falls due, whichever comes first, and on waking takes everything queued (in steps
// that never overfill the batch) before it sleeps again. Producers wake it only when it sleeps
// and has work: the queued samples fill the batch (the size trigger) or the queue is full; the
// others wait on the queue for the next tick, which takes them first and flushes them with the
// batch. So the batches sent and their moments stay those of a consumer that moves each sample
// at once, without a wake-up per sample. The ticks keep their own
// arithmetic, anchored where StartFlushTicks was called: a tick that falls due during a send is
// handled once right after it, further ones are dropped.
//
// The batch mutex covers every send, including the waits between attempts, the network calls
// and the resend-store writes. While a send runs the consumer takes nothing, the queue fills
// and producers wait: a slow or failing service slows the collectors down instead of growing
// memory. Every sample accepted into the queue reaches the batch; none is shed.
//
// Unusual configuration values, chosen so that the agent keeps running and loses no more data
// than the configuration asks for:
// - `package.size` <= 0: every sample is sent as a batch of its own.
// - `package.frequency` <= 0: the flush ticks every kDefaultFlushSeconds (5 s) and a warning
//   is logged. Disabling it instead would strand a batch smaller than `package.size` forever.
//   Periods beyond kMaxFlushSeconds (ten years) are cut to it so the tick times stay within the
//   clock's range.
// - `package.queuelen` <= 0: the queue is an unbuffered hand-over (a negative value is logged
//   and treated as 0): each put waits until the consumer has taken its sample.
//
// Stop: Shutdown() ends the pipeline within a time bound, delivering what it can and storing
// the rest in the resend store, so that a sample the agent took is delivered or on disk.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/event_window.h"
#include "delivery/backoff.h"
#include "delivery/batch.h"
#include "delivery/batch_store.h"
#include "delivery/delivery_stats.h"
#include "delivery/retry_policy.h"
#include "delivery/sample_queue.h"
#include "delivery/service.h"

namespace k3::delivery {

// The current configuration record; never null.
using ConfigSource = config::ConfigSource;
// Writes a text to standard output.
using OutputFunc = std::function<void(std::string_view text)>;

// Writes `text` to standard output and flushes it.
void WriteStdout(std::string_view text);

// Thread-safe.
class ReceiveData {
 public:
  static constexpr int64_t kDefaultFlushSeconds = 5;
  static constexpr int64_t kMaxFlushSeconds = int64_t{10} * 366 * 24 * 3600;

  // `queuelen` is the capacity of the receive queue, fixed for the life of the instance.
  // `sender`, `store`, `stats` (which counts the retries) and the clocks must outlive the
  // instance. Each service is tried as
  // `retry` says (the usual three attempts unless given); what is not delivered goes to `store`.
  ReceiveData(int64_t queuelen, TransferSender& sender, BatchStore& store, DeliveryStats& stats,
              Clock& clock, Random& random, ConfigSource config,
              OutputFunc out = WriteStdout, RetryPolicy retry = {});
  ~ReceiveData();  // Stop()
  ReceiveData(const ReceiveData&) = delete;
  ReceiveData& operator=(const ReceiveData&) = delete;

  // Puts a sample on the receive queue, waiting while it is full. False (the sample released)
  // once stopped.
  bool Put(MetricValuePtr sample);

  // Starts the consumer task and returns. Only the first call starts a task. `queueLen` is
  // the configured queue length (a negative one is logged).
  void StartConsumer(int64_t queueLen);
  // Starts the flush ticks, every `frequency` seconds from now, on the consumer task, and
  // returns. Only the first call sets them.
  void StartFlushTicks(int64_t frequency);

  // Stops the consumer task and waits for it: a wait in progress ends first, a send in
  // progress is finished. Queued samples are released. Idempotent.
  void Stop();

  // What Shutdown did with the samples it found.
  struct ShutdownOutcome {
    int64_t delivered = 0;  // samples the transfer service confirmed during the stop
    int64_t stored = 0;     // samples appended to the transfer service's resend directory
  };
  // Because a stop must end in time, no later than `deadline` (steady clock; the store writes
  // get the last kStoreReserve of it): ends the consumer and cancels the calls in progress;
  // puts are still accepted (a collector pass under way finishes whole) until the samples are
  // gathered, and refused after. The samples still queued, taken or batched are sent once to
  // each service whose
  // back-off window is closed, in chunks of kStopChunk, and whatever was not confirmed by the
  // time the store writes must begin is appended to the service's resend directory (whatever
  // `resend.enabled` says: a stop is no delivery failure). When a send in progress cannot be
  // waited for, its batch is stored as it stands and may still arrive as well (at least once).
  // The tasks are not joined: the process ends right after. Only the first call does anything.
  ShutdownOutcome Shutdown(std::chrono::steady_clock::time_point deadline);
  static constexpr std::chrono::milliseconds kStoreReserve{1000};
  static constexpr size_t kStopChunk = 1000;

  // The back-off state, for the self metrics and tests.
  const Backoff& backoff() const { return backoff_; }
  // The service took a chunk replayed from the resend store, so it is up: an open back-off
  // window for it ends now (logged), and the next batches are tried again. Any thread.
  void ServiceAnswered(Service service);
  // Samples waiting on the receive queue.
  int64_t QueueSize() const { return queue_.size(); }
  // Samples in the current batch (takes the batch mutex, so it waits for a send in progress).
  int64_t BatchSize();
  // The receive queue's capacity.
  int64_t QueueCapacity() const { return queue_.capacity(); }

  // Thread-safe: each window guards itself.
  // What the sends did over the last ten minutes, for the status route.
  struct Throughput {
    EventWindow batches_sent;       // sends of a non-empty batch
    EventWindow batches_stored;     // batches handed to the resend store (either service)
    EventWindow samples_delivered;  // samples the transfer service accepted
    EventWindow samples_stored;     // samples stored for the transfer service
  };
  const Throughput& throughput() const { return throughput_; }

 private:
  void consume();
  // Sleeps until `end` on the clock; false when stopped first.
  bool sleepUntil(Clock::time_point end);
  enum class Took { kSome, kNone, kStopped };
  // Moves what is queued into the batch, no more than it has room for, and sends the batch
  // once it is full.
  Took takeSome();
  // The flush tick due at or before `now`: moves the next tick on and sends a non-empty batch.
  void flushTick(Clock::time_point now);
  // The next flush tick; none before StartFlushTicks.
  std::optional<Clock::time_point> nextTick();
  // Hands the batch to the store for `dir` (the gray service's when `gray`); mu_ must be held.
  void storeBatch(const std::string& dir, bool gray);
  // Sends the batch and empties it; mu_ must be held. Returns the send's time for the
  // back-off evaluation that follows once mu_ is released.
  int64_t sendData();
  // The retry policy's attempts to one service; true when delivered. Stops early once stopping.
  bool tryService(Service service);
  // The stop's delivery of `samples` to one service: sent once in chunks until `store_by`,
  // the unconfirmed rest stored in `dir`. Returns the samples delivered and stored.
  std::pair<int64_t, int64_t> deliverOrStore(const Batch& samples, bool gray,
                                             const std::string& dir,
                                             std::chrono::steady_clock::time_point store_by);
  int64_t RandInt(int64_t n) { return random_.Int(n); }
  int64_t nowSeconds();

  TransferSender& sender_;
  BatchStore& store_;
  DeliveryStats& stats_;
  Clock& clock_;
  Random& random_;
  const ConfigSource config_;
  const OutputFunc out_;
  const RetryPolicy retry_;
  SampleQueue queue_;
  Backoff backoff_;
  Throughput throughput_;

  // Lock order: mu_, then flight_mu_, then the queue's own lock.
  std::timed_mutex mu_;  // the batch mutex: held by every send and every change of the batch
  // The batch itself is guarded by mu_ and flight_mu_ together: a send holds flight_mu_
  // whenever it uses the batch, but not during the waits between attempts, so that a stop
  // that cannot take mu_ in time can still read a whole batch under flight_mu_.
  std::timed_mutex flight_mu_;
  // The consumer takes samples from the queue straight into the batch, under both, so a stop
  // finds every sample either queued or batched.
  Batch batch_;  // guarded by mu_ and flight_mu_ (see above)
  std::atomic<bool> shut_down_{false};  // Shutdown() has begun

  std::mutex flush_mu_;
  // Guarded by flush_mu_; set by StartFlushTicks, moved on by the consumer.
  std::optional<Clock::time_point::duration> flush_period_;
  Clock::time_point flush_next_;

  std::mutex tasks_mu_;
  // Guarded by tasks_mu_.
  std::thread consumer_;
  bool stopped_ = false;

  std::atomic<bool> stopping_{false};  // set once by Stop(); read by the tasks
};

}  // namespace k3::delivery

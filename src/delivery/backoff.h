#pragma once

// Back-off of the transfer services: when every attempt to a service failed between two
// evaluations, batches for that service go straight to the resend store for a window of
// growing length (30 s, 60 s, 120 s, then 300 s while the outage lasts) instead of being tried;
// once batches are delivered again the next outage starts over at 30 s. A service that takes a
// replayed chunk from the resend store is up: that ends its open window at once (EndWindow),
// so that after a long outage the live batches do not go on to the store for up to 300 s more
// and make the backlog the fleet replays longer.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "delivery/service.h"

namespace k3::delivery {

// The window lengths in seconds: 0 -> 30 -> 60 -> 120 -> 300 -> 300 ...
int64_t NextSleepTime(int64_t sleep_time);

// Thread-safe: every member is an atomic cell. The back-off state of one service.
struct ServiceBackoff {
  // Start of the current window, whole seconds since the Unix epoch; 0 = none.
  std::atomic<int64_t> StartSleepTime{0};
  // Length of the current window in seconds; 0 = none.
  std::atomic<int64_t> SleepTime{0};
  // Batches delivered since the last evaluation.
  std::atomic<int64_t> SuccessCount{0};
  // Failed attempts since the last evaluation.
  std::atomic<int64_t> FailedCount{0};

  // Whether a send at `now` must skip the service: a window exists and has not run out.
  bool InBackoff(int64_t now) const;

  // Ends the current window, if any, as a clean recovery does: the next outage starts again
  // from the shortest window. True when a window was open at `now`.
  bool EndWindow(int64_t now);
};

// Thread-safe: every member is an atomic cell; evaluations are serialized by eval_mu_.
// The back-off of both services. The gray cells (`StartSleepTimeGray`, `SleepTimeGray`,
// `SuccessCountGray`, `FailedCountGray`) are the members of `Gray`.
class Backoff {
 public:
  // The evaluation runs once at least this many sends were counted.
  static constexpr int64_t kEvaluateEvery = 10;

  ServiceBackoff Transfer;
  ServiceBackoff Gray;
  // The window state of `service`.
  ServiceBackoff& Of(Service service) { return service == Service::kGray ? Gray : Transfer; }
  // Batch sends (both services together) since the last evaluation.
  std::atomic<int64_t> ReqCount{0};

  // Runs after every send, with the send's own time. Below kEvaluateEvery counted sends it
  // does nothing. Otherwise, for each service whose window (if any) has run out: failed
  // attempts and none delivered -> a new, longer window starting at `now`; at least one batch
  // delivered -> no window, so that after a recovery the next outage starts again from the
  // shortest window; no attempt at all -> unchanged. Then every count starts again from 0.
  // The consumer and the flush task may call it at the same moment; one evaluation runs at a
  // time, so two of them never both see the same counts and advance the window twice.
  void Evaluate(int64_t now);

 private:
  std::mutex eval_mu_;  // held for the whole of Evaluate
};

}  // namespace k3::delivery

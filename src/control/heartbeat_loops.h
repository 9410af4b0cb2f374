#pragma once

// The two tasks that keep the agent in touch with the heartbeat service.
//
//   liveness loop  UpdateHeartbeatAlive  every heartbeat.alive_interval seconds (<= 0: 60), for
//                                        the life of the process, a signal with a running count
//                                        1, 2, ... 518400, 1, 2, ... (each count sent once,
//                                        answered or not)
//   version loop   ReportVersion         on a one-second ticker until a report succeeds, then
//                                        again after ten minutes; ends ten minutes after the
//                                        third success
//
// Both read the agent's address from the configuration at every call.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "control/hbs_client.h"
#include "core/clock.h"
#include "core/config.h"

namespace k3::control {

// The liveness count is set back to 0 once it is greater than this: after 518400 signals,
// 360 days at the default period.
inline constexpr int64_t kMaxAliveCount = 518399;
inline constexpr std::chrono::seconds kDefaultAlivePeriod{60};
inline constexpr std::chrono::seconds kVersionTick{1};
inline constexpr std::chrono::seconds kVersionPause{600};
inline constexpr int kVersionSuccesses = 3;

// Thread-safe: the two loops may run on two tasks at once; each keeps its state on its own
// stack, and the stop flag is atomic.
class HeartbeatLoops {
 public:
  // The client and the clock must outlive the loops.
  explicit HeartbeatLoops(HbsClient& client, Clock& clock = SystemClock(),
                          config::ConfigSource config = config::Config);
  HeartbeatLoops(const HeartbeatLoops&) = delete;
  HeartbeatLoops& operator=(const HeartbeatLoops&) = delete;

  // The liveness loop, run on the calling task; returns only after Stop. The period is read
  // from the configuration once, at the start. `start_count` is the count the loop starts
  // from: 0 in the agent; tests start near the reset point.
  void UpdateHeartbeatAlive(int64_t start_count = 0);

  // The version loop, run on the calling task; returns after the third successful report (and
  // its pause), or after Stop.
  void ReportVersion();

  // Makes both loops return once their current sleep or call ends (a test releases its clock
  // so that a sleep ends).
  void Stop() { stopping_.store(true); }

 private:
  std::string currentIp() const;
  std::chrono::seconds alivePeriod() const;

  HbsClient& client_;
  Clock& clock_;
  const config::ConfigSource config_;
  std::atomic<bool> stopping_{false};
};

}  // namespace k3::control

#pragma once

// The two tasks that keep the agent in touch with the heartbeat service.
//
//   liveness loop  UpdateHeartbeatAlive  every heartbeat.alive_interval seconds (<= 0: 60), for
//                                        the life of the process, a signal with a running count
//                                        1, 2, ... 518400, 1, 2, ... (each count sent once,
//                                        answered or not)
//   version loop   ReportVersion         on a one-second tick grid until a report succeeds,
//                                        then again after ten minutes; ends ten minutes after
//                                        the third success
//
// Both read the agent's address from the configuration at every call.
//
// The liveness loop keeps a task of its own, so nothing shifts its period. The version loop is
// a job on the timer thread (core/timer_thread.h), which runs its jobs one at a time, so another
// job that runs long holds a report up by as much: the name refresh against a dead ZooKeeper
// takes about 10 s, a monitored-list refresh up to twice heartbeat.timeout. (A report in turn
// holds the other jobs up for at most heartbeat.timeout.) The version loop takes such a delay
// as it takes a slow report of its own: the tick that fell meanwhile is taken as soon as the
// job runs, the further ticks of that stretch are dropped, and the ticks stay on the grid that
// began with the loop.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "control/hbs_client.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/timer_job_slot.h"
#include "core/timer_thread.h"

namespace k3::control {

// The liveness count is set back to 0 once it is greater than this: after 518400 signals,
// 360 days at the default period.
inline constexpr int64_t kMaxAliveCount = 518399;
inline constexpr std::chrono::seconds kDefaultAlivePeriod{60};
inline constexpr std::chrono::seconds kVersionTick{1};
inline constexpr std::chrono::seconds kVersionPause{600};
inline constexpr int kVersionSuccesses = 3;

// Thread-safe: the liveness loop keeps its state on its own stack, the version job its state in
// the job (run by one timer thread); the stop flag is atomic and the job's slot thread-safe.
class HeartbeatLoops {
 public:
  // The client and the clock must outlive the loops. The clock paces the liveness loop and
  // tells the version job the time; it is the clock of the timer the job runs on.
  HeartbeatLoops(HbsClient& client, Clock& clock, config::ConfigSource config);
  ~HeartbeatLoops();  // Stop()
  HeartbeatLoops(const HeartbeatLoops&) = delete;
  HeartbeatLoops& operator=(const HeartbeatLoops&) = delete;

  // The liveness loop, run on the calling task; returns only after Stop. The period is read
  // from the configuration once, at the start. `start_count` is the count the loop starts
  // from: 0 in the agent; tests start near the reset point.
  void UpdateHeartbeatAlive(int64_t start_count = 0);

  // Adds the version loop to `timer` (which must outlive the loops): the grid starts now and
  // the first report goes out at its first tick, one second from now. The job ends by itself
  // ten minutes after the third successful report. Only the first call does anything.
  void ReportVersion(TimerThread& timer);

  // Makes the liveness loop return once its current sleep or call ends (a test releases its
  // clock so that a sleep ends), and takes the version job off its timer, waiting for a report
  // under way. Idempotent.
  void Stop();

 private:
  std::string currentIp() const;
  std::chrono::seconds alivePeriod() const;

  HbsClient& client_;
  Clock& clock_;
  const config::ConfigSource config_;
  std::atomic<bool> stopping_{false};
  TimerJobSlot version_job_;
};

}  // namespace k3::control

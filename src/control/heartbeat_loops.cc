#include "control/heartbeat_loops.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/version.h"
#include "log/logger.h"

namespace k3::control {
namespace {

using std::chrono::milliseconds;

// Thread-compatible: owned by the version job, which one timer thread runs.
// The version loop between two runs of its job. Ticks fall every kVersionTick from the grid's
// start. Like a ticker whose channel holds one tick: a tick that fell while the loop was busy
// (a slow report, or the timer running another job) is taken at once, and any further ticks of
// that busy stretch are dropped, so a long delay is followed by one immediate report and then
// the regular beat again.
class VersionReports {
 public:
  VersionReports(HbsClient& client, Clock& clock, std::function<std::string()> ip)
      : client_(client), clock_(clock), ip_(std::move(ip)), start_(clock.Now()) {}

  // One run of the job: the pause until the next run, nullopt once the loop has ended.
  TimerThread::Pause Run() {
    if (paused_) {
      // The ten minutes after a success are over; a tick is waiting, so unless this was the
      // last success the next report goes out at once.
      paused_ = false;
      if (++successes_ >= kVersionSuccesses) {
        log::INFOF("[cron][ReportVersion] Report version success");
        return std::nullopt;
      }
    }
    taken_ = std::max(taken_ + 1, firedTicks());
    if (!client_.ReportVersion(ip_(), kVersion).ok()) return untilNextTick();
    paused_ = true;
    return kVersionPause;
  }

 private:
  int64_t firedTicks() { return (clock_.Now() - start_) / kVersionTick; }

  // Zero when the next tick has fallen already; never more than a tick, should the wall clock
  // be set back.
  milliseconds untilNextTick() {
    const auto next = start_ + kVersionTick * (taken_ + 1);
    return std::clamp(std::chrono::ceil<milliseconds>(next - clock_.Now()), milliseconds::zero(),
                      milliseconds(kVersionTick));
  }

  HbsClient& client_;
  Clock& clock_;
  const std::function<std::string()> ip_;
  const Clock::time_point start_;
  int64_t taken_ = 0;  // ticks taken so far
  int successes_ = 0;
  bool paused_ = false;  // the last report succeeded: this run ends its pause
};

}  // namespace

HeartbeatLoops::HeartbeatLoops(HbsClient& client, Clock& clock, config::ConfigSource config)
    : client_(client), clock_(clock), config_(std::move(config)) {}

HeartbeatLoops::~HeartbeatLoops() { Stop(); }

std::string HeartbeatLoops::currentIp() const {
  auto cfg = config_ ? config_() : nullptr;
  return cfg ? cfg->Ip() : std::string();
}

std::chrono::seconds HeartbeatLoops::alivePeriod() const {
  auto cfg = config_ ? config_() : nullptr;
  const int64_t seconds = cfg ? cfg->heartbeat.alive_interval : 0;
  return seconds > 0 ? std::chrono::seconds(seconds) : kDefaultAlivePeriod;
}

void HeartbeatLoops::UpdateHeartbeatAlive(int64_t start_count) {
  const std::chrono::seconds period = alivePeriod();
  const int64_t period_ns = std::chrono::nanoseconds(period).count();
  int64_t count = start_count;
  while (!stopping_.load()) {
    if (count > kMaxAliveCount) {
      log::INFOF(
          "[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
      count = 0;
    }
    clock_.SleepFor(period);
    if (stopping_.load()) return;
    ++count;
    auto resp = client_.MineHeartbeatAlive(count, currentIp());
    if (!resp) {
      log::ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count {}: {}",
                  count, resp.error());
      continue;
    }
    log::INFOF(
        "[cron][UpdateHeartbeatAlive] Count {} alive signal got response, timestamp: {}, "
        "duration:{}",
        resp->count(), resp->timestamp(), period_ns);
  }
}

void HeartbeatLoops::ReportVersion(TimerThread& timer) {
  // Only the timer thread touches the state; the pointer lets the job be copied.
  auto reports = std::make_shared<VersionReports>(client_, clock_, [this] { return currentIp(); });
  (void)version_job_.Add(timer, kVersionTick, [reports] { return reports->Run(); });
}

void HeartbeatLoops::Stop() {
  stopping_.store(true);
  version_job_.Cancel();
}

}  // namespace k3::control

#include "control/heartbeat_loops.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/version.h"
#include "log/logger.h"

namespace k3::control {
namespace {

using std::chrono::milliseconds;

// Thread-compatible: used by the one task that owns it.
// Ticks every `period` from its creation. Like a ticker whose channel holds one tick: a tick
// that came while the owner was busy is taken at once, and any further ticks of that busy
// stretch are dropped, so a long pause is followed by one immediate tick and then the regular
// beat again.
class Ticker {
 public:
  Ticker(Clock& clock, milliseconds period) : clock_(clock), period_(period), start_(clock.Now()) {}

  void Wait() {
    const int64_t fired = firedTicks();
    if (fired > taken_) {
      taken_ = fired;
      return;
    }
    const auto next = start_ + period_ * (taken_ + 1);
    clock_.SleepFor(std::chrono::ceil<milliseconds>(next - clock_.Now()));
    taken_ = std::max(taken_ + 1, firedTicks());
  }

 private:
  int64_t firedTicks() { return (clock_.Now() - start_) / period_; }

  Clock& clock_;
  const milliseconds period_;
  const Clock::time_point start_;
  int64_t taken_ = 0;  // ticks received so far
};

}  // namespace

HeartbeatLoops::HeartbeatLoops(HbsClient& client, Clock& clock, config::ConfigSource config)
    : client_(client), clock_(clock), config_(std::move(config)) {}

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

void HeartbeatLoops::ReportVersion() {
  Ticker ticker(clock_, kVersionTick);
  int successes = 0;
  for (;;) {
    // After a successful report's pause a tick is waiting, so the next report goes out at once.
    ticker.Wait();
    if (stopping_.load()) return;
    if (!client_.ReportVersion(currentIp(), kVersion).ok()) continue;
    clock_.SleepFor(kVersionPause);
    if (stopping_.load()) return;
    if (++successes >= kVersionSuccesses) {
      log::INFOF("[cron][ReportVersion] Report version success");
      return;
    }
  }
}

}  // namespace k3::control

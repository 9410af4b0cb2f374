/*
 * Feeds the shared monitored lists from the configuration and from two heartbeat-service calls.
 * Start puts a job on the timer that runs RefreshOnce and then returns period() as the wait before
 * its next run.
 */
#include "control/monitor_list_loader.h"

#include <utility>

#include "log/logger.h"

namespace k3::control {

MonitorListLoader::MonitorListLoader(HbsClient& client, collect::MonitorLists& lists,
                                     config::ConfigSource config)
    : client_(client), lists_(lists), config_(std::move(config)) {}

MonitorListLoader::~MonitorListLoader() { Stop(); }

void MonitorListLoader::ApplyConfigLists() {
  if (auto cfg = config_()) collect::ApplyConfigLists(*cfg, lists_);
}

bool MonitorListLoader::RefreshOnce() {
  auto cfg = config_();
  const std::string ip = cfg == nullptr ? std::string() : cfg->Ip();
  bool ok = true;

  // The two fetches are independent: when this one fails the keyword rules are still requested,
  // and the result is false even if they arrive.
  auto items = client_.MinePlugins(ip);
  if (items.ok()) {
    collect::StoreServiceItems(*items, lists_);
  } else {
    ok = false;
  }

  auto klog = client_.MineKernelLogKeywords(ip);
  if (klog.ok()) {
    collect::StoreServiceKlogRules(*klog, lists_);
  } else {
    ok = false;
  }
  return ok;
}

std::chrono::seconds MonitorListLoader::period() const {
  auto cfg = config_();
  const int64_t s = cfg == nullptr ? 0 : cfg->heartbeat.lists_interval;
  return s > 0 ? std::chrono::seconds(s) : kDefaultListsPeriod;
}

void MonitorListLoader::Start(TimerThread& timer) {
  auto cfg = config_();
  // The enabled flag is read only here, so changing it later doesn't stop a job already added.
  if (cfg == nullptr || !cfg->heartbeat.enabled) return;
  (void)job_.Add(timer, std::chrono::milliseconds::zero(), [this]() -> TimerThread::Pause {
    (void)RefreshOnce();
    // A changed interval takes effect from the next wait.
    return period();
  });
}

void MonitorListLoader::Stop() { job_.Cancel(); }

}  // namespace k3::control

#include "control/monitor_list_loader.h"

#include <utility>

#include "log/logger.h"

namespace k3::control {

MonitorListLoader::MonitorListLoader(HbsClient& client, collect::MonitorLists& lists,
                                     config::ConfigSource config)
    : client_(client), lists_(lists), config_(std::move(config)) {}

MonitorListLoader::~MonitorListLoader() { Stop(); }

void MonitorListLoader::ApplyConfigLists() {
  auto cfg = config_();
  if (cfg == nullptr) return;
  collect::MonitorProcessList processes;
  for (const config::ProcessWatchConfig& p : cfg->collector.processes) {
    kestrel3::MonitorProcess m;
    m.set_processname(p.process_name);
    m.set_processtype(p.process_type);
    processes.push_back(std::move(m));
  }
  collect::KlogConfList rules;
  for (const config::KlogRuleConfig& r : cfg->collector.klogrules) {
    rules.push_back({r.id, r.name, r.content, r.short_name});
  }
  const bool has_rules = !rules.empty();
  lists_.SetConfigLists(std::move(processes), cfg->collector.ports, std::move(rules));
  if (has_rules) lists_.MarkKlogConfInited();
  log::INFOF("[cron][MonitorLists] configuration lists: {} processes, {} ports, {} keyword rules",
             cfg->collector.processes.size(), cfg->collector.ports.size(),
             cfg->collector.klogrules.size());
}

bool MonitorListLoader::RefreshOnce() {
  auto cfg = config_();
  const std::string ip = cfg == nullptr ? std::string() : cfg->Ip();
  bool ok = true;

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
  if (cfg == nullptr || !cfg->heartbeat.enabled) return;
  (void)job_.Add(timer, std::chrono::milliseconds::zero(), [this]() -> TimerThread::Pause {
    (void)RefreshOnce();
    return period();
  });
}

void MonitorListLoader::Stop() { job_.Cancel(); }

}  // namespace k3::control

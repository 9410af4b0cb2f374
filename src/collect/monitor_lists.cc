#include "collect/monitor_lists.h"

#include <algorithm>
#include <utility>

namespace k3::collect {
namespace {

bool SameProcess(const kestrel3::MonitorProcess& a, const kestrel3::MonitorProcess& b) {
  return a.processname() == b.processname() && a.processtype() == b.processtype();
}

template <typename T, typename Eq>
std::vector<T> Merge(const std::vector<T>& first, const std::vector<T>& second, Eq eq) {
  std::vector<T> out;
  out.reserve(first.size() + second.size());
  for (const auto* list : {&first, &second}) {
    for (const T& item : *list) {
      const bool seen =
          std::any_of(out.begin(), out.end(), [&](const T& have) { return eq(have, item); });
      if (!seen) out.push_back(item);
    }
  }
  return out;
}

}  // namespace

MonitorLists::MonitorLists()
    : processes_(std::make_shared<const MonitorProcessList>()),
      ports_(std::make_shared<const PortList>()),
      rules_(std::make_shared<const KlogConfList>()) {}

void MonitorLists::SetConfigLists(MonitorProcessList processes, PortList ports,
                                  KlogConfList rules) {
  std::lock_guard lock(mu_);
  cfg_processes_ = std::move(processes);
  cfg_ports_ = std::move(ports);
  cfg_rules_ = std::move(rules);
  remerge();
}

void MonitorLists::SetServiceItems(MonitorProcessList processes, PortList ports) {
  std::lock_guard lock(mu_);
  svc_processes_ = std::move(processes);
  svc_ports_ = std::move(ports);
  remerge();
}

void MonitorLists::SetServiceKlogRules(KlogConfList rules) {
  {
    std::lock_guard lock(mu_);
    svc_rules_ = std::move(rules);
    remerge();
  }
  klog_inited_.store(true);
}

void MonitorLists::MarkKlogConfInited() { klog_inited_.store(true); }

void MonitorLists::remerge() {
  processes_ = std::make_shared<const MonitorProcessList>(
      Merge(cfg_processes_, svc_processes_, SameProcess));
  ports_ = std::make_shared<const PortList>(
      Merge(cfg_ports_, svc_ports_, [](uint32_t a, uint32_t b) { return a == b; }));
  rules_ = std::make_shared<const KlogConfList>(Merge(
      cfg_rules_, svc_rules_, [](const KlogConf& a, const KlogConf& b) { return a.name == b.name; }));
}

std::shared_ptr<const MonitorProcessList> MonitorLists::Processes() const {
  std::lock_guard lock(mu_);
  return processes_;
}

std::shared_ptr<const PortList> MonitorLists::Ports() const {
  std::lock_guard lock(mu_);
  return ports_;
}

std::shared_ptr<const KlogConfList> MonitorLists::KlogRules() const {
  std::lock_guard lock(mu_);
  return rules_;
}

MonitorLists& GlobalMonitorLists() {
  static MonitorLists* lists = new MonitorLists();
  return *lists;
}

}  // namespace k3::collect

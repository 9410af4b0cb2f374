/*
 * Turns the configuration's and the heartbeat service's watch lists into one merged set of
 * processes, ports and keyword rules. The free functions at the end convert a reply or the
 * configuration into plain vectors and hand them to a setter, which bounds them before locking,
 * stores them as that source's lists and calls remerge. remerge builds fresh merged vectors under
 * write_mu_ and takes snap_mu_ only to swap the pointers, so the lock order is write_mu_, then
 * snap_mu_. Getters take snap_mu_ alone.
 */
#include "collect/monitor_lists.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "log/logger.h"

namespace k3::collect {
namespace {

// Drops the entries past kMaxListEntries, with one log line.
template <typename T>
void Cap(std::vector<T>& list, std::string_view source, std::string_view what) {
  if (list.size() <= kMaxListEntries) return;
  log::WARNF("[cron][MonitorLists] {} {}: {} entries, only the first {} kept", source, what,
             list.size(), kMaxListEntries);
  list.resize(kMaxListEntries);
}

// Refuses ports outside 1-65535, with one log line.
void DropBadPorts(PortList& ports, std::string_view source) {
  const auto bad = [](uint32_t p) { return p == 0 || p > kMaxPort; };
  const auto first = std::find_if(ports.begin(), ports.end(), bad);
  if (first == ports.end()) return;
  // Copied now because remove_if overwrites this element. With {80, 0, 70000, 443}, `first` points
  // at 0, {80, 443} remains, and the log reports 2 refused with 0 as the example.
  const uint32_t example = *first;
  const size_t before = ports.size();
  ports.erase(std::remove_if(first, ports.end(), bad), ports.end());
  log::WARNF("[cron][MonitorLists] {} ports: {} outside 1-{} refused (the first: {})", source,
             before - ports.size(), kMaxPort, example);
}

// `first`'s entries, then `second`'s whose key is not taken yet, in list order, at most
// kMaxListEntries of them. `key` gives a value that orders and identifies an entry and stays
// valid while the two lists do.
template <typename T, typename Key>
std::vector<T> Merge(const std::vector<T>& first, const std::vector<T>& second, Key key,
                     std::string_view what) {
  using K = decltype(key(std::declval<const T&>()));
  // Keys may be views into the strings of the input lists, so those lists must stay unchanged
  // until the merge returns.
  std::set<K> seen;
  std::vector<T> out;
  out.reserve(std::min(first.size() + second.size(), kMaxListEntries));
  size_t dropped = 0;
  for (const auto* list : {&first, &second}) {
    for (const T& item : *list) {
      // Repeats within one list are dropped as well as those across the two: {80, 443} and {443,
      // 8080, 8080} give {80, 443, 8080}.
      if (!seen.insert(key(item)).second) continue;
      // The loop goes on past the limit only to count. The key is already in `seen`, so a repeated
      // entry beyond the limit counts once.
      if (out.size() == kMaxListEntries) {
        ++dropped;
        continue;
      }
      out.push_back(item);
    }
  }
  if (dropped > 0) {
    log::WARNF("[cron][MonitorLists] merged {}: {} kept, {} more dropped", what, kMaxListEntries,
               dropped);
  }
  return out;
}

void BoundProcesses(MonitorProcessList& processes, std::string_view source) {
  Cap(processes, source, "processes");
}

void BoundPorts(PortList& ports, std::string_view source) {
  // Bad ports go first so they take no places under the limit: 5 zeros ahead of 10,000 valid ports
  // still leave all 10,000.
  DropBadPorts(ports, source);
  Cap(ports, source, "ports");
}

void BoundRules(KlogConfList& rules, std::string_view source) {
  Cap(rules, source, "keyword rules");
}

}  // namespace

// Starts with empty lists rather than null pointers, so getters can be used before a source has
// delivered anything.
MonitorLists::MonitorLists()
    : processes_(std::make_shared<const MonitorProcessList>()),
      ports_(std::make_shared<const PortList>()),
      rules_(std::make_shared<const KlogConfList>()) {}

void MonitorLists::SetConfigLists(MonitorProcessList processes, PortList ports,
                                  KlogConfList rules) {
  BoundProcesses(processes, "configuration");
  BoundPorts(ports, "configuration");
  BoundRules(rules, "configuration");
  std::lock_guard lock(write_mu_);
  cfg_processes_ = std::move(processes);
  cfg_ports_ = std::move(ports);
  cfg_rules_ = std::move(rules);
  remerge();
}

void MonitorLists::SetServiceItems(MonitorProcessList processes, PortList ports) {
  BoundProcesses(processes, "heartbeat service");
  BoundPorts(ports, "heartbeat service");
  std::lock_guard lock(write_mu_);
  svc_processes_ = std::move(processes);
  svc_ports_ = std::move(ports);
  // Rebuilds the merged keyword rules too, from the unchanged source lists.
  remerge();
}

void MonitorLists::SetServiceKlogRules(KlogConfList rules) {
  BoundRules(rules, "heartbeat service");
  {
    std::lock_guard lock(write_mu_);
    svc_rules_ = std::move(rules);
    remerge();
  }
  // Set after remerge has published, so a reader that sees the flag true finds these rules, or
  // later ones, in KlogRules(). Nothing here sets it back to false.
  klog_inited_.store(true);
}

void MonitorLists::MarkKlogConfInited() { klog_inited_.store(true); }

void MonitorLists::remerge() {
  auto processes = std::make_shared<const MonitorProcessList>(Merge(
      cfg_processes_, svc_processes_,
      [](const kestrel3::MonitorProcess& p) {
        // The kind is part of the key: ("sshd", 1) and ("sshd", 2) are both kept.
        return std::pair<std::string_view, int32_t>(p.processname(), p.processtype());
      },
      "processes"));
  auto ports = std::make_shared<const PortList>(
      Merge(cfg_ports_, svc_ports_, [](uint32_t p) { return p; }, "ports"));
  auto rules = std::make_shared<const KlogConfList>(Merge(
      cfg_rules_, svc_rules_, [](const KlogConf& r) { return std::string_view(r.name); },
      "keyword rules"));
  // Swapped, so the replaced snapshots are released (if this was their last holder) after the
  // lock is let go.
  std::lock_guard lock(snap_mu_);
  // All three change under one lock, but each getter locks separately, so two calls in a row may
  // return lists from different updates.
  processes_.swap(processes);
  ports_.swap(ports);
  rules_.swap(rules);
}

std::shared_ptr<const MonitorProcessList> MonitorLists::Processes() const {
  std::lock_guard lock(snap_mu_);
  // The caller's copy shares ownership, so its snapshot stays valid and unchanged after later
  // updates.
  return processes_;
}

std::shared_ptr<const PortList> MonitorLists::Ports() const {
  std::lock_guard lock(snap_mu_);
  return ports_;
}

std::shared_ptr<const KlogConfList> MonitorLists::KlogRules() const {
  std::lock_guard lock(snap_mu_);
  return rules_;
}

void StoreServiceItems(const kestrel3::MonitorItemsResponse& reply, MonitorLists& lists) {
  MonitorProcessList processes(reply.monitorprocesses().begin(), reply.monitorprocesses().end());
  PortList ports(reply.monitorports().begin(), reply.monitorports().end());
  // Counts the reply as received, before the bounds apply and before the vectors are moved away.
  log::INFOF("[cron][MonitorLists] heartbeat service lists: {} processes, {} ports",
             processes.size(), ports.size());
  lists.SetServiceItems(std::move(processes), std::move(ports));
}

void StoreServiceKlogRules(const kestrel3::KernelLogConfResponse& reply, MonitorLists& lists) {
  KlogConfList rules;
  rules.reserve(reply.klogconfs_size());
  for (const auto& k : reply.klogconfs()) {
    // The order must match KlogConf's fields; a swap of `name` and `content` would still compile,
    // as both are strings.
    rules.push_back({k.id(), k.name(), k.content(), k.shortname()});
  }
  log::INFOF("[cron][MonitorLists] heartbeat service keyword rules: {}", rules.size());
  lists.SetServiceKlogRules(std::move(rules));
}

void ApplyConfigLists(const config::AgentConfig& cfg, MonitorLists& lists) {
  MonitorProcessList processes;
  for (const config::ProcessWatchConfig& p : cfg.collector.processes) {
    kestrel3::MonitorProcess m;
    m.set_processname(p.process_name);
    m.set_processtype(p.process_type);
    processes.push_back(std::move(m));
  }
  KlogConfList rules;
  for (const config::KlogRuleConfig& r : cfg.collector.klogrules) {
    rules.push_back({r.id, r.name, r.content, r.short_name});
  }
  // Read before `rules` is moved from. The flag is then set only after the rules are published.
  const bool has_rules = !rules.empty();
  lists.SetConfigLists(std::move(processes), cfg.collector.ports, std::move(rules));
  if (has_rules) lists.MarkKlogConfInited();
  log::INFOF("[cron][MonitorLists] configuration lists: {} processes, {} ports, {} keyword rules",
             cfg.collector.processes.size(), cfg.collector.ports.size(),
             cfg.collector.klogrules.size());
}

}  // namespace k3::collect

#pragma once

// What the agent is asked to watch: the monitored processes, the ports to check and the
// kernel-log keyword rules. Two sources fill them: the configuration file (`collector.processes`,
// `collector.ports`, `collector.klogrules`) and the heartbeat service (its monitor-items and
// kernel-log answers for this host). Each source replaces its own lists as a whole; readers get
// the merged view as an immutable snapshot, so a list is never seen half replaced.
//
// Merge rule: the configuration's entries first, then the service's entries not already present
// (processes compared by name and kind, ports by number, keyword rules by pattern). Keyword rules
// are tried in that order and the first match wins, so a local rule wins over a service rule with
// the same pattern.
//
// Bounds: every list of a source, and every merged list, holds at most kMaxListEntries entries;
// the rest are dropped with one log line per list and update. Ports outside 1-65535 are refused
// (one log line per list and update). Merging costs O(n log n) and runs outside the lock that
// readers take, so a large answer never stalls the kernel-log watch, which reads the keyword
// rules for every line.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.h"
#include "kestrel3.pb.h"

namespace k3::collect {

// One kernel-log keyword rule: `name` is the pattern (and the rule's identity in the alarm list),
// `short_name` the value of the sample's "type" tag. `id` and `content` are carried, not used.
struct KlogConf {
  int64_t id = 0;
  std::string name;
  std::string content;
  std::string short_name;
  bool operator==(const KlogConf&) const = default;
};

// `MonitorProcess` records (ProcessName, ProcessType) are the RPC schema's messages.
using MonitorProcessList = std::vector<kestrel3::MonitorProcess>;
using PortList = std::vector<uint32_t>;
using KlogConfList = std::vector<KlogConf>;

inline constexpr size_t kMaxListEntries = 10'000;
inline constexpr uint32_t kMaxPort = 65535;

// Thread-safe. Writers are serialised by write_mu_, which also guards the sources' lists; the
// merged snapshots are published under snap_mu_, held only to swap or copy a pointer, and shared
// read-only afterwards.
class MonitorLists {
 public:
  MonitorLists();

  // Replace one source's lists as a whole.
  void SetConfigLists(MonitorProcessList processes, PortList ports, KlogConfList rules);
  void SetServiceItems(MonitorProcessList processes, PortList ports);
  // Also marks the keyword rules as loaded (`KlogConfInited`), even when the list is empty.
  void SetServiceKlogRules(KlogConfList rules);
  // Marks the keyword rules as loaded without changing them (a configuration that carries rules
  // is enough to start the kernel-log watch).
  void MarkKlogConfInited();

  // The merged lists; never null.
  std::shared_ptr<const MonitorProcessList> Processes() const;
  std::shared_ptr<const PortList> Ports() const;
  std::shared_ptr<const KlogConfList> KlogRules() const;
  bool KlogConfInited() const { return klog_inited_.load(); }

 private:
  void remerge();  // requires write_mu_

  std::mutex write_mu_;
  // Guarded by write_mu_.
  MonitorProcessList cfg_processes_, svc_processes_;
  PortList cfg_ports_, svc_ports_;
  KlogConfList cfg_rules_, svc_rules_;

  mutable std::mutex snap_mu_;
  // Guarded by snap_mu_.
  std::shared_ptr<const MonitorProcessList> processes_;
  std::shared_ptr<const PortList> ports_;
  std::shared_ptr<const KlogConfList> rules_;

  std::atomic<bool> klog_inited_{false};
};

// The heartbeat service's answers as stored: its monitored processes and ports, and its keyword
// rules. Entries are taken as they are; the bounds apply when a list is set.
void StoreServiceItems(const kestrel3::MonitorItemsResponse& reply, MonitorLists& lists);
void StoreServiceKlogRules(const kestrel3::KernelLogConfResponse& reply, MonitorLists& lists);

// Publishes the configuration's lists (`collector.processes`, `collector.ports`,
// `collector.klogrules`) as the configuration source's; rules in the file mark the keyword rules
// as loaded.
void ApplyConfigLists(const config::AgentConfig& config, MonitorLists& lists);

}  // namespace k3::collect

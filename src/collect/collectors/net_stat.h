#pragma once

// Network interfaces: the counters of /proc/net/dev with each link's speed, the two newest
// readings of every interface, and the per-second rates, utilisation and drop percentages
// between them.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "collect/collector.h"
#include "collect/host_gauges.h"
#include "core/clock.h"
#include "core/config.h"
#include "host/host_fs.h"

namespace k3::collect {

// One interface's reading. Counters are cumulative since the interface came up.
struct NetIf {
  std::string Iface;
  int64_t InBytes = 0;
  int64_t InPackages = 0;
  int64_t InErrors = 0;
  int64_t InDropped = 0;
  int64_t InFifoErrs = 0;
  int64_t InFrameErrs = 0;
  int64_t InCompressed = 0;
  int64_t InMulticast = 0;
  int64_t OutBytes = 0;
  int64_t OutPackages = 0;
  int64_t OutErrors = 0;
  int64_t OutDropped = 0;
  int64_t OutFifoErrs = 0;
  int64_t OutCollisions = 0;
  int64_t OutCarrierErrs = 0;
  int64_t OutCompressed = 0;
  int64_t TotalBytes = 0;
  int64_t TotalPackages = 0;
  int64_t TotalErrors = 0;
  int64_t TotalDropped = 0;
  // The cumulative byte counter as a percentage of one second of link capacity; only the
  // difference between two readings means anything (utilisation once divided by the seconds).
  double InPercent = 0;
  double OutPercent = 0;
  Clock::time_point TS;
};

// Parses the text of /proc/net/dev: the counters and totals of every interface whose name
// begins with one of `prefixes` (every interface when empty) and that has carried traffic.
// InPercent, OutPercent and TS are left for the caller.
std::vector<NetIf> ParseNetDev(std::string_view text, const std::vector<std::string>& prefixes);

// Reads /proc/net/dev and each interface's /sys/class/net/<if>/speed (Mb/s; unreadable, 0 or
// negative, such as the -1 of virtual NICs and links that are down, leaves the percentages 0),
// stamped with clock.Now().
Result<std::vector<NetIf>> NetIfs(const host::HostFs& fs, Clock& clock,
                                  const std::vector<std::string>& prefixes);

// Difference functions for NetStats::NetDelta: newer minus older.
using NetDiff = int64_t (*)(const NetIf& newer, const NetIf& older);
int64_t NetInBytes(const NetIf& newer, const NetIf& older);
int64_t NetOutBytes(const NetIf& newer, const NetIf& older);
int64_t NetInPackages(const NetIf& newer, const NetIf& older);
int64_t NetOutPackages(const NetIf& newer, const NetIf& older);
int64_t NetInDropped(const NetIf& newer, const NetIf& older);
int64_t NetOutDropped(const NetIf& newer, const NetIf& older);
int64_t NetInErrors(const NetIf& newer, const NetIf& older);
int64_t NetOutErrors(const NetIf& newer, const NetIf& older);
// Whole seconds between the readings, truncated.
int64_t NetTS(const NetIf& newer, const NetIf& older);

// The interface history. Thread-safe: ifaceStatsMap is guarded by isLock. UpdateIfStats (one
// looping task) is the only writer; NetMetrics and NetDelta read under the shared lock.
class NetStats {
 public:
  NetStats(host::HostFs fs, Clock& clock, config::ConfigSource config, HostGaugeSet& gauges);
  NetStats(const NetStats&) = delete;
  NetStats& operator=(const NetStats&) = delete;

  // Takes a reading with the configured prefixes (collector.ifaceprefix) and makes it the
  // newest of each interface read; the previous newest becomes the older one. Interfaces not
  // in the reading leave the table. On a read failure logs, leaves the table as it was and
  // returns the error.
  Status UpdateIfStats();

  // `fn` applied to the interface's two readings; 0 when it is unknown or has only one.
  int64_t NetDelta(const std::string& iface, NetDiff fn) const;

  // The collector: per interface with two readings, rates over the seconds between them,
  // dropped counts and percentages, and (except for "vent" interfaces) link utilisation; sets
  // the four network gauges. No list while no interface has two readings.
  CollectResult NetMetrics() const;

 private:
  // Slot 0 the newest reading, slot 1 the one before (empty until the second reading).
  using History = std::array<std::optional<NetIf>, 2>;

  // Requires isLock held (shared or exclusive).
  int64_t netDeltaLocked(const std::string& iface, NetDiff fn) const;

  const host::HostFs fs_;
  Clock& clock_;
  const config::ConfigSource config_;
  HostGaugeSet& gauges_;
  mutable std::shared_mutex isLock;
  // Guarded by isLock. Entries are added on an interface's first reading and removed by the
  // first reading without it.
  std::map<std::string, History> ifaceStatsMap;
};

}  // namespace k3::collect

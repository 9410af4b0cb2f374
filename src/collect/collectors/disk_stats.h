#pragma once

// Block device I/O: a two-reading history of /proc/diskstats, refreshed once a second, and the
// collector that turns the two newest readings into per-second rates.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "collect/collector.h"
#include "collect/host_gauges.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/json.h"
#include "host/host_fs.h"
#include "host/kept_file.h"
#include "host/regexp_list.h"

namespace k3::collect {

// One device's line of /proc/diskstats (the first 14 columns; later ones are not kept).
struct DiskStats {
  int64_t Major = 0;
  int64_t Minor = 0;
  std::string Device;
  uint64_t ReadRequests = 0;  // reads completed
  uint64_t ReadMerged = 0;
  uint64_t ReadSectors = 0;
  uint64_t MsecRead = 0;
  uint64_t WriteRequests = 0;  // writes completed
  uint64_t WriteMerged = 0;
  uint64_t WriteSectors = 0;
  uint64_t MsecWrite = 0;
  uint64_t IosInProgress = 0;
  uint64_t MsecTotal = 0;  // milliseconds spent doing I/O
  uint64_t MsecWeightedTotal = 0;
  Clock::time_point TS;  // when the file was read; the same for every line of one reading

  bool operator==(const DiskStats&) const = default;
};

// Parses the text of /proc/diskstats read at `ts`. Lines of fewer than 4 fields, lines of
// devices never read (reads completed "0") and lines whose field count does not fit the kernel
// named by `release` (see CheckKernelRelease) are skipped; one malformed number fails the whole
// reading. Readings are in file order.
Result<std::vector<DiskStats>> ParseDiskStats(std::string_view text, std::string_view release,
                                              Clock::time_point ts);

// Reads and parses /proc/diskstats under `fs`, stamping every reading with one clock reading.
// The same through `file`, /proc/diskstats under `fs` kept open.
Result<std::vector<DiskStats>> ListDiskStats(const host::HostFs& fs, const host::KeptOpenFile& file,
                                             std::string_view release, Clock& clock);
Result<std::vector<DiskStats>> ListDiskStats(const host::HostFs& fs, std::string_view release,
                                             Clock& clock);

// Device name -> two readings, slot 0 the newest, slot 1 the previous.
using DiskStatsMap = std::map<std::string, std::array<DiskStats, 2>>;

// The history as served at "/api/cache?type=disk": an object from device name to a two-element
// array (newest first) of objects keyed by the field names, TS as RFC 3339 text with fractional
// seconds in local time.
json::Json DiskStatsMapToJson(const DiskStatsMap& map);

// A time as RFC 3339 text with up to nine fractional digits (trailing zeros dropped) and the
// local offset, "Z" for UTC.
std::string FormatRfc3339Nano(Clock::time_point t);

// Thread-safe: the two tables are guarded by dsLock. UpdateDiskStats (the one-second sampling
// task, the only writer) takes it for writing; IOStatsMetrics (a collector group task) and
// GetDiskStats (HTTP tasks) take it for reading.
class DiskStatsHistory {
 public:
  // `release`: the kernel release the start sequence read, which every reading is checked
  // against. `gauges` and `patterns` (the compiled device list patterns) must outlive this.
  DiskStatsHistory(host::HostFs fs, Clock& clock, config::ConfigSource config,
                   std::string release, HostGaugeSet& gauges, host::PatternCache& patterns);
  DiskStatsHistory(const DiskStatsHistory&) = delete;
  DiskStatsHistory& operator=(const DiskStatsHistory&) = delete;

  // Takes a new reading and rotates it into the table. A failed reading is logged and returned
  // and leaves the table as it was.
  Status UpdateDiskStats();
  // A copy of the table.
  DiskStatsMap GetDiskStats() const;
  // GetDiskStats as JSON text.
  std::string GetDiskStatsJson() const;
  // Rates between the two newest readings of every device that passes the configured device
  // lists; sets the disk I/O host gauges. A counter that went down is taken modulo 2^32 when
  // both readings fit 32 bits and the increase is under 2^31 (a wrap on a kernel with 32-bit
  // counters); otherwise the device was reset and yields nothing for this pair of readings.
  // No list when no device yields samples.
  CollectResult IOStatsMetrics() const;

 private:
  const host::HostFs fs_;
  const host::KeptOpenFile diskstats_;  // read every second
  Clock& clock_;
  const config::ConfigSource config_;
  const std::string release_;
  HostGaugeSet& gauges_;
  host::PatternCache& patterns_;

  mutable std::shared_mutex dsLock;
  DiskStatsMap diskStatsMap;      // guarded by dsLock
  DiskStatsMap diskStatsMapTemp;  // guarded by dsLock; only used within one update
};

}  // namespace k3::collect

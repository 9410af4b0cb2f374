#pragma once

// Filesystem usage: the mounts of /proc/mounts that pass the configured lists, their space and
// inode usage from statfs, and the collector that reports them.
//
// statfs on a network filesystem whose server is gone blocks without end. Each call therefore
// runs on a helper thread of the agent's spare set (named "k3-statfs" while it serves the
// call, kept for the next call of any kind) with a time limit; a mount whose earlier call has
// not returned yet is skipped (and logged) at every collection until it does, and the other
// mounts are reported, on another helper.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/spare_threads.h"
#include "collect/collector.h"
#include "collect/host_gauges.h"
#include "core/config.h"
#include "host/host_fs.h"
#include "host/regexp_list.h"

namespace k3::collect {

struct MountPoint {
  std::string device;       // first field of the mounts line
  std::string mount_point;  // second field
  std::string read_only;    // "1" when mounted read-only, else "0"

  bool operator==(const MountPoint&) const = default;
};

// A field of a mounts file with the kernel's octal escapes (\040 blank, \011 tab, \012 line feed,
// \134 backslash; any backslash and three octal digits up to \377) turned back into bytes.
std::string UnescapeMountField(std::string_view field);

// The mounts of a mounts-file text that pass the lists (their patterns compiled through
// `patterns`), in order of first appearance, with the device, mount point and type unescaped. A
// "/dev..." device is listed once, with the shortest of its mount points.
std::vector<MountPoint> ParseMounts(std::string_view text, const config::FileSysConfig& lists,
                                    host::PatternCache& patterns);
// Reads /proc/mounts under `fs` and applies ParseMounts.
Result<std::vector<MountPoint>> ListMountPoint(const host::HostFs& fs,
                                               const config::FileSysConfig& lists,
                                               host::PatternCache& patterns);

// The counts of one statfs call.
struct FsStats {
  uint64_t frsize = 0;  // fragment size in bytes: the unit of the block counts
  uint64_t blocks = 0;
  uint64_t bfree = 0;
  uint64_t bavail = 0;  // free blocks available to unprivileged users
  uint64_t files = 0;
  uint64_t ffree = 0;
};

// A filesystem statistics query for a mount point (as named in the mounts file).
using StatfsFn = std::function<Result<FsStats>(const std::string& path)>;
// ::statfs on fs.Path(mount point).
StatfsFn SystemStatfs(host::HostFs fs);

struct DeviceUsage {
  std::string MountDevice;
  std::string MountPoint;
  uint64_t BlocksAll = 0;  // bytes
  uint64_t BlocksUsed = 0;
  uint64_t BlocksFree = 0;
  double BlocksUsedPercent = 0;
  double BlocksFreePercent = 0;
  uint64_t InodesAll = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
  double InodesFreePercent = 0;
  double ReadOnly = 0;  // 1 or 0
};

// The usage figures of one statfs result (pure).
DeviceUsage UsageFromStats(const std::string& mount_device, const std::string& mount_point,
                           const std::string& read_only, const FsStats& st);
// Queries `statfs` for the mount point and computes the usage.
Result<DeviceUsage> BuildDeviceUsage(const std::string& mount_device,
                                     const std::string& mount_point, const std::string& read_only,
                                     const StatfsFn& statfs);

// Runs a StatfsFn with a time limit per call, at most one outstanding call per path.
// Thread-safe: pending_ is guarded by mu_. The calls run on the reused threads of `helpers`,
// which must outlive this; a call that outlives its limit keeps its helper and only touches its
// own shared Call record, so it may outlive this object. One helper serves all calls while none
// blocks.
class BoundedStatfs {
 public:
  static constexpr std::chrono::milliseconds kDefaultLimit{5000};

  BoundedStatfs(StatfsFn statfs, SpareThreads& helpers,
                std::chrono::milliseconds limit = kDefaultLimit);
  BoundedStatfs(const BoundedStatfs&) = delete;
  BoundedStatfs& operator=(const BoundedStatfs&) = delete;

  // The result of statfs(path), or an error when it did not return within the limit or when
  // an earlier call for the same path is still outstanding.
  Result<FsStats> Stat(const std::string& path);
  // The paths whose call has not returned yet.
  std::vector<std::string> Pending();

 private:
  struct Call;

  const StatfsFn statfs_;
  SpareThreads& helpers_;
  const std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Call>> pending_;  // guarded by mu_
};

// The filesystem collector. Thread-safe (it keeps no state besides the outstanding calls).
// `gauges`, `patterns` (the compiled list patterns) and `helpers` (the threads its statfs calls
// run on) must outlive it.
class DfCollector {
 public:
  DfCollector(host::HostFs fs, config::ConfigSource config, HostGaugeSet& gauges,
              host::PatternCache& patterns, SpareThreads& helpers, StatfsFn statfs,
              std::chrono::milliseconds limit = BoundedStatfs::kDefaultLimit);
  // SystemStatfs(fs), the default limit.
  DfCollector(host::HostFs fs, config::ConfigSource config, HostGaugeSet& gauges,
              host::PatternCache& patterns, SpareThreads& helpers);

  // Space and inode samples of every listed mount, and the df host gauges. No list when the
  // mounts cannot be listed or no mount yields samples.
  CollectResult DfMetrics();

 private:
  const host::HostFs fs_;
  const config::ConfigSource config_;
  HostGaugeSet& gauges_;
  host::PatternCache& patterns_;
  BoundedStatfs statfs_;
};

}  // namespace k3::collect

/*
 * Reports how full the mounted filesystems are. DfMetrics lists the mounts, unescaped and
 * filtered, then queries them one after another through BoundedStatfs and turns each answer into
 * samples and gauges. A mount whose query fails is logged and passed over, so one dead server does
 * not cost the others their figures. The waiting caller and its helper thread share only a Call
 * record, and the map of pending calls carries the knowledge of a stuck path from one pass to the
 * next. Where both locks are held, the map's is taken first, then the record's.
 */
#include "collect/collectors/mount_usage.h"

#include <fmt/format.h>
#include <sys/statfs.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "base/errno_text.h"
#include "collect/host_gauges.h"
#include "host/regexp_list.h"
#include "log/logger.h"

namespace k3::collect {
namespace {

constexpr std::string_view kMountsPath = "/proc/mounts";

bool Included(const std::string& device, const std::string& mount_point, const std::string& type,
              const config::FileSysConfig& l, host::PatternCache& patterns) {
  // One match is enough: a mount is let in by its device, its mount point or its filesystem type,
  // whichever list matches first.
  return host::CheckRegexpList(patterns, device, l.mount_device.whitelist, true) ||
         host::CheckRegexpList(patterns, mount_point, l.mount_point.whitelist, true) ||
         host::CheckRegexpList(patterns, type, l.file_system.whitelist, true);
}

bool Excluded(const std::string& device, const std::string& mount_point, const std::string& type,
              const config::FileSysConfig& l, host::PatternCache& patterns) {
  // Blacklist mode answers "no pattern matched", so a false means one did.
  return !host::CheckRegexpList(patterns, device, l.mount_device.blacklist, false) ||
         !host::CheckRegexpList(patterns, mount_point, l.mount_point.blacklist, false) ||
         !host::CheckRegexpList(patterns, type, l.file_system.blacklist, false);
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::string UnescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // The size test keeps the three digit reads inside the field. A first digit of at most 3 keeps
    // the value within one byte: \377 is 3*64 + 7*8 + 7 = 255. A backslash that starts no such
    // escape is copied as it stands.
    if (field[i] == '\\' && field.size() - i >= 4 && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
      // For \040 this is 0*64 + 4*8 + 0 = 32, a blank. The loop's own ++i steps over the backslash
      // and the i += 3 below over the digits.
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

std::vector<MountPoint> ParseMounts(std::string_view text, const config::FileSysConfig& lists,
                                    host::PatternCache& patterns) {
  std::vector<MountPoint> out;
  std::unordered_map<std::string, size_t> dev_index;  // "/dev..." device -> its entry in out
  for (std::string_view line : host::SplitLines(text)) {
    const std::vector<std::string_view> f = host::SplitFields(line);
    // The mount options are the fourth field, read as f[3] below, so a shorter line cannot be
    // used.
    if (f.size() < 4) continue;
    // The kernel writes a blank, tab, line feed or backslash in these fields as \040, \011,
    // \012 or \134; statfs and the tag want the real name.
    std::string device = UnescapeMountField(f[0]);
    std::string mount_point = UnescapeMountField(f[1]);
    std::string type = UnescapeMountField(f[2]);
    if (!Included(device, mount_point, type, lists, patterns)) continue;
    // Tested after the whitelists, so a mount that matches both kinds of list is left out.
    if (Excluded(device, mount_point, type, lists, patterns)) continue;
    std::string read_only = f[3].starts_with("ro,") ? "1" : "0";
    if (device.starts_with("/dev")) {
      // A block device mounted (or bind-mounted) several times is one filesystem: report it
      // once, under its shortest mount point.
      auto it = dev_index.find(device);
      if (it != dev_index.end()) {
        MountPoint& known = out[it->second];
        // Strictly shorter, so the earlier of two equally long mount points stays. With /srv/data
        // listed first and /data later, the entry keeps its place in the list and becomes /data.
        if (mount_point.size() < known.mount_point.size())
          known.mount_point = std::move(mount_point);
        continue;
      }
      // Has to come before the push below: out.size() is the index the new entry is about to get,
      // and device is moved from there. An index also stays valid when out grows and reallocates,
      // which a pointer to the entry would not.
      dev_index.emplace(device, out.size());
    }
    out.push_back(MountPoint{std::move(device), std::move(mount_point), std::move(read_only)});
  }
  return out;
}

Result<std::vector<MountPoint>> ListMountPoint(const host::HostFs& fs,
                                               const config::FileSysConfig& lists,
                                               host::PatternCache& patterns) {
  auto text = fs.ReadFile(kMountsPath);
  if (!text.ok()) return Error{text.error()};
  return ParseMounts(*text, lists, patterns);
}

StatfsFn SystemStatfs(host::HostFs fs) {
  // The returned function owns its copy of fs, so it can be kept and run on another thread after
  // this call has ended. The error names the path as the mounts file has it, not the one under the
  // fs root.
  return [fs = std::move(fs)](const std::string& path) -> Result<FsStats> {
    struct statfs st {};
    if (::statfs(fs.Path(path).c_str(), &st) != 0) {
      return Error{fmt::format("statfs {}: {}", path, ErrnoText(errno))};
    }
    FsStats out;
    out.frsize = static_cast<uint64_t>(st.f_frsize);
    out.blocks = static_cast<uint64_t>(st.f_blocks);
    out.bfree = static_cast<uint64_t>(st.f_bfree);
    out.bavail = static_cast<uint64_t>(st.f_bavail);
    out.files = static_cast<uint64_t>(st.f_files);
    out.ffree = static_cast<uint64_t>(st.f_ffree);
    return out;
  };
}

DeviceUsage UsageFromStats(const std::string& mount_device, const std::string& mount_point,
                           const std::string& read_only, const FsStats& st) {
  DeviceUsage u;
  u.MountDevice = mount_device;
  u.MountPoint = mount_point;
  // The used count starts from bfree, which includes the blocks reserved for root, while the free
  // figure below uses bavail, which does not. Used and free can therefore add up to less than
  // BlocksAll.
  const uint64_t used = st.blocks - st.bfree;
  u.BlocksAll = st.blocks * st.frsize;
  u.BlocksUsed = used * st.frsize;
  u.BlocksFree = st.bavail * st.frsize;
  // Used against what an ordinary user could use (the blocks reserved for root excluded), as
  // df shows it.
  if (st.blocks == 0) {
    u.BlocksUsedPercent = 100;
  } else if (used + st.bavail == 0) {
    u.BlocksUsedPercent = 0;  // everything free is reserved and nothing used: no share to show
  } else {
    // With 1000 blocks, 300 free and 250 of them available, used is 700 and the share is 700 * 100
    // / (700 + 250), about 73.7, not 70.
    u.BlocksUsedPercent = static_cast<double>(used) * 100 /
                          (static_cast<double>(used) + static_cast<double>(st.bavail));
  }
  u.BlocksFreePercent = 100 - u.BlocksUsedPercent;
  u.InodesAll = st.files;
  u.InodesFree = st.ffree;
  u.InodesUsed = st.files - st.ffree;
  // A filesystem that reports no inode total counts as 100 percent used here, which avoids a
  // division by zero; DfMetrics adds no inode samples for it.
  u.InodesUsedPercent =
      st.files == 0 ? 100 : static_cast<double>(u.InodesUsed) * 100 / static_cast<double>(st.files);
  u.InodesFreePercent = 100 - u.InodesUsedPercent;
  u.ReadOnly = read_only == "1" ? 1 : 0;
  return u;
}

Result<DeviceUsage> BuildDeviceUsage(const std::string& mount_device,
                                     const std::string& mount_point, const std::string& read_only,
                                     const StatfsFn& statfs) {
  auto st = statfs(mount_point);
  if (!st.ok()) return Error{st.error()};
  return UsageFromStats(mount_device, mount_point, read_only, *st);
}

// Shared between the caller and the helper thread, so a helper that returns after its caller
// gave up (or after the BoundedStatfs is gone) still writes into live memory.
struct BoundedStatfs::Call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                      // guarded by mu
  std::optional<Result<FsStats>> result;  // guarded by mu
};

BoundedStatfs::BoundedStatfs(StatfsFn statfs, SpareThreads& helpers,
                             std::chrono::milliseconds limit)
    : statfs_(std::move(statfs)), helpers_(helpers), limit_(limit) {}

Result<FsStats> BoundedStatfs::Stat(const std::string& path) {
  auto call = std::make_shared<Call>();
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(path);
    if (it != pending_.end()) {
      // An entry may belong to a call that timed out but has finished since. Only one that is
      // still running blocks the path; a finished one is replaced by the new record below.
      std::lock_guard call_lock(it->second->mu);
      if (!it->second->done) {
        return Error{fmt::format("statfs {} skipped: an earlier call has not returned", path)};
      }
    }
    // Registered before the helper starts and under the same lock as the check, so two callers
    // cannot both start a query for one path.
    pending_[path] = call;
  }
  // The lambda holds its own copies of the record pointer, the function and the path and never
  // touches this object, which may be gone by the time a blocked statfs returns.
  Status started = helpers_.Run(
      [call, fn = statfs_, path] {
        Result<FsStats> r = fn(path);
        {
          std::lock_guard lock(call->mu);
          call->result.emplace(std::move(r));
          call->done = true;
        }
        call->cv.notify_all();
      },
      "k3-statfs");
  // No helper will ever set done for this record, so leaving the entry in place would make every
  // later call for the path fail as still outstanding.
  if (!started.ok()) {
    std::lock_guard lock(mu_);
    pending_.erase(path);
    return Error{fmt::format("statfs {}: {}", path, started.error())};
  }

  std::unique_lock call_lock(call->mu);
  // The predicate covers a helper that finished before the wait began, as well as spurious
  // wakeups. On a timeout the entry deliberately stays in pending_: that is how the next Stat for
  // this path knows to refuse at once instead of tying up another helper.
  if (!call->cv.wait_for(call_lock, limit_, [&] { return call->done; })) {
    return Error{fmt::format("statfs {} did not return within {} ms", path, limit_.count())};
  }
  Result<FsStats> result = std::move(*call->result);
  // The record's lock must be released before mu_ is taken. Stat's check and Pending lock mu_
  // first and then the record, so holding both in the opposite order here could deadlock.
  call_lock.unlock();
  std::lock_guard lock(mu_);
  auto it = pending_.find(path);
  // Between the helper setting done and this lock, another caller may have found the finished
  // entry and put its own record in its place; the comparison keeps that one from being erased.
  if (it != pending_.end() && it->second == call) pending_.erase(it);
  return result;
}

std::vector<std::string> BoundedStatfs::Pending() {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [path, call] : pending_) {
    // A call that finished after its caller gave up keeps its map entry until the next Stat for
    // that path, so presence in the map alone does not mean it is outstanding.
    std::lock_guard call_lock(call->mu);
    if (!call->done) out.push_back(path);
  }
  return out;
}

DfCollector::DfCollector(host::HostFs fs, config::ConfigSource config, HostGaugeSet& gauges,
                         host::PatternCache& patterns, SpareThreads& helpers, StatfsFn statfs,
                         std::chrono::milliseconds limit)
    : fs_(std::move(fs)),
      config_(std::move(config)),
      gauges_(gauges),
      patterns_(patterns),
      statfs_(std::move(statfs), helpers, limit) {}

// fs is copied and not moved, because the order in which arguments are evaluated is unspecified
// and SystemStatfs(fs) needs it intact.
DfCollector::DfCollector(host::HostFs fs, config::ConfigSource config, HostGaugeSet& gauges,
                         host::PatternCache& patterns, SpareThreads& helpers)
    : DfCollector(fs, std::move(config), gauges, patterns, helpers, SystemStatfs(fs)) {}

CollectResult DfCollector::DfMetrics() {
  // Holding the pointer keeps this configuration alive for the whole pass, as the lists are passed
  // on by reference.
  const std::shared_ptr<config::AgentConfig> cfg = config_();
  auto mounts = ListMountPoint(fs_, cfg->collector.filesys, patterns_);
  if (!mounts.ok()) {
    log::ERROR("[funcs][DfMetrics] get disk mount point failed:", mounts.error());
    return std::nullopt;
  }
  // Mounts are queried in turn, so each one that newly hangs can hold up the pass for the full
  // limit. While its call is outstanding, later passes get the refusal at once.
  const StatfsFn bounded = [this](const std::string& path) { return statfs_.Stat(path); };
  HostGaugeSet& gauges = gauges_;
  Samples samples;
  for (const MountPoint& m : *mounts) {
    auto usage = BuildDeviceUsage(m.device, m.mount_point, m.read_only, bounded);
    if (!usage.ok()) {
      log::ERROR("[funcs][DfMetrics] collect disk capacity failed:", usage.error(), m.device,
                 m.mount_point);
      continue;
    }
    const DeviceUsage& u = *usage;
    if (u.BlocksAll == 0) continue;  // pseudo filesystems have no space to report
    const std::string tag = fmt::format("device={},mount={}", u.MountDevice, u.MountPoint);
    auto add = [&](std::string_view metric, double value) {
      samples.push_back(NewMetricValue(metric, value, "gauge", tag));
    };
    add("sys.host.disk.df.used", static_cast<double>(u.BlocksUsed));
    add("sys.host.disk.df.free", static_cast<double>(u.BlocksFree));
    add("sys.host.disk.df.used.percent", u.BlocksUsedPercent);
    add("sys.host.disk.df.free.percent", u.BlocksFreePercent);
    add("sys.host.disk.fs.ro", u.ReadOnly);
    if (u.InodesAll == 0) continue;
    add("sys.host.disk.inodes.used", static_cast<double>(u.InodesUsed));
    add("sys.host.disk.inodes.free", static_cast<double>(u.InodesFree));
    add("sys.host.disk.inodes.used.percent", u.InodesUsedPercent);
    add("sys.host.disk.inodes.free.percent", u.InodesFreePercent);

    const prometheus::Labels labels{{"device", u.MountDevice}, {"mount", u.MountPoint}};
    gauges.disk_df_free.Set(labels, static_cast<double>(u.BlocksFree));
    gauges.disk_df_used.Set(labels, static_cast<double>(u.BlocksUsed));
    gauges.disk_df_free_percent.Set(labels, u.BlocksFreePercent);
    gauges.disk_df_used_percent.Set(labels, u.BlocksUsedPercent);
    gauges.disk_inodes_free.Set(labels, static_cast<double>(u.InodesFree));
    gauges.disk_inodes_used.Set(labels, static_cast<double>(u.InodesUsed));
    gauges.disk_inodes_free_percent.Set(labels, u.InodesFreePercent);
    gauges.disk_inodes_used_percent.Set(labels, u.InodesUsedPercent);
  }
  if (samples.empty()) return std::nullopt;
  return samples;
}

}  // namespace k3::collect

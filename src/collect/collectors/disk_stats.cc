#include "collect/collectors/disk_stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <mutex>
#include <optional>

#include "collect/collectors/diskstats_layout.h"
#include "collect/host_gauges.h"
#include "host/regexp_list.h"
#include "log/logger.h"

namespace k3::collect {
namespace {

constexpr std::string_view kDiskStatsPath = "/proc/diskstats";

// The increase of a counter between two readings. The counters are unsigned long in the kernel,
// so 32 bits wide on some kernels (the millisecond columns wrap there in 50 days): a decrease
// from a value that fits 32 bits is taken modulo 2^32 when that gives less than half the range.
// Anything else that goes down is a device reset (or a replaced device of the same name) and has
// no increase to tell.
std::optional<uint64_t> CounterIncrease(uint64_t newer, uint64_t older) {
  if (newer >= older) return newer - older;
  constexpr uint64_t kRange = uint64_t{1} << 32;
  if (older >= kRange) return std::nullopt;
  const uint64_t wrapped = newer + kRange - older;
  if (wrapped >= kRange / 2) return std::nullopt;
  return wrapped;
}

// Floor division, so that instants before the epoch still land in the right second.
int64_t WholeSecond(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace

Result<std::vector<DiskStats>> ParseDiskStats(std::string_view text, std::string_view release,
                                              Clock::time_point ts) {
  // Read every second: the lines are taken apart in place, and the release text is parsed once
  // per reading (an unparsable one is still logged for every line, by CheckKernelRelease).
  std::optional<Result<KernelVersion>> version;
  auto layout_ok = [&](size_t field_count) {
    if (!version) version.emplace(GeneKernelVersion(release));
    else if (!version->ok()) return CheckKernelRelease(release, field_count);
    return version->ok() && (*version)->Compare(field_count);
  };
  std::vector<DiskStats> out;
  Status failed = Status::Ok();
  host::ForEachLine(text, [&](std::string_view line) {
    std::string_view f[14];  // the gate only passes 14, 18 or 20 fields; the first 14 are read
    const size_t n = host::SplitFieldsInto(line, f);
    if (!failed.ok() || n < 4) return;
    if (f[3] == "0") return;  // never read: nothing to rate
    if (!layout_ok(n)) return;
    DiskStats s;
    auto major = host::ParseInt64(f[0]);
    if (!major.ok()) {
      failed = Error{major.error()};
      return;
    }
    auto minor = host::ParseInt64(f[1]);
    if (!minor.ok()) {
      failed = Error{minor.error()};
      return;
    }
    s.Major = *major;
    s.Minor = *minor;
    s.Device = std::string(f[2]);
    uint64_t* counters[] = {&s.ReadRequests,  &s.ReadMerged,  &s.ReadSectors,      &s.MsecRead,
                            &s.WriteRequests, &s.WriteMerged, &s.WriteSectors,     &s.MsecWrite,
                            &s.IosInProgress, &s.MsecTotal,   &s.MsecWeightedTotal};
    for (size_t i = 0; i < std::size(counters); ++i) {
      auto v = host::ParseUint64(f[3 + i]);
      if (!v.ok()) {
        failed = Error{v.error()};
        return;
      }
      *counters[i] = *v;
    }
    s.TS = ts;
    out.push_back(std::move(s));
  });
  if (!failed.ok()) return Error{failed.error()};
  return out;
}

Result<std::vector<DiskStats>> ListDiskStats(const host::HostFs& fs, std::string_view release,
                                             Clock& clock) {
  return ListDiskStats(fs, host::KeptOpenFile(fs, std::string(kDiskStatsPath)), release, clock);
}

Result<std::vector<DiskStats>> ListDiskStats(const host::HostFs& fs, const host::KeptOpenFile& file,
                                             std::string_view release, Clock& clock) {
  const Clock::time_point ts = clock.Now();
  auto text = file.Read();
  if (!text.ok()) {
    if (!fs.Exists(kDiskStatsPath)) return Error{fmt::format("{} not exists", kDiskStatsPath)};
    return Error{text.error()};
  }
  return ParseDiskStats(*text, release, ts);
}

std::string FormatRfc3339Nano(Clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    const long abs = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  }
  return out;
}

json::Json DiskStatsMapToJson(const DiskStatsMap& map) {
  json::Json out = json::Json::object();
  for (const auto& [device, pair] : map) {
    json::Json slots = json::Json::array();
    for (const DiskStats& s : pair) {
      slots.push_back({{"Major", s.Major},
                       {"Minor", s.Minor},
                       {"Device", s.Device},
                       {"ReadRequests", s.ReadRequests},
                       {"ReadMerged", s.ReadMerged},
                       {"ReadSectors", s.ReadSectors},
                       {"MsecRead", s.MsecRead},
                       {"WriteRequests", s.WriteRequests},
                       {"WriteMerged", s.WriteMerged},
                       {"WriteSectors", s.WriteSectors},
                       {"MsecWrite", s.MsecWrite},
                       {"IosInProgress", s.IosInProgress},
                       {"MsecTotal", s.MsecTotal},
                       {"MsecWeightedTotal", s.MsecWeightedTotal},
                       {"TS", FormatRfc3339Nano(s.TS)}});
    }
    out[device] = std::move(slots);
  }
  return out;
}

DiskStatsHistory::DiskStatsHistory(host::HostFs fs, Clock& clock, config::ConfigSource config,
                                   std::string release, HostGaugeSet& gauges,
                                   host::PatternCache& patterns)
    : fs_(std::move(fs)),
      diskstats_(fs_, std::string(kDiskStatsPath)),
      clock_(clock),
      config_(std::move(config)),
      release_(std::move(release)),
      gauges_(gauges),
      patterns_(patterns) {}

Status DiskStatsHistory::UpdateDiskStats() {
  auto readings = ListDiskStats(fs_, diskstats_, release_, clock_);
  if (!readings.ok()) {
    log::ERROR("[func][UpdateDiskStats] collect disk stats failed:", readings.error());
    return Error{readings.error()};
  }
  std::unique_lock lock(dsLock);
  // A change in the number of devices rebuilds the table from this reading alone: devices that
  // went away are dropped, and every device starts over with one reading in both slots.
  const bool same_count = readings->size() == diskStatsMap.size();
  if (!same_count) diskStatsMapTemp.clear();
  for (DiskStats& reading : *readings) {
    auto it = diskStatsMap.find(reading.Device);
    // Two updates within one second (a late tick) would give a zero interval; keep the older.
    const bool same_second =
        it != diskStatsMap.end() && WholeSecond(reading.TS) == WholeSecond(it->second[0].TS);
    if (same_second) {
      if (!same_count) diskStatsMapTemp[reading.Device] = it->second;
      continue;
    }
    if (!same_count) diskStatsMapTemp[reading.Device] = {reading, reading};
    auto& pair = diskStatsMap[reading.Device];
    pair[1] = std::move(pair[0]);
    pair[0] = std::move(reading);
  }
  if (!same_count) {
    diskStatsMap = std::move(diskStatsMapTemp);
    diskStatsMapTemp.clear();
  }
  return Status::Ok();
}

DiskStatsMap DiskStatsHistory::GetDiskStats() const {
  std::shared_lock lock(dsLock);
  return diskStatsMap;
}

std::string DiskStatsHistory::GetDiskStatsJson() const {
  return json::Write(DiskStatsMapToJson(GetDiskStats()));
}

CollectResult DiskStatsHistory::IOStatsMetrics() const {
  const std::shared_ptr<config::AgentConfig> cfg = config_();
  const config::BlackWhiteList& lists = cfg->collector.diskstats.device_name;
  HostGaugeSet& gauges = gauges_;
  Samples samples;

  std::shared_lock lock(dsLock);
  for (const auto& [device, pair] : diskStatsMap) {
    if (!host::CheckRegexpList(patterns_, device, lists.whitelist, true) ||
        !host::CheckRegexpList(patterns_, device, lists.blacklist, false)) {
      continue;
    }
    const DiskStats& cur = pair[0];
    const DiskStats& old = pair[1];
    // A counter that went down without a plausible 32-bit wrap: the device was reset, and this
    // pair of readings says nothing (not a near-2^64 increase, which would show as 100 % util
    // and an absurd await).
    const std::optional<uint64_t> deltas[] = {
        CounterIncrease(cur.ReadSectors, old.ReadSectors),
        CounterIncrease(cur.WriteSectors, old.WriteSectors),
        CounterIncrease(cur.MsecTotal, old.MsecTotal),
        CounterIncrease(cur.ReadRequests, old.ReadRequests),
        CounterIncrease(cur.WriteRequests, old.WriteRequests),
        CounterIncrease(cur.ReadMerged, old.ReadMerged),
        CounterIncrease(cur.WriteMerged, old.WriteMerged),
        CounterIncrease(cur.MsecRead, old.MsecRead),
        CounterIncrease(cur.MsecWrite, old.MsecWrite)};
    if (std::any_of(std::begin(deltas), std::end(deltas),
                    [](const std::optional<uint64_t>& d) { return !d.has_value(); })) {
      continue;
    }
    const uint64_t r_sec = *deltas[0];
    const uint64_t w_sec = *deltas[1];
    const uint64_t use = *deltas[2];
    const uint64_t riops = *deltas[3];
    const uint64_t wiops = *deltas[4];
    const uint64_t rrqm = *deltas[5];
    const uint64_t wrqm = *deltas[6];
    const uint64_t requests = riops + wiops;
    const uint64_t await = requests == 0 ? 0 : (*deltas[7] + *deltas[8]) / requests;
    const int64_t duration =
        std::chrono::duration_cast<std::chrono::milliseconds>(cur.TS - old.TS).count();
    // Whole seconds between the readings; a device read only once (or a clock that stepped
    // back) has no interval to rate over.
    if (duration < 1000) continue;
    const uint64_t g = static_cast<uint64_t>(duration / 1000);
    const double util = static_cast<double>(duration) < static_cast<double>(use)
                            ? 100.0
                            : static_cast<double>(use) / static_cast<double>(duration) * 100;
    const double read_bytes = static_cast<double>((r_sec / g) * 512);
    const double write_bytes = static_cast<double>((w_sec / g) * 512);

    const std::string tag = "device=" + device;
    auto add = [&](std::string_view metric, double value) {
      samples.push_back(NewMetricValue(metric, value, "gauge", tag));
    };
    add("sys.host.disk.io.read.bytes", read_bytes);
    add("sys.host.disk.io.write.bytes", write_bytes);
    add("sys.host.disk.io.read.requests", static_cast<double>(riops / g));
    add("sys.host.disk.io.write.requests", static_cast<double>(wiops / g));
    add("sys.host.disk.io.await", static_cast<double>(await / g));
    add("sys.host.disk.io.rrqm.requests", static_cast<double>(rrqm / g));
    add("sys.host.disk.io.wrqm.requests", static_cast<double>(wrqm / g));
    add("sys.host.disk.io.util", util);

    const prometheus::Labels labels{{"device", device}};
    gauges.disk_io_read_requests.Set(labels, static_cast<double>(riops));
    gauges.disk_io_write_requests.Set(labels, static_cast<double>(wiops));
    gauges.disk_io_util.Set(labels, util);
    gauges.disk_io_read_bytes.Set(labels, read_bytes);
    gauges.disk_io_write_bytes.Set(labels, write_bytes);
  }
  if (samples.empty()) return std::nullopt;
  return samples;
}

}  // namespace k3::collect
